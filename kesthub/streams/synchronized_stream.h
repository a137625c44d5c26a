// The requesting side of the streams of an object held elsewhere: opening a
// stream with a QueryStream request through the object's sender, and the
// synchronised stream, which paces the remote reads with the remote
// object's synchronizers and reads their length-prefixed frames. The
// imported object entries open their streams here.
#pragma once

#include <cstdint>
#include <mutex>

#include "bus/raw_stream.h"
#include "bus/stream_synchronizer.h"
#include "core/member_ref.h"
#include "kesthub/handler_table.h"
#include "streams/exported_stream.h"

namespace Processor {

class ObjectTable;

constexpr uint32_t kErrorControlStream = 0x120029;

// What a stream with written bytes not yet reported offers: Flush reports
// them to the remote side and waits until they have been written there.
class StreamFlush : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xb728c426;
  virtual void Flush() = 0;
};

// Over the plain stream of the reply (the endpoint) and the proxies of the
// remote synchronizers (either may be absent). Counted. One reader and one
// writer at a time; the byte counters are guarded by one lock of the
// stream's own, so the writer's count and the reader's flush agree.
class SynchronizedStream final : public virtual RawInputStream,
                                 public virtual RawOutputStream,
                                 public virtual StreamFlush {
 public:
  SynchronizedStream(StreamAdapter* endpoint, Kestrum::InputStreamSynchronizer* input,
                     Kestrum::OutputStreamSynchronizer* output) noexcept;
  ~SynchronizedStream() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  // Opens a window of [minCount, maxCount] on the remote side and reads its
  // frames into the buffer; any frame that does not fit the contract ends
  // the input for good with 0x120029.
  uint64_t Read(void* buffer, uint64_t minCount, uint64_t maxCount) override;
  uint64_t Write(const void* buffer, uint64_t minCount, uint64_t maxCount) override;
  void Flush() override;

  // The endpoint the frames travel through.
  ResultRef<StreamAdapter> Endpoint() const { return endpoint_.Resolve(); }

  uint64_t BytesWritten() const;
  uint64_t BytesReported() const;

 private:
  [[noreturn]] void ControlFailure();

  MemberRefPtr<StreamAdapter> endpoint_;
  MemberRefPtr<Kestrum::InputStreamSynchronizer> input_;
  MemberRefPtr<Kestrum::OutputStreamSynchronizer> output_;
  mutable std::mutex counters_;
  uint64_t written_ = 0;
  uint64_t reported_ = 0;
};

// One QueryStream through `sender` for the object `ref` with `kind` (0x1000
// is added): the endpoint of the reply, wrapped into a SynchronizedStream
// when the reply is synchronised; null when the reply opens nothing.
// Raises 0x120027 for a server of the older protocol and the reply's error.
// `table` resolves the reply's stream object; `source` says whose code
// addresses the reply may carry.
ResultRef<RefObject> OpenRemoteStreamOnce(const KestrumHandlerTable* sender, KestrumObjectRef ref,
                                          uint32_t kind, ObjectTable* table, EntrySource source);

// Gives a stream the opening made (an endpoint, or a synchronised stream
// over one) the far-end signal of the entry it was opened through. Before
// the stream is handed out.
void AttachFarEnd(RefObject* stream, ResultRef<FarEndSignal> signal) noexcept;

// Opening as the imported entries do it: errors 0x120020 to 0x120022 are
// taken as "nothing opened", and nothing opened is asked once more with
// 0x40 added.
ResultRef<RefObject> OpenRemoteStream(const KestrumHandlerTable* sender, KestrumObjectRef ref,
                                      uint32_t kind, ObjectTable* table, EntrySource source);

}  // namespace Processor
