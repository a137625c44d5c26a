#include "core/thread.h"

#include <new>

#include "core/begin_thread.h"
#include "core/valgrind_annotations.h"
#include "win32/error.h"
#include "win32/security.h"
#include "win32/sync.h"
#include "win32/system.h"
#include "win32/thread.h"

namespace Processor {

// Shared by the Thread object and the running thread; the last of the two
// to let go closes the token and the handle and frees it.
struct Thread::StartBlock {
  ThreadEntry entry;
  void* argument;
  HANDLE handle;   // INVALID_HANDLE_VALUE until started
  HANDLE token;    // the creator's impersonation token, or null
  unsigned threadId;
  LONG shares;     // 2 at creation: the object and the thread
  DWORD exitValue; // 0xffffffff until the entry returns
};

namespace {

constexpr DWORD kNoExitValue = 0xffffffffu;
constexpr DWORD kTokenAccess = TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY;

bool IsRunningHandle(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

void ReleaseShare(Thread::StartBlock* block) {
  // The other share's writes (the handle, the exit value) come before the
  // last one's clean-up; the thread check does not see the decrement order them.
  KESTHUB_HAPPENS_BEFORE(&block->shares);
  if (InterlockedDecrement(&block->shares) != 0) return;
  KESTHUB_HAPPENS_AFTER(&block->shares);
  if (block->token != nullptr) CloseHandle(block->token);
  if (IsRunningHandle(block->handle)) CloseHandle(block->handle);
  delete block;
}

unsigned StartRoutine(void* raw) {
  auto* block = static_cast<Thread::StartBlock*>(raw);
  const bool impersonate = block->token != nullptr;
  if (!impersonate || ImpersonateLoggedOnUser(block->token)) {
    // Nothing may leave a thread's entry by exception.
    try {
      __atomic_store_n(&block->exitValue, block->entry(block->argument), __ATOMIC_RELEASE);
    } catch (...) {
    }
    if (impersonate) RevertToSelf();
  }
  const DWORD exitValue = __atomic_load_n(&block->exitValue, __ATOMIC_ACQUIRE);
  ReleaseShare(block);
  return exitValue;
}

// Whether this system has thread tokens at all (the NT family).
bool HasThreadTokens() { return (GetVersion() & 0x80000000u) == 0; }

}  // namespace

Thread::Thread(ThreadEntry entry, void* argument) noexcept
    : block_(new (std::nothrow) StartBlock{entry, argument, INVALID_HANDLE_VALUE, nullptr, 0, 2,
                                           kNoExitValue}) {
  if (block_ == nullptr) return;
  StartBlock* block = block_;
  if (entry == nullptr) {
    ReleaseShare(block);  // nothing to run: the thread's share goes unused
    return;
  }
  HANDLE token = nullptr;
  if (HasThreadTokens() &&
      !OpenThreadToken(GetCurrentThread(), kTokenAccess, TRUE, &token)) {
    token = nullptr;
    if (GetLastError() != ERROR_NO_TOKEN) {
      ReleaseShare(block);  // the thread's share: it never runs
      return;
    }
  }
  if (token != nullptr && !RevertToSelf()) {
    CloseHandle(token);
    ReleaseShare(block);
    return;
  }
  // The token now belongs to the block, which outlives both uses of it.
  block->token = token;
  const KestrumBeginThreadFunction begin = BeginThreadFunction();
  const uintptr_t started =
      begin == nullptr ? 0 : begin(nullptr, 0, &StartRoutine, block, 0, &block->threadId);
  HANDLE handle = reinterpret_cast<HANDLE>(started);
  // The creator gets its identity back whether or not the thread started.
  if (token != nullptr) ImpersonateLoggedOnUser(token);
  if (!IsRunningHandle(handle)) {
    ReleaseShare(block);
    return;
  }
  __atomic_store_n(&block->handle, handle, __ATOMIC_RELEASE);
}

Thread::~Thread() {
  if (block_ != nullptr) ReleaseShare(block_);
}

bool Thread::Started() const noexcept {
  return block_ != nullptr && IsRunningHandle(__atomic_load_n(&block_->handle, __ATOMIC_ACQUIRE));
}

bool Thread::Wait(DWORD milliseconds) {
  if (!Started()) return true;  // nothing runs, nothing to wait for
  return WaitForSingleObject(block_->handle, milliseconds) != WAIT_TIMEOUT;
}

DWORD Thread::Wait() {
  if (!Started()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return WaitForSingleObject(block_->handle, INFINITE);
}

bool Thread::Terminate() {
  if (!Started() || !TerminateThread(block_->handle, kNoExitValue)) return false;
  // The thread is gone without releasing its share.
  __atomic_store_n(&block_->shares, 1, __ATOMIC_RELEASE);
  return true;
}

DWORD Thread::ThreadId() const { return Started() ? block_->threadId : 0; }

void Thread::SetPriority(int level) {
  if (!Started()) return;
  int priority = THREAD_PRIORITY_NORMAL;
  if (level == kThreadLevelIdle) priority = THREAD_PRIORITY_IDLE;
  if (level == kThreadLevelAboveNormal) priority = THREAD_PRIORITY_ABOVE_NORMAL;
  SetThreadPriority(block_->handle, priority);
}

int Thread::GetPriority() const {
  if (!Started()) return kThreadLevelNormal;
  const int priority = GetThreadPriority(block_->handle);
  if (priority < -14) return kThreadLevelIdle;
  if (priority <= 0) return kThreadLevelNormal;
  return kThreadLevelAboveNormal;
}

DWORD Thread::ExitCode() const {
  return block_ == nullptr ? kNoExitValue : __atomic_load_n(&block_->exitValue, __ATOMIC_ACQUIRE);
}

}  // namespace Processor
