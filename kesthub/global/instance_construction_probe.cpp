// A test copy of the shared library (libkesthub_global_probe.so: the
// library's objects, its load and unload, and this file) with one more entry
// point, which asks what the library's own start-up installed: a value made
// into an interface it does not hold, and "Kestrum.ExportInterfaceInfo"'s
// CreateInterfaceInstance. Used by instance_construction_check.
#include "bus/object_registry.h"
#include "enumerators/enumerator_interfaces.h"
#include "global/export_info.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_variant.h"

// 0 when both work; else the number of the first step that failed.
extern "C" __attribute__((visibility("default"))) int GlobalProbeConstructFromOneValue() {
  try {
    // The object registry's start registers the built-in interfaces.
    if (!ObjectRegistry::Instance()) return 1;
    // The Variant's conversion: a number becomes an enumerator of itself
    // through "Kestrum.Enumerator"'s constructor.
    const Processor::ResultRef<Kestrum::Enumerator> numbers =
        Processor::InterfaceCast<Kestrum::Enumerator>(Processor::ConvertVariantToInterface(
            Processor::Variant(uint32_t{Kestrum::Enumerator::kInterfaceId}),
            Kestrum::Enumerator::kInterfaceId));
    if (!numbers) return 2;
    if (numbers->Value().ToULong() != Kestrum::Enumerator::kInterfaceId) return 3;
    const Processor::ResultRef<Processor::InterfaceDescription> description =
        Processor::GetProcessInterfaceRegistry()->GetDescription(Kestrum::Enumerator::kInterfaceId);
    if (!description) return 4;
    const Processor::ResultRef<Kestrum::ExportInterfaceInfo> info = Kestrum::CreateExportInterfaceInfo(
        Kestrum::Enumerator::kInterfaceId, numbers.get(), description.get(), false);
    const Processor::ResultRef<Processor::RefObject> made =
        info->CreateInterfaceInstance(Processor::Variant(int32_t{42}));
    if (!made) return 5;
    const Processor::ResultRef<Kestrum::Enumerator> one =
        Processor::QueryObject<Kestrum::Enumerator>(made.get());
    if (!one || one->Value().ToLong() != 42) return 6;
    return 0;
  } catch (const Common::Error&) {
    return 7;
  }
}
