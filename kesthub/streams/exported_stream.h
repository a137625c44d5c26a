// Cross-module stream export: the serving side of a stream request (an
// object's raw streams wrapped into an exported stream that publishes two
// plain entry functions, with the synchronizer beside it when the requester
// asked for one) and the requesting side's endpoint, which calls those entry
// functions. The object protocol's QueryStream handler and the imported
// object entries' stream opening use it.
#pragma once

#include <cstdint>
#include <memory>

#include "boundary/tagged_block.h"
#include "boundary/transport_descriptor.h"
#include "bus/raw_stream.h"
#include "bus/stream_synchronizer.h"
#include "bus/thunk_pool.h"
#include "core/member_ref.h"
#include "interfaces/interface_ids.h"
#include "streams/far_end.h"
#include "streams/stream_adapter.h"

namespace Processor {

// The status of the error block an entry function hands back.
constexpr uint32_t kStreamEntryErrorStatus = 44013;  // 0xABED
constexpr uint32_t kErrorDeprecatedClientProtocol = 0x120028;
constexpr uint32_t kErrorDeprecatedServerProtocol = 0x120027;
// The requester speaks the current stream protocol.
constexpr uint32_t kTransportCurrentProtocol = 0x1000;
// Set only by servers of the older protocol.
constexpr uint32_t kTransportOldServer = 0x400;

// An entry function: Read (read entry) or Write (write entry) of the
// exported stream, cdecl, six argument words, the count in EDX:EAX. On a
// failure it answers 0 and stores a KestrumAlloc error block of status 44013
// in *error, which the caller frees; otherwise *error is not touched.
using StreamEntry = uint64_t (*)(void* buffer, uint64_t minCount, uint64_t maxCount,
                                 KestrumTaggedBlock** error);

// What keeps an exported stream alive on the requester's side; it has no
// operation anyone calls.
class StreamChannelFace : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kStreamChannelId;
};

// The exported stream: holds the object's input and output (either may be
// absent) and the two entry thunks bound to itself. Counted; the entries
// are valid while it lives. The entries run on the callers' threads and
// add no locking: the streams see those threads directly.
class ExportedStream final : public StreamChannelFace {
 public:
  ExportedStream(RawInputStream* input, RawOutputStream* output);
  ~ExportedStream() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  StreamEntry ReadEntry() const noexcept { return readEntry_; }
  StreamEntry WriteEntry() const noexcept { return writeEntry_; }

  // Whether `read` and `write` (either may be null, not both) are the
  // entries of one live exported stream of this library, and that stream
  // is what `target` answers as its stream channel, so that the target's
  // reference keeps the entries valid. Any thread.
  static bool AreLiveEntries(StreamEntry read, StreamEntry write, RefObject* target) noexcept;

 private:
  static uint64_t ReadTrampoline(void* owner, uintptr_t buffer, uintptr_t minLow,
                                 uintptr_t minHigh, uintptr_t maxLow, uintptr_t maxHigh,
                                 uintptr_t error) noexcept;
  static uint64_t WriteTrampoline(void* owner, uintptr_t buffer, uintptr_t minLow,
                                  uintptr_t minHigh, uintptr_t maxLow, uintptr_t maxHigh,
                                  uintptr_t error) noexcept;

  MemberRefPtr<RawInputStream> input_;
  MemberRefPtr<RawOutputStream> output_;
  // Freed first at the end, before the streams are let go.
  std::unique_ptr<ThunkPool> thunks_;
  StreamEntry readEntry_ = nullptr;
  StreamEntry writeEntry_ = nullptr;
};

// The exported stream over the streams (either may be null), its entries
// stored in the descriptor's read-entry (value1) and write-entry (value2)
// words for the directions it has. Counted.
ResultRef<ExportedStream> CreateStreamObject(RawInputStream* input, RawOutputStream* output,
                                             TransportDescriptor& descriptor);

// The exported stream with the synchronizer beside it: the synchronizer's
// control faces are the second object's, the bound view is refused, every
// other id is the first object's. Counted; holds both until its end.
class StreamSynchronizerPair final : public virtual Interface {
 public:
  StreamSynchronizerPair(RefObject* first, RefObject* second) noexcept;
  ~StreamSynchronizerPair() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

 private:
  MemberRefPtr<RefObject> first_;
  MemberRefPtr<RefObject> second_;
};

ResultRef<StreamSynchronizerPair> CreateStreamObjectHolder(RefObject* first, RefObject* second);

// The serving side of a stream request over `object` (see the descriptor's
// kind bits in transport_descriptor.h): null for transport kinds, for no
// direction, for "no stream" and for a missing direction; else the exported
// stream (or the pair with the synchronizer), the descriptor updated with
// the directions the object has, 0x2 and the entry words. Raises 0x120028
// for a synchronised request of the older protocol.
ResultRef<RefObject> OpenQueryStream(RefObject* object, TransportDescriptor& descriptor);

// Where the descriptor an endpoint is made from was answered: by another
// module of this process (its code addresses are taken as the module
// contract says), or through a sender of this library whose in-process
// streams it made itself (only live entries of its exported streams are
// taken).
enum class EntrySource : uint8_t { kOtherModule, kThisLibrary };

// The requester's stream over the entries: Read and Write call them and
// raise the error block they hand back. Answers the raw faces by the
// entries it has, every other id (but 0) by its target, the requester's
// reference to the exported object, which keeps the entries valid.
class StreamEndpoint final : public StreamAdapter {
 public:
  StreamEndpoint(StreamEntry read, StreamEntry write, RefObject* target) noexcept;

  uint64_t Read(void* buffer, uint64_t minCount, uint64_t maxCount) override;
  uint64_t Write(const void* buffer, uint64_t minCount, uint64_t maxCount) override;

  // The signal set when the process holding the far end is gone; set by
  // the opener before the endpoint is handed out, null for a stream of
  // this process.
  void SetFarEnd(ResultRef<FarEndSignal> signal) noexcept { farEnd_ = std::move(signal); }
  HANDLE FarEndGone() const noexcept { return farEnd_ ? farEnd_->Handle() : nullptr; }

 private:
  StreamEntry read_;
  StreamEntry write_;
  ResultRef<FarEndSignal> farEnd_;
};

// The endpoint for a reply's descriptor and stream object; null for a null
// object, for "no stream", for a descriptor without entries and, from this
// library's senders, for words that are no live entries of the object's
// exported stream (traced at level 4).
ResultRef<StreamEndpoint> CreateStreamEndpoint(const TransportDescriptor& descriptor,
                                               RefObject* object, EntrySource source);

}  // namespace Processor
