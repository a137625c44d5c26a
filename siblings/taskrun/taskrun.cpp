// The pool: a queue of runs, at most Limits().threads workers taking them
// in arrival order, and a table of handles. A worker that finds no work for
// kIdleLimit ends. The pool's state is never destroyed, since workers may
// outlive static destructors.
#include "siblings/taskrun/taskrun.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

constexpr auto kIdleLimit = std::chrono::seconds(30);

// The settings, read once from the environment at the pool's first use.
struct PoolLimits {
  uint32_t threads;
  size_t stackBytes;
};

// A decimal setting within [low, high]; `fallback` when unset or unreadable.
uint32_t Setting(const char* name, uint32_t fallback, uint32_t low, uint32_t high) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0') return fallback;
  if (value < low) return low;
  if (value > high) return high;
  return static_cast<uint32_t>(value);
}

const PoolLimits& Limits() {
  static const PoolLimits limits = [] {
    PoolLimits read{};
    read.threads = Setting("KESTHUB_POOL_THREADS", TASKRUN_DEFAULT_THREADS, 1, TASKRUN_MAX_THREADS);
    const uint32_t kib = Setting("KESTHUB_POOL_STACK_KB", TASKRUN_DEFAULT_STACK_KB, TASKRUN_MIN_STACK_KB,
                                 TASKRUN_MAX_STACK_KB);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    read.stackBytes = (static_cast<size_t>(kib) * 1024 + page - 1) / page * page;
    return read;
  }();
  return limits;
}

// One run. Guarded by the pool's lock, except entry and argument, which are
// fixed from creation.
struct Run {
  ThreadPoolEntry entry = nullptr;
  void* argument = nullptr;
  bool ended = false;
  uint32_t exitCode = TASKRUN_NO_EXIT_CODE;
  uint32_t threadId = 0;
  std::vector<unsigned char> error;
};

struct Pool {
  std::mutex lock;
  std::condition_variable workReady;
  std::condition_variable runChanged;  // a run was taken up or ended
  std::deque<std::shared_ptr<Run>> queue;
  std::unordered_map<uint32_t, std::shared_ptr<Run>> handles;
  uint32_t nextHandle = 1;
  unsigned idle = 0;     // workers waiting for work
  unsigned workers = 0;  // started and not yet ended, those starting included
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // outlives every worker
  return *pool;
}

// The run the calling worker executes, for ThreadPoolSetError.
thread_local Run* t_current = nullptr;

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void Finish(Pool& pool, Run& run, uint32_t exitCode) {
  std::lock_guard<std::mutex> hold(pool.lock);
  run.exitCode = exitCode;
  run.ended = true;
  pool.runChanged.notify_all();
}

void Execute(Pool& pool, const std::shared_ptr<Run>& run) {
  {
    std::lock_guard<std::mutex> hold(pool.lock);
    run->threadId = CurrentThreadId();
    pool.runChanged.notify_all();
  }
  t_current = run.get();
  uint32_t exitCode = TASKRUN_NO_EXIT_CODE;
  try {
    exitCode = run->entry(run->argument);
  } catch (abi::__forced_unwind&) {
    // The entry ended its thread: the run ends without an exit code, and
    // the worker goes with it.
    t_current = nullptr;
    Finish(pool, *run, TASKRUN_NO_EXIT_CODE);
    throw;
  } catch (...) {
    // Nothing may escape a thread entry; the run simply has no exit code.
  }
  t_current = nullptr;
  Finish(pool, *run, exitCode);
}

bool StartWorker();

// Counts a worker out however it ends (idle, or its entry ended the
// thread). Runs still queued when the last worker leaves that way get a
// new one, so nothing waits for a worker that will never come.
struct WorkerExit {
  Pool& pool;
  bool locked = true;  // the pool's lock is held by the worker's guard
  ~WorkerExit() {
    std::unique_lock<std::mutex> hold(pool.lock, std::defer_lock);
    if (!locked) hold.lock();
    --pool.workers;
    const bool orphaned = !pool.queue.empty() && pool.idle == 0 && pool.workers == 0;
    if (!orphaned) return;
    ++pool.workers;
    if (!locked) hold.unlock();
    if (!StartWorker()) {
      if (!locked) hold.lock();
      --pool.workers;
    }
  }
};

void* Worker(void*) {
  pthread_setname_np(pthread_self(), TASKRUN_THREAD_NAME);
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> hold(pool.lock);
  WorkerExit exit{pool};
  for (;;) {
    if (pool.queue.empty()) {
      ++pool.idle;
      bool woken = pool.workReady.wait_for(hold, kIdleLimit, [&] { return !pool.queue.empty(); });
      --pool.idle;
      if (!woken) return nullptr;
    }
    std::shared_ptr<Run> run = std::move(pool.queue.front());
    pool.queue.pop_front();
    hold.unlock();
    exit.locked = false;
    Execute(pool, run);
    hold.lock();
    exit.locked = true;
  }
}

// Starts one detached worker on the pool's stack size. The caller has
// counted it in `workers` and takes the count back when this fails.
bool StartWorker() {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  bool started = pthread_attr_setstacksize(&attributes, Limits().stackBytes) == 0;
  pthread_t thread;
  started = started && pthread_create(&thread, &attributes, &Worker, nullptr) == 0;
  pthread_attr_destroy(&attributes);
  return started;
}

std::shared_ptr<Run> Find(Pool& pool, uint32_t handle) {
  auto found = pool.handles.find(handle);
  return found == pool.handles.end() ? nullptr : found->second;
}

// The error size reported beside every answer. Called with the lock held.
void ReportErrorSize(const Run* run, uint32_t* errorSize) {
  if (errorSize == nullptr) return;
  *errorSize = run != nullptr && run->ended ? static_cast<uint32_t>(run->error.size()) : 0;
}

}  // namespace

TASKRUN_API uint32_t ThreadPoolCreateThread(ThreadPoolEntry entry, void* argument, uint32_t) {
  if (entry == nullptr) return 0;
  Pool& pool = ThePool();
  auto run = std::make_shared<Run>();
  run->entry = entry;
  run->argument = argument;
  std::unique_lock<std::mutex> hold(pool.lock);
  uint32_t handle = pool.nextHandle;
  while (handle == 0 || pool.handles.count(handle) != 0) ++handle;  // skips live handles after a wrap
  pool.nextHandle = handle + 1;
  pool.queue.push_back(run);
  if (pool.idle >= pool.queue.size()) {
    pool.workReady.notify_one();
  } else if (pool.workers < Limits().threads) {
    ++pool.workers;
    hold.unlock();
    const bool started = StartWorker();
    hold.lock();
    if (!started) {
      --pool.workers;
      // The run's own thread could not start: it is refused, unless a
      // worker took it up meanwhile, in which case it runs after all.
      for (auto it = pool.queue.begin(); it != pool.queue.end(); ++it) {
        if (*it == run) {
          pool.queue.erase(it);
          return 0;
        }
      }
    }
  }
  // Otherwise every worker is busy and the pool is full: the run waits in
  // the queue for the first worker that finishes, after the runs before it.
  pool.handles.emplace(handle, run);
  return handle;
}

TASKRUN_API int ThreadPoolWaitForThreadExit(uint32_t handle, uint32_t timeoutMs, uint32_t* errorSize) {
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> hold(pool.lock);
  std::shared_ptr<Run> run = Find(pool, handle);
  if (run == nullptr) {
    ReportErrorSize(nullptr, errorSize);
    return 0;
  }
  auto ended = [&] { return run->ended; };
  if (timeoutMs == TASKRUN_INFINITE) {
    pool.runChanged.wait(hold, ended);
  } else {
    pool.runChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs), ended);
  }
  ReportErrorSize(run.get(), errorSize);
  return run->ended ? 1 : 0;
}

TASKRUN_API int ThreadPoolInfiniteWaitForThreadExit(uint32_t handle, uint32_t* errorSize) {
  return ThreadPoolWaitForThreadExit(handle, TASKRUN_INFINITE, errorSize);
}

TASKRUN_API uint32_t ThreadPoolGetThreadId(uint32_t handle, uint32_t* errorSize) {
  Pool& pool = ThePool();
  std::unique_lock<std::mutex> hold(pool.lock);
  std::shared_ptr<Run> run = Find(pool, handle);
  // A run is taken up at once by an idle thread or one started for it, or,
  // with the pool full, when a worker finishes the runs queued before it.
  if (run != nullptr) pool.runChanged.wait(hold, [&] { return run->threadId != 0 || run->ended; });
  ReportErrorSize(run.get(), errorSize);
  return run != nullptr ? run->threadId : 0;
}

TASKRUN_API int ThreadPoolGetPriority(uint32_t handle, uint32_t* errorSize) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  ReportErrorSize(Find(pool, handle).get(), errorSize);
  return 1;
}

TASKRUN_API uint32_t ThreadPoolGetExitCode(uint32_t handle, uint32_t* errorSize) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  std::shared_ptr<Run> run = Find(pool, handle);
  ReportErrorSize(run.get(), errorSize);
  return run != nullptr ? run->exitCode : TASKRUN_NO_EXIT_CODE;
}

TASKRUN_API void ThreadPoolCloseThread(uint32_t handle) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  pool.handles.erase(handle);
}

TASKRUN_API int ThreadPoolReadError(uint32_t handle, void* buffer, uint32_t size) {
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  std::shared_ptr<Run> run = Find(pool, handle);
  if (run == nullptr || !run->ended || run->error.empty() || buffer == nullptr || size < run->error.size()) {
    return 0;
  }
  std::memcpy(buffer, run->error.data(), run->error.size());
  return 1;
}

TASKRUN_API int ThreadPoolSetError(const void* buffer, uint32_t size) {
  Run* run = t_current;
  if (run == nullptr || (buffer == nullptr && size != 0) || size > TASKRUN_MAX_ERROR_SIZE) return 0;
  std::vector<unsigned char> bytes(static_cast<const unsigned char*>(buffer),
                                   static_cast<const unsigned char*>(buffer) + size);
  Pool& pool = ThePool();
  std::lock_guard<std::mutex> hold(pool.lock);
  run->error = std::move(bytes);
  return 1;
}
