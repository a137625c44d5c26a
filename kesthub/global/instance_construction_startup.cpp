// The start-up step that puts the construction of interface instances from
// one value (contexts/instance_constructor.h) where the layers below wait
// for it: the Variant's conversion to an interface it does not hold, and the
// export information's CreateInterfaceInstance. Both seams are below this
// folder; this is the lowest folder that sees both.
#include "contexts/instance_constructor.h"
#include "core/startup_steps.h"
#include "global/export_info.h"
#include "interfaces/interface_variant.h"

namespace Processor {

namespace {

InterfaceRef MakeInstance(InterfaceDescription* description, const Variant& argument) {
  if (description == nullptr) return {};
  return CreateInstanceConstructor(description)->Construct(argument);
}

}  // namespace

bool StartupInstanceConstruction() {
  SetVariantInterfaceConverter(&ConvertValueThroughFactory);
  Kestrum::SetInterfaceInstanceMaker(&MakeInstance);
  return true;
}

}  // namespace Processor
