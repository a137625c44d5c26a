// The shared library's load and unload: the one constructor that runs the
// start-up table, and the destructor that runs the unload steps when the
// library is unloaded (dlclose) but not when the process exits. Compiled
// into libkesthub.so only, so that programs linking the static archive run
// the steps themselves (RunStartupSteps) or not at all.
#include <cstdlib>

#include "core/library_startup.h"

namespace {

// Set when exit() begins. A handler registered with atexit from a shared
// library belongs to that library: exit() runs it before the libraries'
// destructors, and dlclose() runs it only after this library's
// default-priority destructor below (glibc runs a library's registered
// handlers from the last entry of its destructor table, which the C
// runtime's start file places before every destructor of ours). So the
// destructor sees the flag set at exit and clear at unload.
bool processExiting = false;

void NoteProcessExit() { __atomic_store_n(&processExiting, true, __ATOMIC_RELEASE); }

// After StoreLibraryModule (priority 101), which the steps read, and before
// the dynamic initialisers of every source file; the steps touch only
// constant-initialised state and function-local statics.
__attribute__((constructor(102))) void OnLibraryLoad() {
  std::atexit(&NoteProcessExit);
  Processor::StartLibrary();
}

// Default priority: runs before the library's static objects are destroyed,
// so the unload steps find everything standing.
__attribute__((destructor)) void OnLibraryUnload() {
  if (__atomic_load_n(&processExiting, __ATOMIC_ACQUIRE)) return;
  Processor::RunUnloadSteps();
}

}  // namespace
