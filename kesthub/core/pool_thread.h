// PoolThread: a thread object over a run of the thread-pool library
// (libtaskrun), for workers that should not cost a thread of their own, such
// as the background stream pump.
#pragma once

#include <cstdint>

#include "core/thread_object.h"

namespace Processor {

// One run on a pool thread, from Create until destruction, which closes the
// run's handle (the run itself goes on). Owned by whoever created it; any
// thread may call. Every operation that learns the run ended with error
// bytes throws that error record as Common::Error.
class PoolThread final : public ThreadObject {
 public:
  // Throws Common::Error (code 7) when the pool could not take the run.
  static PoolThread* Create(ThreadEntry entry, void* argument, uint32_t flags);
  ~PoolThread() override;
  PoolThread(const PoolThread&) = delete;
  PoolThread& operator=(const PoolThread&) = delete;

  bool Wait(DWORD milliseconds) override;
  DWORD Wait() override;
  // Pool runs cannot be stopped from outside.
  bool Terminate() override { return false; }
  DWORD ThreadId() const override;
  // Pool threads keep the pool's priority.
  void SetPriority(int) override {}
  int GetPriority() const override;
  DWORD ExitCode() const override;

 private:
  explicit PoolThread(uint32_t handle) noexcept : handle_(handle) {}
  // Throws the run's error when errorSize says it has one.
  void ThrowIfError(uint32_t errorSize) const;

  uint32_t handle_;
};

}  // namespace Processor
