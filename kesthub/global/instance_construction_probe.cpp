// A test copy of the shared library (libkesthub_global_probe.so: the
// library's objects, its load and unload, and this file) with one more entry
// point, which asks what the library's own start-up installed: a value made
// into an interface it does not hold, and "Kestrum.ExportInterfaceInfo"'s
// CreateInterfaceInstance. Used by instance_construction_check.
#include "bus/object_registry.h"
#include "collections/collection_interfaces.h"
#include "enumerators/enumerator_interfaces.h"
#include "global/export_info.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_variant.h"
#include "interfaces/value_interfaces.h"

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
    // "Kestrum.Collection"'s constructor takes an enumerator: the plain
    // value 5 becomes the enumerator of itself, the collection one entry.
    const Processor::ResultRef<Kestrum::Collection> collection =
        Processor::InterfaceCast<Kestrum::Collection>(Processor::ConvertVariantToInterface(
            Processor::Variant(int32_t{5}), Kestrum::Collection::kInterfaceId));
    if (!collection || collection->Count() != 1) return 8;
    // The start-up's built-in rows: every local object offers
    // ValueConvertible through the root's row.
    if (!Processor::QueryObject<Processor::ValueConvertible>(one.get())) return 9;
    return 0;
  } catch (const Common::Error&) {
    return 7;
  }
}
