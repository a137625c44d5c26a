// Named events, semaphores and mutexes: their state in a shared block
// (shared_block.h), waited on through the block's change word, and the
// watcher that notices a mutex owner process that died.
#include "win32/named_object.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "win32/error.h"
#include "win32/handle_table.h"
#include "win32/quiet_thread.h"
#include "win32/shared_block.h"
#include "win32/sync.h"
#include "win32/waitable.h"

namespace Win32Kernel {
namespace {

constexpr int kOwnerWatchBatch = 16;

uint32_t Load(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
void Store(uint32_t* word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_SEQ_CST); }
uint64_t Load64(const uint64_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }
bool CompareExchange64(uint64_t* word, uint64_t& expected, uint64_t desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST);
}

uint64_t OwnerWord(uint32_t pid, DWORD threadId) {
  return (static_cast<uint64_t>(pid) << 32) | threadId;
}
uint32_t OwnerPid(uint64_t owner) { return static_cast<uint32_t>(owner >> 32); }

// Watches the processes that own named mutexes this process waits for. A
// mutex whose owner process ends gets its change word bumped, so that its
// waiters look again and take it as abandoned. Entries are keyed by the
// mutex object and the owner word seen; the mutex forgets its entries as it
// is destroyed. Lives as long as the process. Thread-safe: any thread.
class OwnerWatch {
 public:
  static OwnerWatch& Instance() {
    static OwnerWatch* const watch = new OwnerWatch;
    return *watch;
  }

  // Whether the process of `owner` (a mutex word of `key`, whose change word
  // is `word`) has ended. While it runs it stays watched.
  bool OwnerEnded(const void* key, uint64_t owner, uint64_t startTime, uint32_t* word) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (const Entry& entry : entries_) {
        if (entry.key == key && entry.owner == owner) return entry.ended;
      }
    }
    const auto pid = static_cast<pid_t>(OwnerPid(owner));
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      if (errno == ESRCH) return true;
      // No pidfds: asked at each look, but a sleeping waiter is not woken.
      return !ProcessRuns(static_cast<uint32_t>(pid), startTime);
    }
    pollfd ready{pidfd, POLLIN, 0};
    // The pidfd pins the process: if it runs now and started when the opener
    // table says, the pidfd watches the owner and not a reuse of its id.
    if (poll(&ready, 1, 0) > 0 || !ProcessRuns(static_cast<uint32_t>(pid), startTime)) {
      close(pidfd);
      return true;
    }
    std::lock_guard<std::mutex> guard(lock_);
    for (const Entry& entry : entries_) {
      if (entry.key == key && entry.owner == owner) {
        close(pidfd);
        return entry.ended;
      }
    }
    DropLocked(key);
    if (!EnsureStartedLocked()) {
      close(pidfd);
      return false;
    }
    // Events name their entry by serial, never by descriptor: a descriptor
    // closed by Forget may be reused before the thread looks at its event.
    const uint64_t serial = ++lastSerial_;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = serial;
    try {
      entries_.push_back({key, owner, word, pidfd, serial, false});
    } catch (const std::bad_alloc&) {
      close(pidfd);
      return false;
    }
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, pidfd, &event) != 0) {
      entries_.pop_back();
      close(pidfd);
    }
    return false;
  }

  void Forget(const void* key) {
    std::lock_guard<std::mutex> guard(lock_);
    DropLocked(key);
  }

 private:
  struct Entry {
    const void* key;
    uint64_t owner;
    uint32_t* word;  // valid until Forget(key)
    int pidfd;       // -1 once ended
    uint64_t serial;
    bool ended;
  };

  OwnerWatch() { pthread_atfork(&ForkPrepare, &ForkParent, &ForkChild); }

  void DropLocked(const void* key) {
    auto it = entries_.begin();
    while (it != entries_.end()) {
      if (it->key != key) {
        ++it;
        continue;
      }
      if (it->pidfd >= 0) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, it->pidfd, nullptr);
        close(it->pidfd);
      }
      it = entries_.erase(it);
    }
  }

  bool EnsureStartedLocked() {
    if (epoll_ < 0) epoll_ = StartEpollWatcher(&Run);
    return epoll_ >= 0;
  }

  static void* Run(void* argument) {
    const int epoll = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    epoll_event events[kOwnerWatchBatch];
    for (;;) {
      const int n = WaitForWatchedEvents(epoll, events, kOwnerWatchBatch);
      if (n < 0) return nullptr;
      OwnerWatch& self = Instance();
      std::lock_guard<std::mutex> guard(self.lock_);
      for (int i = 0; i < n; ++i) {
        // An entry dropped meanwhile took its descriptor with it.
        for (Entry& entry : self.entries_) {
          if (entry.serial != events[i].data.u64 || entry.pidfd < 0) continue;
          epoll_ctl(epoll, EPOLL_CTL_DEL, entry.pidfd, nullptr);
          close(entry.pidfd);
          entry.pidfd = -1;
          entry.ended = true;
          NotifyChangeWord(entry.word, true);
        }
      }
    }
  }

  static void ForkPrepare() { Instance().lock_.lock(); }
  static void ForkParent() { Instance().lock_.unlock(); }
  // The forked child has no watcher thread; it watches anew when it waits.
  static void ForkChild() {
    OwnerWatch& self = Instance();
    for (const Entry& entry : self.entries_) {
      if (entry.pidfd >= 0) close(entry.pidfd);
    }
    self.entries_.clear();
    if (self.epoll_ >= 0) close(self.epoll_);
    self.epoll_ = -1;
    self.lock_.unlock();
  }

  std::mutex lock_;
  std::vector<Entry> entries_;
  uint64_t lastSerial_ = 0;
  int epoll_ = -1;
};

// A named event. Owned by its handles and the waits on it. Thread-safe: any
// thread, in any process that has the name open.
class SharedEvent final : public EventObject {
 public:
  explicit SharedEvent(std::unique_ptr<SharedBlock> block)
      : EventObject(ObjectKind::kEvent, &block->Header()->changeWord, true),
        block_(std::move(block)),
        header_(block_->Header()),
        manualReset_(header_->eventManualReset != 0) {}

  AcquireResult TryAcquire(DWORD) override {
    if (Load(&header_->eventSignalled) == 0) return AcquireResult::kNotSignalled;
    if (manualReset_) return AcquireResult::kAcquired;
    uint32_t expected = 1;
    return __atomic_compare_exchange_n(&header_->eventSignalled, &expected, 0, false,
                                       __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
               ? AcquireResult::kAcquired
               : AcquireResult::kNotSignalled;
  }

  void Set() override {
    if (__atomic_exchange_n(&header_->eventSignalled, 1, __ATOMIC_SEQ_CST) != 1) NotifyChanged();
  }

  void Reset() override { Store(&header_->eventSignalled, 0); }

 private:
  const std::unique_ptr<SharedBlock> block_;
  SharedHeader* const header_;
  const bool manualReset_;  // read once: the block's copy may be written by anyone
};

// A named semaphore. Owned by its handles and the waits on it. Thread-safe.
class SharedSemaphore final : public SemaphoreObject {
 public:
  explicit SharedSemaphore(std::unique_ptr<SharedBlock> block)
      : SemaphoreObject(ObjectKind::kSemaphore, &block->Header()->changeWord, true),
        block_(std::move(block)),
        count_(&block_->Header()->semaphoreCount),
        maximum_(block_->Header()->semaphoreMaximum) {}

  AcquireResult TryAcquire(DWORD) override {
    LONG count = __atomic_load_n(count_, __ATOMIC_SEQ_CST);
    while (count > 0) {
      if (__atomic_compare_exchange_n(count_, &count, count - 1, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
        return AcquireResult::kAcquired;
      }
    }
    return AcquireResult::kNotSignalled;
  }

  DWORD Post(LONG releaseCount, LONG* previous) override {
    LONG count = __atomic_load_n(count_, __ATOMIC_SEQ_CST);
    do {
      // The count is shared memory: wide arithmetic, whatever it holds.
      if (static_cast<int64_t>(count) + releaseCount > maximum_) return ERROR_TOO_MANY_POSTS;
    } while (!__atomic_compare_exchange_n(count_, &count, count + releaseCount, false,
                                          __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    if (previous != nullptr) *previous = count;
    NotifyChanged();
    return ERROR_SUCCESS;
  }

 private:
  const std::unique_ptr<SharedBlock> block_;
  int32_t* const count_;
  const LONG maximum_;  // checked at open (> 0) and read once
};

// A named mutex: owner {pid, thread id} in one 64-bit word, recursion and
// the abandoned flag beside it. A thread of this process that ends owning it
// is abandoned through its thread record; an owner process that ends is
// found by the waiters (OwnerWatch). Owned by its handles, the waits on it
// and its owner's record. Thread-safe; the recursion is touched by the owner.
class SharedMutex final : public MutexObject {
 public:
  explicit SharedMutex(std::unique_ptr<SharedBlock> block)
      : MutexObject(ObjectKind::kMutex, &block->Header()->changeWord, true),
        block_(std::move(block)),
        header_(block_->Header()) {}

  ~SharedMutex() override { OwnerWatch::Instance().Forget(this); }

  AcquireResult TryAcquire(DWORD threadId) override {
    const uint64_t self = OwnerWord(SelfPid(), threadId);
    uint64_t owner = Load64(&header_->mutexOwner);
    for (;;) {
      if (owner == self) {
        Store(&header_->mutexRecursion, Load(&header_->mutexRecursion) + 1);
        return AcquireResult::kAcquired;
      }
      if (owner == 0) {
        if (!CompareExchange64(&header_->mutexOwner, owner, self)) continue;
        TookOwnership();
        return __atomic_exchange_n(&header_->mutexAbandoned, 0, __ATOMIC_SEQ_CST) != 0
                   ? AcquireResult::kAbandoned
                   : AcquireResult::kAcquired;
      }
      // A thread of this process: its thread record abandons it as it ends.
      if (OwnerPid(owner) == SelfPid()) return AcquireResult::kNotSignalled;
      uint64_t startTime = 0;
      block_->OpenerStartTime(OwnerPid(owner), startTime);
      if (!OwnerWatch::Instance().OwnerEnded(this, owner, startTime, &header_->changeWord)) {
        return AcquireResult::kNotSignalled;
      }
      if (!CompareExchange64(&header_->mutexOwner, owner, self)) continue;
      TookOwnership();
      Store(&header_->mutexAbandoned, 0);
      return AcquireResult::kAbandoned;
    }
  }

  DWORD ReleaseBy(DWORD threadId) override {
    if (Load64(&header_->mutexOwner) != OwnerWord(SelfPid(), threadId)) return ERROR_NOT_OWNER;
    const uint32_t recursion = Load(&header_->mutexRecursion);
    if (recursion > 1) {
      Store(&header_->mutexRecursion, recursion - 1);
      return ERROR_SUCCESS;
    }
    Store(&header_->mutexRecursion, 0);
    NoteMutexReleased(this);
    __atomic_store_n(&header_->mutexOwner, 0, __ATOMIC_SEQ_CST);
    NotifyChanged();
    return ERROR_SUCCESS;
  }

  void Abandon(DWORD threadId) override {
    if (Load64(&header_->mutexOwner) != OwnerWord(SelfPid(), threadId)) return;
    Store(&header_->mutexRecursion, 0);
    Store(&header_->mutexAbandoned, 1);
    __atomic_store_n(&header_->mutexOwner, 0, __ATOMIC_SEQ_CST);
    NotifyChanged();
  }

  // For a new block made owned by its creator.
  void Owned() { NoteMutexOwned(this); }

 private:
  void TookOwnership() {
    Store(&header_->mutexRecursion, 1);
    NoteMutexOwned(this);
  }

  const std::unique_ptr<SharedBlock> block_;
  SharedHeader* const header_;
};

template <typename Object>
HANDLE HandleFor(DWORD status, std::unique_ptr<SharedBlock> block, bool owned = false) {
  if (status != ERROR_SUCCESS && status != ERROR_ALREADY_EXISTS) {
    SetLastError(status);
    return nullptr;
  }
  auto* object = new (std::nothrow) Object(std::move(block));
  if (object == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Recorded before the handle exists, so that a failed insert still leaves
  // the mutex to be abandoned as the thread ends.
  if constexpr (std::is_same_v<Object, SharedMutex>) {
    if (owned) object->Owned();
  }
  HANDLE handle = InsertHandle(ObjectRef<KernelObject>::Adopt(object));
  if (handle != nullptr) SetLastError(status);
  return handle;
}

}  // namespace

HANDLE CreateNamedEvent(const std::string& name, bool manualReset, bool initialState) {
  std::unique_ptr<SharedBlock> block;
  const DWORD status =
      SharedBlock::Open(name, SharedKind::kEvent, true, sizeof(SharedHeader),
                        [&](SharedHeader& header) {
                          header.eventManualReset = manualReset ? 1 : 0;
                          header.eventSignalled = initialState ? 1 : 0;
                        },
                        block);
  return HandleFor<SharedEvent>(status, std::move(block));
}

HANDLE OpenNamedEvent(const std::string& name, DWORD) {
  std::unique_ptr<SharedBlock> block;
  const DWORD status = SharedBlock::Open(name, SharedKind::kEvent, false, 0, nullptr, block);
  return HandleFor<SharedEvent>(status, std::move(block));
}

HANDLE CreateNamedSemaphore(const std::string& name, LONG initialCount, LONG maximumCount) {
  std::unique_ptr<SharedBlock> block;
  const DWORD status =
      SharedBlock::Open(name, SharedKind::kSemaphore, true, sizeof(SharedHeader),
                        [&](SharedHeader& header) {
                          header.semaphoreCount = initialCount;
                          header.semaphoreMaximum = maximumCount;
                        },
                        block);
  return HandleFor<SharedSemaphore>(status, std::move(block));
}

HANDLE OpenNamedSemaphore(const std::string& name, DWORD) {
  std::unique_ptr<SharedBlock> block;
  const DWORD status = SharedBlock::Open(name, SharedKind::kSemaphore, false, 0, nullptr, block);
  return HandleFor<SharedSemaphore>(status, std::move(block));
}

HANDLE CreateNamedMutex(const std::string& name, bool initialOwner) {
  const DWORD threadId = GetCurrentThreadId();
  std::unique_ptr<SharedBlock> block;
  // Owned before the name is published, so no other process can take it
  // first. An existing mutex is opened as it is, owned or not.
  const DWORD status =
      SharedBlock::Open(name, SharedKind::kMutex, true, sizeof(SharedHeader),
                        [&](SharedHeader& header) {
                          if (!initialOwner) return;
                          header.mutexOwner = OwnerWord(SelfPid(), threadId);
                          header.mutexRecursion = 1;
                        },
                        block);
  return HandleFor<SharedMutex>(status, std::move(block),
                                status == ERROR_SUCCESS && initialOwner);
}

HANDLE OpenNamedMutex(const std::string& name, DWORD) {
  std::unique_ptr<SharedBlock> block;
  const DWORD status = SharedBlock::Open(name, SharedKind::kMutex, false, 0, nullptr, block);
  return HandleFor<SharedMutex>(status, std::move(block));
}

}  // namespace Win32Kernel
