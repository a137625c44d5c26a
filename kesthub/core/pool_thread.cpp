/*
 * Wraps a thread-pool handle as a thread object. Each query passes a size variable to the pool
 * along with the handle, then hands it to ThrowIfError, which fetches that many bytes, rebuilds
 * the error record and throws it. A size of zero lets the query return its plain result.
 */
#include "core/pool_thread.h"

#include <vector>

#include "core/error.h"
#include "core/error_record.h"
#include "siblings/taskrun/taskrun.h"
#include "win32/sync.h"

namespace Processor {

PoolThread* PoolThread::Create(ThreadEntry entry, void* argument, uint32_t flags) {
  const uint32_t handle = ThreadPoolCreateThread(entry, argument, flags);
  if (handle == 0) throw Common::Error(0x4fb1b094d6dfbf88ull, 7);
  return new PoolThread(handle);
}

PoolThread::~PoolThread() { ThreadPoolCloseThread(handle_); }

// Returns normally when the bytes cannot be read or do not decode to a record; the caller then
// still gets the pool's own answer.
void PoolThread::ThrowIfError(uint32_t errorSize) const {
  if (errorSize == 0) return;
  // The pool bounds what it keeps; a size beyond that is not from it.
  if (errorSize > TASKRUN_MAX_ERROR_SIZE) return;
  std::vector<uint8_t> bytes(errorSize);
  if (!ThreadPoolReadError(handle_, bytes.data(), errorSize)) return;
  ErrorRecordRef record = ErrorRecord::Deserialize(bytes.data(), bytes.size());
  if (record) throw Common::Error(std::move(record));
}

bool PoolThread::Wait(DWORD milliseconds) {
  uint32_t size = 0;
  const bool ended = ThreadPoolWaitForThreadExit(handle_, milliseconds, &size) != 0;
  // Checked before returning, so a run's error takes precedence over the wait result.
  ThrowIfError(size);
  return ended;
}

DWORD PoolThread::Wait() {
  uint32_t size = 0;
  const bool ended = ThreadPoolInfiniteWaitForThreadExit(handle_, &size) != 0;
  ThrowIfError(size);
  // Translates the pool's yes or no into the codes of a Win32 wait.
  return ended ? WAIT_OBJECT_0 : WAIT_FAILED;
}

DWORD PoolThread::ThreadId() const {
  uint32_t size = 0;
  const DWORD id = ThreadPoolGetThreadId(handle_, &size);
  ThrowIfError(size);
  return id;
}

int PoolThread::GetPriority() const {
  uint32_t size = 0;
  const int level = ThreadPoolGetPriority(handle_, &size);
  ThrowIfError(size);
  return level;
}

DWORD PoolThread::ExitCode() const {
  uint32_t size = 0;
  const DWORD code = ThreadPoolGetExitCode(handle_, &size);
  ThrowIfError(size);
  return code;
}

}  // namespace Processor
