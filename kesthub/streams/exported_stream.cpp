/*
 * Makes a raw stream callable through plain code addresses, and turns such addresses back into a
 * stream. OpenQueryStream finds an object's stream faces, puts a synchronizer in front of them
 * when the descriptor asks for an adapter, and has an ExportedStream write its entry addresses
 * into the descriptor. CreateStreamEndpoint reads them back, and the endpoint calls them; failures
 * cross between the two as an error block, not as an exception. A set of live exported streams
 * under one mutex links both ends: each stream enters it when built and leaves it first thing when
 * destroyed.
 */
#include "streams/exported_stream.h"

#include <unordered_set>

#include "boundary/error_block.h"
#include "bus/object_registry.h"
#include "bus/request_adapters.h"
#include "core/error.h"
#include "core/trace.h"
#include "interfaces/interface_cast.h"
#include "siblings/memhost/memhost.h"

namespace Processor {

namespace {

constexpr uint32_t kOldProtocolTagA = 0xc60cb337;
constexpr uint32_t kOldProtocolTagB = 0x45ff90e4;
constexpr uint32_t kTransportKindsMask = kTransportHostPort | kTransportNamedMask;
constexpr uint32_t kErrorForeignEntries = 0x120029;

// The exported streams of this library that are alive, by their channel
// face: the endpoint takes code addresses from this library's senders only
// when they belong to one of them. Guarded by LiveMutex.
std::mutex& LiveMutex() {
  // Allocated once and never deleted, like the set below, so a stream destroyed during process
  // exit still finds both.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::unordered_set<const StreamChannelFace*>& LiveStreams() {
  static auto* live = new std::unordered_set<const StreamChannelFace*>;
  return *live;
}

// Rebuilds a 64-bit count from the two 32-bit words a trampoline receives: low 0x10 and high 1
// give 0x100000010. The high word is widened before the shift, since shifting a 32-bit value by 32
// is undefined.
uint64_t Join(uintptr_t low, uintptr_t high) noexcept {
  return static_cast<uint64_t>(static_cast<uint32_t>(low)) |
         (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32);
}

// The entries' C face: nothing may unwind into the caller's module, so
// every failure becomes the error block.
template <typename F>
uint64_t RunEntry(uintptr_t errorOut, F&& body) noexcept {
  auto** out = reinterpret_cast<KestrumTaggedBlock**>(errorOut);
  try {
    return body();
  } catch (const Common::Error& error) {
    ReportError(kStreamEntryErrorStatus, error.get(), out);
  } catch (...) {
    ErrorRecordRef record = CurrentForeignError();
    ReportError(kStreamEntryErrorStatus, record.get(), out);
  }
  // A failed call also returns 0, which can be an ordinary count too, so the caller has to look at
  // the error block before it uses the result.
  return 0;
}

}  // namespace

// --- ExportedStream ----------------------------------------------------------------

ExportedStream::ExportedStream(RawInputStream* input, RawOutputStream* output)
    : input_(this, input), output_(this, output), thunks_(new ThunkPool(this)) {
  // The thunk pool is bound to this object, which the trampoline gets back as `owner`; the caller
  // passes only the buffer, the counts and the error slot.
  if (input != nullptr) {
    readEntry_ = reinterpret_cast<StreamEntry>(RequireThunk(thunks_->Allocate6(&ReadTrampoline)));
  }
  if (output != nullptr) {
    writeEntry_ =
        reinterpret_cast<StreamEntry>(RequireThunk(thunks_->Allocate6(&WriteTrampoline)));
  }
  // Registered last: AreLiveEntries then finds only streams whose entries are set, and a thunk
  // failure above, after which no destructor runs, leaves no stale address in the set.
  const std::lock_guard<std::mutex> lock(LiveMutex());
  LiveStreams().insert(static_cast<const StreamChannelFace*>(this));
}

ExportedStream::~ExportedStream() {
  {
    // Taken out of the set before anything is torn down, so AreLiveEntries stops accepting the
    // entries while they still exist. The thunks go next, ahead of the streams that their
    // trampolines resolve.
    const std::lock_guard<std::mutex> lock(LiveMutex());
    LiveStreams().erase(static_cast<const StreamChannelFace*>(this));
  }
  thunks_.reset();
  output_.Reset();
  input_.Reset();
}

InterfaceRef ExportedStream::GetInterface(uint32_t id) {
  if (id == kRootInterfaceId) return MakeInterfaceRef<RefObject>(static_cast<RefObject*>(this));
  if (id == kStreamChannelId) {
    return MakeInterfaceRef<StreamChannelFace>(static_cast<StreamChannelFace*>(this));
  }
  return {};
}

MetaClass* ExportedStream::GetMetaClass() const { return MetaClassOf<StreamChannelFace>(); }

uint64_t ExportedStream::ReadTrampoline(void* owner, uintptr_t buffer, uintptr_t minLow,
                                        uintptr_t minHigh, uintptr_t maxLow, uintptr_t maxHigh,
                                        uintptr_t error) noexcept {
  return RunEntry(error, [&]() -> uint64_t {
    // The local reference holds the input until Read returns. A missing input raises inside
    // RunEntry, and so reaches the caller as an error block.
    const ResultRef<RawInputStream> input = static_cast<ExportedStream*>(owner)->input_.Resolve();
    if (!input) ThrowNullReference();
    return input->Read(reinterpret_cast<void*>(buffer), Join(minLow, minHigh),
                       Join(maxLow, maxHigh));
  });
}

uint64_t ExportedStream::WriteTrampoline(void* owner, uintptr_t buffer, uintptr_t minLow,
                                         uintptr_t minHigh, uintptr_t maxLow, uintptr_t maxHigh,
                                         uintptr_t error) noexcept {
  return RunEntry(error, [&]() -> uint64_t {
    const ResultRef<RawOutputStream> output =
        static_cast<ExportedStream*>(owner)->output_.Resolve();
    if (!output) ThrowNullReference();
    return output->Write(reinterpret_cast<const void*>(buffer), Join(minLow, minHigh),
                         Join(maxLow, maxHigh));
  });
}

bool ExportedStream::AreLiveEntries(StreamEntry read, StreamEntry write,
                                    RefObject* target) noexcept {
  if (target == nullptr || (read == nullptr && write == nullptr)) return false;
  try {
    // The target's answer holds the stream it names; whether that is one
    // of ours is asked only then, so no other lock is taken under ours.
    const InterfaceRef answer = target->GetInterface(kStreamChannelId);
    // Another implementation may answer the same id with a face of its own; the metaclass is
    // compared first, so the pointer is cast only when it is this library's type.
    if (answer.Empty() || answer.Meta() != MetaClassOf<StreamChannelFace>()) return false;
    const auto* face = static_cast<const StreamChannelFace*>(answer.Object());
    const std::lock_guard<std::mutex> lock(LiveMutex());
    // The lookup compares addresses and does not dereference the face. Only ExportedStream objects
    // enter the set, which is what makes the downcast below valid.
    if (LiveStreams().count(face) == 0) return false;
    const auto* stream = static_cast<const ExportedStream*>(face);
    // Each entry given must belong to this very stream, and a null one is not compared: its read
    // entry with a null write passes, its read entry with another stream's write entry does not.
    return (read == nullptr || read == stream->readEntry_) &&
           (write == nullptr || write == stream->writeEntry_);
  } catch (...) {
    // Asking the target may throw; a target that cannot answer counts as not live.
    return false;
  }
}

ResultRef<ExportedStream> CreateStreamObject(RawInputStream* input, RawOutputStream* output,
                                             TransportDescriptor& descriptor) {
  ResultRef<ExportedStream> stream = ResultRef<ExportedStream>::Adopt(new ExportedStream(input, output));
  // value1 carries the read entry and value2 the write entry, the same slots CreateStreamEndpoint
  // reads. Both addresses work only while the returned stream lives, because its destructor drops
  // the thunks.
  if (input != nullptr) descriptor.value1 = reinterpret_cast<uintptr_t>(stream->ReadEntry());
  if (output != nullptr) descriptor.value2 = reinterpret_cast<uintptr_t>(stream->WriteEntry());
  return stream;
}

// --- StreamSynchronizerPair ------------------------------------------------------------

StreamSynchronizerPair::StreamSynchronizerPair(RefObject* first, RefObject* second) noexcept
    : first_(this, first), second_(this, second) {}

StreamSynchronizerPair::~StreamSynchronizerPair() {
  second_.Reset();
  first_.Reset();
}

InterfaceRef StreamSynchronizerPair::GetInterface(uint32_t id) {
  switch (id) {
    case kRootInterfaceId: return MakeInterfaceRef<RefObject>(static_cast<RefObject*>(this));
    // The synchronizer faces come from the second object, which OpenQueryStream sets to the
    // binder; the exported stream itself does not answer these ids.
    case Kestrum::InputStreamSynchronizer::kInterfaceId:
    case Kestrum::OutputStreamSynchronizer::kInterfaceId: {
      const ResultRef<RefObject> second = second_.Resolve();
      if (!second) ThrowNullReference();
      return second->GetInterface(id);
    }
    // Answered here and not forwarded, so the pair does not report a surrogate on behalf of its
    // first object.
    case kSurrogateId: return {};
    // The stream channel id takes this path to the exported stream, so AreLiveEntries can accept a
    // pair as its target.
    default: {
      const ResultRef<RefObject> first = first_.Resolve();
      if (!first) ThrowNullReference();
      return first->GetInterface(id);
    }
  }
}

MetaClass* StreamSynchronizerPair::GetMetaClass() const { return MetaClassOf<StreamErrorSource>(); }

ResultRef<StreamSynchronizerPair> CreateStreamObjectHolder(RefObject* first, RefObject* second) {
  return ResultRef<StreamSynchronizerPair>::Adopt(new StreamSynchronizerPair(first, second));
}

// --- OpenQueryStream -------------------------------------------------------------------

ResultRef<RefObject> OpenQueryStream(RefObject* object, TransportDescriptor& descriptor) {
  // Worked on as a copy: the descriptor keeps its kind when one of the checks below returns empty.
  uint32_t kind = descriptor.kind;
  if (object == nullptr) return {};
  if ((kind & kTransportKindsMask) != 0) return {};
  if ((kind & (kTransportInput | kTransportOutput)) == 0 || (kind & kTransportNone) != 0) return {};
  ResultRef<RawInputStream> input = QueryObject<RawInputStream>(object);
  if ((kind & kTransportInput) != 0 && !input) return {};
  ResultRef<RawOutputStream> output = QueryObject<RawOutputStream>(object);
  if ((kind & kTransportOutput) != 0 && !output) return {};
  // The kind widens to what the object offers: a request for input alone on an object with both
  // faces sets both bits and exports both entries.
  if (input) kind |= kTransportInput;
  if (output) kind |= kTransportOutput;
  descriptor.kind = kind;

  ResultRef<StreamSynchronizer> binder;
  if ((kind & kTransportAdapter) != 0) {
    // An adapter request without the current-protocol bit raises an error, unlike the mismatches
    // above, which give an empty result.
    if ((kind & kTransportCurrentProtocol) == 0) {
      throw Common::Error(MakeModuleError(kOldProtocolTagA, kOldProtocolTagB,
                                          kErrorDeprecatedClientProtocol,
                                          u"Client side used deprecated Kestrum stream protocol.",
                                          nullptr, ""));
    }
    binder = CreateStreamSynchronizer(input.get(), output.get());
    // From here on the exported stream reads and writes through the binder.
    if (input) input = ResultRef<RawInputStream>(static_cast<RawInputStream*>(binder.get()));
    if (output) output = ResultRef<RawOutputStream>(static_cast<RawOutputStream*>(binder.get()));
  }
  // Marks value1 and value2 as code addresses of this process; CreateStreamEndpoint opens nothing
  // without this bit.
  descriptor.kind |= kTransportInProcess;
  const ResultRef<ExportedStream> stream =
      CreateStreamObject(input.get(), output.get(), descriptor);
  if (!stream) return {};
  if (binder) {
    // The caller gets one object for both parts: the stream that owns the entries, and the binder
    // for synchronizer queries.
    const ResultRef<StreamSynchronizerPair> pair =
        CreateStreamObjectHolder(static_cast<StreamChannelFace*>(stream.get()),
                                 static_cast<RawInputStream*>(binder.get()));
    return ResultRef<RefObject>(static_cast<RefObject*>(pair.get()));
  }
  return ResultRef<RefObject>(static_cast<RefObject*>(stream.get()));
}

// --- StreamEndpoint --------------------------------------------------------------------

StreamEndpoint::StreamEndpoint(StreamEntry read, StreamEntry write, RefObject* target) noexcept
    : StreamAdapter(read != nullptr, write != nullptr, target), read_(read), write_(write) {}

namespace {
uint64_t CallEntry(StreamEntry entry, void* buffer, uint64_t minCount, uint64_t maxCount) {
  if (entry == nullptr) ThrowNullReference();
  KestrumTaggedBlock* error = nullptr;
  // On a 32-bit stack each 64-bit count fills two words, so these four arguments are the six words
  // a trampoline takes: buffer, two for each count, and the error slot.
  const uint64_t count = entry(buffer, minCount, maxCount, &error);
  if (error != nullptr) {
    // The block is ours to free whatever it carries.
    struct Freer {
      KestrumTaggedBlock* block;
      ~Freer() { KestrumFree(block); }
    } freer{error};
    // Raises the error the block describes. A block that describes none still fails the call, as a
    // corrupted packet, so the count is returned only when no block came back. The freer runs
    // while either exception unwinds.
    ThrowIfErrorReply(error);
    ThrowError(kErrorCorruptedPacket, u"Corrupted packet has been received.");
  }
  return count;
}
}  // namespace

uint64_t StreamEndpoint::Read(void* buffer, uint64_t minCount, uint64_t maxCount) {
  return CallEntry(read_, buffer, minCount, maxCount);
}

uint64_t StreamEndpoint::Write(const void* buffer, uint64_t minCount, uint64_t maxCount) {
  // Both directions share one entry type with a plain pointer; WriteTrampoline restores the const
  // before the bytes reach the output.
  return CallEntry(write_, const_cast<void*>(buffer), minCount, maxCount);
}

ResultRef<StreamEndpoint> CreateStreamEndpoint(const TransportDescriptor& descriptor,
                                               RefObject* object, EntrySource source) {
  if (object == nullptr) return {};
  if ((descriptor.kind & kTransportNone) != 0 || (descriptor.kind & kTransportInProcess) == 0) {
    return {};
  }
  auto* read = reinterpret_cast<StreamEntry>(static_cast<uintptr_t>(descriptor.value1));
  auto* write = reinterpret_cast<StreamEntry>(static_cast<uintptr_t>(descriptor.value2));
  if (read == nullptr && write == nullptr) return {};
  // Checked before an endpoint exists, because the endpoint calls the addresses as they are. The
  // live set knows only this library's streams, so the check applies to that source alone.
  if (source == EntrySource::kThisLibrary && !ExportedStream::AreLiveEntries(read, write, object)) {
    // Traced and not raised: the caller sees the same empty result as for a descriptor that names
    // no in-process stream.
    TraceMessage(4, MakeErrorWithText(0, 0, kErrorForeignEntries,
                                      u"A stream reply named no live stream entry; no stream "
                                      u"was opened."));
    return {};
  }
  return ResultRef<StreamEndpoint>::Adopt(new StreamEndpoint(read, write, object));
}

}  // namespace Processor
