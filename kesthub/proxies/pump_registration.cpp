// The start-up row "enumerator pump": the pump's maker registered with the
// enumerator factory for every element class an interface of the library
// answers enumerators of. Here, where all the element classes meet.
#include "collections/pair_impl.h"
#include "core/startup_steps.h"
#include "enumerators/enumerator_pump.h"
#include "expressions/variable_list_enumerator.h"
#include "global/export_info.h"

namespace Processor {

bool StartupEnumeratorPump() {
  Kestrum::InstallPumpEnumeratorMaker<Kestrum::ObjectElements<Kestrum::AnyObject>>();
  Kestrum::InstallPumpEnumeratorMaker<Kestrum::PairElements>();
  Kestrum::InstallPumpEnumeratorMaker<Kestrum::VariableElements>();
  Kestrum::InstallPumpEnumeratorMaker<Kestrum::ExportInfoElements>();
  return true;
}

}  // namespace Processor
