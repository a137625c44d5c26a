// ThreadObject: the interface of the library's thread objects, the plain
// Thread (thread.h) and the thread-pool thread over libtaskrun, so that the
// workers of the message queues and of the stream pump hold either alike.
#pragma once

#include <cstdint>

#include "win32/types.h"

namespace Processor {

// The entry of a thread: takes its argument, answers the exit value.
using ThreadEntry = uint32_t (*)(void* argument);

// Priority levels of the thread objects: idle, normal, above normal.
constexpr int kThreadLevelIdle = 0;
constexpr int kThreadLevelNormal = 1;
constexpr int kThreadLevelAboveNormal = 2;

// A running (or finished) thread. Owned by whoever started it; any thread
// may call.
class ThreadObject {
 public:
  virtual ~ThreadObject() = default;
  // True unless the timeout passed with the thread still running.
  virtual bool Wait(DWORD milliseconds) = 0;
  // Waits without a time limit; WAIT_OBJECT_0 when the thread ended.
  virtual DWORD Wait() = 0;
  // Linux has no safe way to stop a thread from outside: true only where
  // the thread could be stopped.
  virtual bool Terminate() = 0;
  virtual DWORD ThreadId() const = 0;
  virtual void SetPriority(int level) = 0;
  virtual int GetPriority() const = 0;
  // The entry's result; 0xffffffff until the entry has returned.
  virtual DWORD ExitCode() const = 0;
};

}  // namespace Processor
