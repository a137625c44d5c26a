// The layer's own background threads (the child reaper, the watcher of
// named mutexes' owners): detached, with every signal blocked, so that they
// never take a signal meant for the program. Internal to the layer.
#pragma once

namespace Win32Kernel {

// Starts routine(argument) on such a thread; false when no thread started.
// Any thread.
bool StartQuietThread(void* (*routine)(void*), void* argument);

}  // namespace Win32Kernel
