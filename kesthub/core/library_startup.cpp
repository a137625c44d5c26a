#include "core/library_startup.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "core/begin_thread.h"
#include "core/cleanup_list.h"
#include "core/formatter.h"
#include "core/ref_object.h"
#include "core/rover_error_factory.h"
#include "core/rover_text_convertor.h"
#include "core/startup_steps.h"
#include "core/trace.h"
#include "win32/sync.h"
#include "win32/thread.h"

namespace Processor {
namespace {

// Every piece of state here is constant-initialised: the steps run from the
// library's first constructor, before the dynamic initialisers of any other
// source file.
constinit StartupObserver observer = nullptr;

void Observe(const char* prefix, const char* name) {
  StartupObserver o = __atomic_load_n(&observer, __ATOMIC_ACQUIRE);
  if (o == nullptr) return;
  char line[160];
  std::snprintf(line, sizeof line, "%s%s", prefix, name);
  o(line);
}

// --- Unload steps ---------------------------------------------------------

struct UnloadEntry {
  const char* name;
  UnloadStepFunction step;
};

CRITICAL_SECTION unloadLock;  // zeroed: a free section
UnloadEntry unloadSteps[kMaxUnloadSteps];
size_t unloadCount = 0;

// --- The collector's attachment -----------------------------------------

constinit GCHandle attached = 0;

CRITICAL_SECTION metaClassLock;
MetaClassTeardown metaClassTeardowns[kMaxMetaClassTeardowns];
size_t metaClassCount = 0;

// Steps 1 to 3 of the detach; true when a handle was held.
bool DetachCollector() {
  const GCHandle handle = __atomic_exchange_n(&attached, 0, __ATOMIC_ACQ_REL);
  if (handle == 0) return false;
  // Objects that go now may still trace; only blocking messages get out.
  SetTraceLevel(kTraceBlocked);
  CleanupList::Process().Drain();
  GCCleanup();
  GCDetach(handle);
  Observe("detach: ", "collector");
  return true;
}

// --- The steps of core ----------------------------------------------------

bool RegisterPlainDetach() { return RegisterUnloadStep("plain detach", &PlainDetach); }

bool SetBeginThreadDefault() {
  KestrumSetBeginThreadFunction(&_beginthreadex);
  return true;
}

bool AttachTheCollector() {
  // Collector() attaches once per copy of the library and keeps the handle;
  // it is forgotten here when the full detach gives it back.
  __atomic_store_n(&attached, Collector(), __ATOMIC_RELEASE);
  return RegisterUnloadStep("full detach", &FullDetach);
}

void DestroyCleanupList() { CleanupList::Process().Destroy(); }

bool CreateCleanupList() {
  CleanupList::Process();
  return RegisterUnloadStep("clean-up list", &DestroyCleanupList);
}

bool InstallTextFormatters() {
  SetErrorTextFormatter(&Processor::FormatErrorText);
  SetRoverConvertorFactory(&CreateRoverTextConvertor);
  return true;
}

// The start-up table. The order is the library's contract with itself:
// the message table comes before anything that can raise an error with a
// text, the collector before anything that links objects. Rows without a
// function belong to subsystems not built yet; the comment names who fills
// each.
constexpr StartupStep kSteps[] = {
    // Registered first so that it runs last at unload, when it finds no handle.
    {"plain collector detach", &RegisterPlainDetach},
    // The API table: the twenty optional functions (shell32, version,
    // kernel32, advapi32) by name, then WinSystemApi or W9xSystemApi by
    // GetVersion.
    {"optional system functions", &StartupResolveOptionalFunctions},
    {"system API table", &StartupChooseSystemApi},
    // The plug-in subsystem: fills the sibling-library map from the
    // registry and installs the delay-load hooks.
    {"sibling libraries and delay-load hooks", &StartupLocateSiblingModules},
    {"begin-thread function", &SetBeginThreadDefault},
    {"message table", &StartupLoadMessageTable},
    {"collector", &AttachTheCollector},
    // The static RecursiveLocks of the singletons, the chain pools and the
    // queues' ordering object are constant-initialised and stay usable
    // after unload: nothing to construct or destroy.
    {"singleton locks", nullptr},
    // The object bus (process-wide settings exports): the process identity's
    // critical section and text.
    {"process identity", nullptr},
    // The network subsystem: the authentication providers' critical
    // section; the enumerators: the static text "Value".
    {"authentication lock and enumerator texts", nullptr},
    // The object protocol: the request handler of every object table.
    {"object protocol", &StartupObjectProtocol},
    // The object bus: the default object table, released at unload.
    {"default object table", &StartupDefaultObjectTable},
    // The interface system: the metaclasses' deletion at unload.
    {"reflection ids", &StartupInterfaceSystem},
    {"clean-up list", &CreateCleanupList},
    // The trace shows errors through the error formatter, and the PathRover
    // printer converts through its own convertor.
    {"error text formatter and text convertor", &InstallTextFormatters},
    // The streams: a value that must become an interface is made by the
    // interface's constructors (the factory creator itself is set from
    // static initialisation).
    {"instance construction", &StartupInstanceConstruction},
    // The proxies: the makers of the typed proxies; the marshalled
    // streams: 2^60 for the value readers; the network subsystem: the client
    // and server authentication providers (static, nothing to run).
    {"proxy factory, value readers and authentication providers", &StartupProxyMakers},
    // The expressions: the "Kestrum.Enumerator" constructor's maker.
    {"enumerator constructor", &StartupEnumeratorConstructor},
    // The expressions: the instruction handlers, the prepared-sequence
    // provider and the sequence text constructor.
    {"prepared sequences", &StartupPreparedSequences},
    // The enumerators and the streams: the marshal seam over the in-process
    // stream pair.
    {"enumerator streams", &StartupEnumeratorStreams},
    // The enumerators and the proxies: the pump's maker for every element
    // class, so that objects of another process's translator are pushed.
    {"enumerator pump", &StartupEnumeratorPump},
    // The plug-in subsystem: the maker of in-process plug-in modules that
    // the bus's connection handler calls.
    {"plug-in module maker", &StartupPluginModuleMaker},
    // The plug-in manager: the registrar through which the bus's
    // interprocess server export names its servers.
    {"plug-in manager", &StartupPluginManager},
    // The remote road: the host binder over the network's binders, through
    // which KestrumGetRemotePluginObject reaches a computer's agent.
    {"remote host binder", &StartupHostBinder},
};

const char* firstResult = nullptr;
bool started = false;

}  // namespace

const StartupStep* StartupSteps(size_t& count) noexcept {
  count = std::size(kSteps);
  return kSteps;
}

const char* RunStartupSteps() noexcept {
  if (started) return firstResult;
  started = true;
  for (const StartupStep& step : kSteps) {
    if (step.run == nullptr) continue;
    Observe("start: ", step.name);
    if (!step.run()) {
      firstResult = step.name;
      break;
    }
  }
  return firstResult;
}

void StartLibrary() noexcept {
  if (RunStartupSteps() != nullptr) std::abort();
}

bool RegisterUnloadStep(const char* name, UnloadStepFunction step) noexcept {
  if (step == nullptr) return false;
  EnterCriticalSection(&unloadLock);
  const bool room = unloadCount < kMaxUnloadSteps;
  if (room) unloadSteps[unloadCount++] = {name != nullptr ? name : "", step};
  LeaveCriticalSection(&unloadLock);
  if (!room) std::fprintf(stderr, "kesthub: no room for the unload step \"%s\"\n", name);
  return room;
}

void RunUnloadSteps() noexcept {
  for (;;) {
    EnterCriticalSection(&unloadLock);
    if (unloadCount == 0) {
      LeaveCriticalSection(&unloadLock);
      return;
    }
    const UnloadEntry entry = unloadSteps[--unloadCount];
    LeaveCriticalSection(&unloadLock);
    Observe("unload: ", entry.name);
    entry.step();
  }
}

size_t PendingUnloadSteps() noexcept {
  EnterCriticalSection(&unloadLock);
  const size_t n = unloadCount;
  LeaveCriticalSection(&unloadLock);
  return n;
}

GCHandle AttachedCollector() noexcept { return __atomic_load_n(&attached, __ATOMIC_ACQUIRE); }

void FullDetach() noexcept {
  DetachCollector();
  for (;;) {
    EnterCriticalSection(&metaClassLock);
    if (metaClassCount == 0) {
      LeaveCriticalSection(&metaClassLock);
      break;
    }
    const MetaClassTeardown teardown = metaClassTeardowns[--metaClassCount];
    LeaveCriticalSection(&metaClassLock);
    teardown();
  }
  Observe("detach: ", "metaclasses");
}

void PlainDetach() noexcept {
  if (!DetachCollector()) Observe("plain detach: ", "no collector");
}

bool RegisterMetaClassTeardown(MetaClassTeardown teardown) noexcept {
  if (teardown == nullptr) return false;
  EnterCriticalSection(&metaClassLock);
  const bool room = metaClassCount < kMaxMetaClassTeardowns;
  if (room) metaClassTeardowns[metaClassCount++] = teardown;
  LeaveCriticalSection(&metaClassLock);
  return room;
}

void SetStartupObserver(StartupObserver o) noexcept {
  __atomic_store_n(&observer, o, __ATOMIC_RELEASE);
}

}  // namespace Processor
