// The layer's own background threads (the child reaper, the watcher of
// named mutexes' owners): detached, with every signal blocked, so that they
// never take a signal meant for the program. Internal to the layer.
#pragma once

#include <sys/epoll.h>

namespace Win32Kernel {

// Starts routine(argument) on such a thread; false when no thread started.
// Any thread.
bool StartQuietThread(void* (*routine)(void*), void* argument);

// A watcher: a new epoll set and a quiet thread running routine with the
// set's descriptor as its argument (reinterpret_cast from intptr_t).
// Answers the descriptor, or -1 when either could not be made.
int StartEpollWatcher(void* (*routine)(void*));

// The watcher thread's wait: the ready events (at least 1), or -1 once the
// set is gone (a forked child closed its copy). Retries on EINTR.
int WaitForWatchedEvents(int epoll, epoll_event* events, int capacity);

}  // namespace Win32Kernel
