// Threads started by the layer (_beginthreadex) and the thread functions of
// thread.h. A thread object is owned by its handles and by the running
// thread; its handle is signalled as the thread ends, after its thread_local
// objects are gone and the mutexes it owned are abandoned.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <new>

#include "win32/error.h"
#include "win32/futex.h"
#include "win32/handle_table.h"
#include "win32/process_object.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/waitable.h"

namespace Win32Kernel {
namespace {

bool ValidPriority(int priority) {
  return priority == THREAD_PRIORITY_IDLE || priority == THREAD_PRIORITY_TIME_CRITICAL ||
         (priority >= THREAD_PRIORITY_LOWEST && priority <= THREAD_PRIORITY_HIGHEST);
}

// The nice value that stands for a priority. Raising a thread above nice 0
// needs CAP_SYS_NICE; without it the value is kept and the nice is not.
int NiceOf(int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE: return 19;
    case THREAD_PRIORITY_LOWEST: return 10;
    case THREAD_PRIORITY_BELOW_NORMAL: return 5;
    case THREAD_PRIORITY_ABOVE_NORMAL: return -5;
    case THREAD_PRIORITY_HIGHEST: return -10;
    case THREAD_PRIORITY_TIME_CRITICAL: return -20;
    default: return 0;
  }
}

void ApplyNice(DWORD threadId, int priority) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), NiceOf(priority));
}

// A thread started by _beginthreadex. Owned by its handles and, until it
// ends, by the running thread. Thread-safe: any thread.
class ThreadObject final : public Waitable {
 public:
  ThreadObject() : Waitable(ObjectKind::kThread, &changeWord_, false) {
    KESTHUB_ATOMIC_WORD(&threadId_);
    KESTHUB_ATOMIC_WORD(&exited_);
  }

  AcquireResult TryAcquire(DWORD) override {
    return __atomic_load_n(&exited_, __ATOMIC_SEQ_CST) ? AcquireResult::kAcquired
                                                       : AcquireResult::kNotSignalled;
  }

  // On the new thread, first thing.
  void PublishId(DWORD id) {
    __atomic_store_n(&threadId_, id, __ATOMIC_SEQ_CST);
    FutexWake(&threadId_, INT_MAX, false);
  }

  // On the creator, before _beginthreadex returns.
  DWORD WaitForId() {
    for (;;) {
      const uint32_t id = __atomic_load_n(&threadId_, __ATOMIC_SEQ_CST);
      if (id != 0) return id;
      FutexWait(&threadId_, 0, false, nullptr);
    }
  }

  DWORD Id() const { return __atomic_load_n(&threadId_, __ATOMIC_SEQ_CST); }

  // On the ending thread, last thing.
  void Exit(DWORD exitCode) {
    exitCode_.store(exitCode);
    {
      // After this no nice is applied: the id may soon name another thread.
      std::lock_guard<std::mutex> guard(priorityLock_);
      __atomic_store_n(&exited_, true, __ATOMIC_SEQ_CST);
    }
    NotifyChanged();
  }

  DWORD ExitCode() const { return exitCode_.load(); }

  void SetPriority(int priority) {
    std::lock_guard<std::mutex> guard(priorityLock_);
    priority_ = priority;
    if (!__atomic_load_n(&exited_, __ATOMIC_SEQ_CST)) ApplyNice(Id(), priority);
  }

  int Priority() {
    std::lock_guard<std::mutex> guard(priorityLock_);
    return priority_;
  }

 private:
  uint32_t changeWord_ = 0;
  uint32_t threadId_ = 0;  // futex word until published
  bool exited_ = false;
  std::atomic<DWORD> exitCode_{STILL_ACTIVE};
  std::mutex priorityLock_;
  int priority_ = THREAD_PRIORITY_NORMAL;
};

// The calling thread's own object when the layer started it.
thread_local ThreadObject* currentThread = nullptr;
// The priority set through GetCurrentThread() on a thread the layer did not
// start.
thread_local int foreignThreadPriority = THREAD_PRIORITY_NORMAL;

// Constructed first thing on each thread the layer starts, so that its
// destructor runs after those of every thread_local made later. Holds the
// running thread's reference to its object.
struct ThreadExitNotifier {
  ThreadObject* thread = nullptr;
  DWORD exitCode = 0;
  ~ThreadExitNotifier() {
    if (thread == nullptr) return;
    AbandonMutexesOfCurrentThread();
    currentThread = nullptr;
    thread->Exit(exitCode);
    thread->Release();
  }
};
thread_local ThreadExitNotifier exitNotifier;

struct StartBlock {
  ThreadObject* thread;  // one reference, handed to the exit notifier
  BEGINTHREAD_ROUTINE start;
  void* argument;
};

void* StartRoutine(void* raw) {
  auto* block = static_cast<StartBlock*>(raw);
  ThreadObject* thread = block->thread;
  const BEGINTHREAD_ROUTINE start = block->start;
  void* const argument = block->argument;
  delete block;
  // The creator waits for the id: publish it before touching any
  // thread_local, whose first use on a thread may need the loader's lock,
  // which a creator inside a library constructor holds.
  thread->PublishId(static_cast<DWORD>(syscall(SYS_gettid)));
  exitNotifier.thread = thread;
  currentThread = thread;
  exitNotifier.exitCode = start(argument);
  return nullptr;
}

// What a thread handle names: a thread of the layer, the calling thread
// through its pseudo-handle, or a child process through hThread.
struct ThreadTarget {
  ObjectRef<ThreadObject> thread;
  ObjectRef<KernelObject> process;
  bool foreignCurrent = false;  // the calling thread, not started by the layer
  bool valid() const { return thread || process || foreignCurrent; }
};

ThreadTarget LookUpThread(HANDLE handle) {
  ThreadTarget target;
  if (handle == WIN32_CURRENT_THREAD_PSEUDO_HANDLE) {
    if (currentThread != nullptr) {
      target.thread = ObjectRef<ThreadObject>::Share(currentThread);
    } else {
      target.foreignCurrent = true;
    }
    return target;
  }
  ObjectRef<KernelObject> object = LookUpHandle(handle);
  if (!object) return target;
  if (object->Kind() == ObjectKind::kThread) {
    target.thread = ObjectRef<ThreadObject>::Adopt(static_cast<ThreadObject*>(object.Detach()));
  } else if (object->Kind() == ObjectKind::kProcess) {
    target.process = std::move(object);
  }
  return target;
}

size_t StackSize(unsigned requested) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t size = (static_cast<size_t>(requested) + page - 1) / page * page;
  const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  return size < minimum ? minimum : size;
}

uintptr_t FailStart(int error) {
  errno = error;
  SetLastError(Win32ErrorFromErrno(error));
  return 0;
}

}  // namespace
}  // namespace Win32Kernel

using namespace Win32Kernel;

WIN32_API uintptr_t _beginthreadex(void*, unsigned stackSize, BEGINTHREAD_ROUTINE start,
                                   void* argument, unsigned flags, unsigned* threadId) {
  if (start == nullptr || flags != 0) return FailStart(EINVAL);
  auto* raw = new (std::nothrow) ThreadObject;
  if (raw == nullptr) return FailStart(ENOMEM);
  // This call's own reference: a handle value can be guessed and closed.
  const ObjectRef<ThreadObject> thread = ObjectRef<ThreadObject>::Adopt(raw);
  HANDLE handle = InsertHandle(ObjectRef<KernelObject>::Share(raw));
  if (handle == nullptr) return FailStart(EAGAIN);
  raw->AddRef();  // the running thread's
  auto* block = new (std::nothrow) StartBlock{raw, start, argument};
  if (block == nullptr) {
    raw->Release();
    RemoveHandle(handle);
    return FailStart(ENOMEM);
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) pthread_attr_setstacksize(&attributes, StackSize(stackSize));
  pthread_t posixThread;
  const int rc = pthread_create(&posixThread, &attributes, StartRoutine, block);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete block;
    raw->Release();
    RemoveHandle(handle);
    return FailStart(rc);
  }
  const DWORD id = thread->WaitForId();
  if (threadId != nullptr) *threadId = id;
  return reinterpret_cast<uintptr_t>(handle);
}

WIN32_API HANDLE GetCurrentThread() { return WIN32_CURRENT_THREAD_PSEUDO_HANDLE; }

WIN32_API BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  ThreadTarget target = LookUpThread(thread);
  if (!target.valid()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (exitCode == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (target.thread) {
    *exitCode = target.thread->ExitCode();
  } else if (target.process) {
    *exitCode = ProcessExitCodeOf(target.process.Get());
  } else {
    *exitCode = STILL_ACTIVE;
  }
  return TRUE;
}

WIN32_API DWORD GetThreadId(HANDLE thread) {
  ThreadTarget target = LookUpThread(thread);
  if (target.thread) return target.thread->Id();
  if (target.process) return ProcessIdOf(target.process.Get());
  if (target.foreignCurrent) return GetCurrentThreadId();
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

WIN32_API BOOL SetThreadPriority(HANDLE thread, int priority) {
  ThreadTarget target = LookUpThread(thread);
  if (!target.thread && !target.foreignCurrent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!ValidPriority(priority)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (target.thread) {
    target.thread->SetPriority(priority);
  } else {
    foreignThreadPriority = priority;
    ApplyNice(GetCurrentThreadId(), priority);
  }
  return TRUE;
}

WIN32_API int GetThreadPriority(HANDLE thread) {
  ThreadTarget target = LookUpThread(thread);
  if (target.thread) return target.thread->Priority();
  if (target.foreignCurrent) return foreignThreadPriority;
  SetLastError(ERROR_INVALID_HANDLE);
  return THREAD_PRIORITY_ERROR_RETURN;
}

WIN32_API BOOL TerminateThread(HANDLE, DWORD) {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return FALSE;
}
