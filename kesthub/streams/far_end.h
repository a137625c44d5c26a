// Streams whose far end lives in another process: the signal that tells a
// writer its reader is gone because that process's connection ended. The
// imported object entries keep one each; the peer handler's disconnect
// sets the signals of every entry of that peer (the start-up step
// "default object table" installs the notifier).
#pragma once

#include "bus/raw_stream.h"
#include "core/ref_object.h"
#include "kesthub/handler_table.h"
#include "platform/sync_handle.h"

namespace Processor {

// Set once, for good. Counted: the entry and the streams opened through it
// share it, and a stream may outlive its entry (a call's argument is often
// resolved to its stream and the entry let go), so each signal stands in
// the imports' registry by its table itself, from its making (under the
// registry's lock) to its end. Any thread.
class FarEndSignal final : public virtual RefObject {
 public:
  explicit FarEndSignal(const KestrumHandlerTable* handles) noexcept : handles_(handles) {}
  ~FarEndSignal() override;
  FarEndSignal(const FarEndSignal&) = delete;
  FarEndSignal& operator=(const FarEndSignal&) = delete;

  HANDLE Handle() const noexcept { return event_.Handle(); }
  void Set() noexcept { event_.Set(); }
  bool IsSet() const noexcept { return event_.WaitFor(0); }
  const KestrumHandlerTable* Handles() const noexcept { return handles_; }

 private:
  const KestrumHandlerTable* const handles_;
  Event event_{true, false};
};

// The handle a writer waits on to learn that its stream's reader is gone:
// the in-process pair's reader end released, or the process holding the
// reader of a stream opened to an object there disconnected. Null when the
// stream cannot tell. The handle lives while the stream does. Any thread.
HANDLE StreamReaderGone(RawOutputStream* stream) noexcept;

// The signal of an object held in another process (its imported entry):
// set once that process's connection is gone. Null for any other object.
// The handle lives while the object does. Any thread.
HANDLE ImportFarEndGone(RefObject* object);

// Marks every imported entry that answers through `handles` (the table of
// a peer handler whose connection ended): such an entry opens no stream any
// more (0x120016), and the signals of the streams opened through it are
// set, also of those whose entry has gone already. Any thread; takes only
// the entries' registry lock.
void MarkImportsGone(const KestrumHandlerTable* handles) noexcept;

}  // namespace Processor
