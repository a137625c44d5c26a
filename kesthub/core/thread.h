// Thread: a thread of the library's own, started through the process-wide
// begin-thread function, that carries its creator's impersonation token
// into the new thread. Linux threads have no tokens, so today the token is
// never there; the calls stay for a security layer that supplies tokens.
#pragma once

#include "core/thread_object.h"

namespace Processor {

// A started thread running entry(argument). Whether it started is known
// right after construction (Started; a null entry never starts); a thread
// that did not start has exit code 0xffffffff and every wait on it returns
// at once. Owned by its creator; the start block it shares with the running
// thread lives until both let go. Any thread may call.
class Thread final : public ThreadObject {
 public:
  Thread(ThreadEntry entry, void* argument) noexcept;
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool Started() const noexcept;

  bool Wait(DWORD milliseconds) override;
  DWORD Wait() override;
  bool Terminate() override;
  DWORD ThreadId() const override;
  void SetPriority(int level) override;
  int GetPriority() const override;
  DWORD ExitCode() const override;

  struct StartBlock;

 private:
  StartBlock* block_;
};

}  // namespace Processor
