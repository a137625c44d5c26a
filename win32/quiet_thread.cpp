/*
 * Starts detached threads with all signals blocked and builds epoll watchers on them:
 * StartEpollWatcher creates the set and passes its descriptor to the thread's routine, which can
 * wait on it through WaitForWatchedEvents.
 */
#include "win32/quiet_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace Win32Kernel {

bool StartQuietThread(void* (*routine)(void*), void* argument) {
  sigset_t all, previous;
  sigfillset(&all);
  // A new thread inherits its creator's mask, so the signals are blocked before pthread_create and
  // the caller's mask is restored after it.
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, routine, argument);
  pthread_attr_destroy(&attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return rc == 0;
}

int StartEpollWatcher(void* (*routine)(void*)) {
  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return -1;
  if (!StartQuietThread(routine, reinterpret_cast<void*>(static_cast<intptr_t>(epoll)))) {
    close(epoll);
    return -1;
  }
  return epoll;
}

int WaitForWatchedEvents(int epoll, epoll_event* events, int capacity) {
  for (;;) {
    const int n = epoll_wait(epoll, events, capacity, -1);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

}  // namespace Win32Kernel
