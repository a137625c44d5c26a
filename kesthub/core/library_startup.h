// The library's start-up and unload: one ordered table of start-up steps,
// run once when the library is loaded (library_load.cpp, compiled into the
// shared library only), and the unload steps those steps register, run
// newest first when the library is unloaded before the process exits. At
// process exit nothing runs. Programs that link the library statically (the
// unit tests) run the steps themselves with RunStartupSteps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "siblings/reflink/reflink.h"

namespace Processor {

// A start-up step: false when the library cannot start (the load then ends
// the process).
using StartupStepFunction = bool (*)();

// One row of the start-up table. A row whose subsystem is not built yet has
// no function; the comment beside it in library_startup.cpp says who fills it.
struct StartupStep {
  const char* name;
  StartupStepFunction run;
};

// The table, in the order its steps run.
const StartupStep* StartupSteps(size_t& count) noexcept;

// Runs the table once, in order, stopping at the first step that fails:
// answers that step's name, or null when every step ran. Later calls run
// nothing and answer what the first answered. Start-up thread only.
const char* RunStartupSteps() noexcept;
// The library's load: RunStartupSteps, and abort() when a step failed (the
// step has said why on standard error).
void StartLibrary() noexcept;

// --- Unload ---------------------------------------------------------------

using UnloadStepFunction = void (*)();
// Steps that may be registered; enough for every subsystem's teardown.
constexpr size_t kMaxUnloadSteps = 64;

// Registers a step that the library's unload runs; the newest runs first.
// False when the table is full (the step will not run). Any thread.
bool RegisterUnloadStep(const char* name, UnloadStepFunction step) noexcept;
// Runs every registered step once, newest first, each removed before it
// runs (a step may register another, which runs next). The library's
// unload, and tests in a process of their own.
void RunUnloadSteps() noexcept;
// Steps registered and not yet run (tests).
size_t PendingUnloadSteps() noexcept;

// --- The collector's attachment -----------------------------------------

// The handle the start-up attached; 0 while detached.
GCHandle AttachedCollector() noexcept;
// The full detach, the unload step of the attach: trace threshold 6, drain
// the process's clean-up list, GCCleanup, GCDetach (once: the handle becomes
// 0); then, attached or not, every metaclass teardown, newest first.
void FullDetach() noexcept;
// The plain detach, registered first so that it runs last: the first three
// steps of the full detach, which at unload find no handle.
void PlainDetach() noexcept;

// The interface system's deletion of its metaclasses, run by the full
// detach. At most kMaxMetaClassTeardowns; false when full. Any thread.
using MetaClassTeardown = void (*)();
constexpr size_t kMaxMetaClassTeardowns = 8;
bool RegisterMetaClassTeardown(MetaClassTeardown teardown) noexcept;

// Sees the steps and the detaches by name as they happen ("start: <step>",
// "unload: <step>", "detach: collector", "detach: metaclasses", "plain
// detach: no collector"); tests set it. Null removes it.
using StartupObserver = void (*)(const char* event);
void SetStartupObserver(StartupObserver observer) noexcept;

}  // namespace Processor
