/*
 * Opens a stream that lives across the boundary and, where the answer asks for it, wraps its
 * endpoint so that both sides stay in step. Read starts the input synchronizer and then collects
 * frames, each with its length in front, up to a frame of length zero. Write goes straight to the
 * endpoint and counts bytes; Flush waits until the output synchronizer has confirmed that count,
 * and Read flushes first when some are unconfirmed. The two counters are shared under one mutex,
 * which is not held during a transfer or a wait.
 */
#include "streams/synchronized_stream.h"

#include "boundary/error_block.h"
#include "boundary/reply_block.h"
#include "boundary/tagged_block_writer.h"
#include "boundary/transport_descriptor.h"
#include "bus/object_table.h"
#include "core/error.h"
#include "core/trace.h"
#include "interfaces/interface_cast.h"
#include "streams/local_stream_pair.h"

namespace Processor {

namespace {

// Builds the number from its highest byte down, so the bytes are read as little-endian on any host
// and need no alignment: 00 01 and six zeros give 256.
uint64_t LoadU64(const uint8_t* p) noexcept {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

constexpr uint32_t kReplyQueryStream = 44014;

}  // namespace

// --- SynchronizedStream ---------------------------------------------------------------

SynchronizedStream::SynchronizedStream(StreamAdapter* endpoint,
                                       Kestrum::InputStreamSynchronizer* input,
                                       Kestrum::OutputStreamSynchronizer* output) noexcept
    : endpoint_(this, endpoint), input_(this, input), output_(this, output) {}

// Lets go of both synchronizers before the endpoint, whatever order the members are declared in.
SynchronizedStream::~SynchronizedStream() {
  output_.Reset();
  input_.Reset();
  endpoint_.Reset();
}

// Offers reading or writing only while the endpoint is there and supports that direction. The
// flush face is offered in any case, and a question for the surrogate goes to the endpoint, so the
// wrapper has no bound face of its own.
InterfaceRef SynchronizedStream::GetInterface(uint32_t id) {
  const ResultRef<StreamAdapter> endpoint = endpoint_.Resolve();
  switch (id) {
    case kRootInterfaceId:
      return MakeInterfaceRef<RefObject>(static_cast<RefObject*>(this));
    case RawInputStream::kInterfaceId:
      if (!endpoint || !endpoint->Readable()) return {};
      return MakeInterfaceRef<RawInputStream>(static_cast<RawInputStream*>(this));
    case RawOutputStream::kInterfaceId:
      if (!endpoint || !endpoint->Writable()) return {};
      return MakeInterfaceRef<RawOutputStream>(static_cast<RawOutputStream*>(this));
    case StreamFlush::kInterfaceId:
      return MakeInterfaceRef<StreamFlush>(static_cast<StreamFlush*>(this));
    case kSurrogateId:
      return endpoint ? endpoint->GetInterface(id) : InterfaceRef();
    default:
      return {};
  }
}

MetaClass* SynchronizedStream::GetMetaClass() const { return MetaClassOf<StreamFlush>(); }

// Always throws. Dropping the input first makes a later Read fail at its first check instead of
// taking bytes from the middle of a broken frame as a header.
void SynchronizedStream::ControlFailure() {
  input_.Reset();
  ErrorRecordRef record =
      MakeErrorWithText(0, 0, kErrorControlStream, u"Erroneous control stream data received.");
  // Traced before the throw, which moves the record away.
  TraceMessage(4, record);
  throw Common::Error(std::move(record));
}

uint64_t SynchronizedStream::Read(void* buffer, uint64_t minCount, uint64_t maxCount) {
  const ResultRef<Kestrum::InputStreamSynchronizer> input = input_.Resolve();
  // Checked before the empty request below, so a stream that has failed raises its error even for
  // a read of zero bytes.
  if (!input) ControlFailure();
  if (maxCount == 0) return 0;
  bool unreported;
  {
    const std::lock_guard<std::mutex> lock(counters_);
    unreported = reported_ < written_;
  }
  // Called after the lock is released, because Flush takes the same mutex and a std::mutex can't
  // be locked twice by one thread.
  if (unreported) Flush();
  const ResultRef<StreamAdapter> endpoint = endpoint_.Resolve();
  if (!endpoint) ThrowNullReference();
  // Has to come before the first header is read: it passes on how much is wanted, and the frames
  // below are the answer.
  input->StartReading(minCount, maxCount);
  auto* out = static_cast<uint8_t*>(buffer);
  // Never exceeds maxCount, so the subtraction below can't wrap. With maxCount 10, frames of 4, 6
  // and 0 bytes return 10; a frame of 7 after the 4 is refused before any of it is read.
  uint64_t total = 0;
  for (;;) {
    uint8_t header[kSyncFrameHeaderSize];
    if (endpoint->Read(header, kSyncFrameHeaderSize, kSyncFrameHeaderSize) !=
        kSyncFrameHeaderSize) {
      ControlFailure();
    }
    const uint64_t length = LoadU64(header);
    // The empty frame is the one normal way out. The total is returned as it is, without a
    // comparison with minCount.
    if (length == 0) return total;
    // Compared as what is left: the peer's length must not wrap the sum.
    if (length > maxCount - total) ControlFailure();
    if (endpoint->Read(out + total, length, length) != length) ControlFailure();
    total += length;
  }
}

uint64_t SynchronizedStream::Write(const void* buffer, uint64_t minCount, uint64_t maxCount) {
  const ResultRef<StreamAdapter> endpoint = endpoint_.Resolve();
  if (!endpoint) ThrowNullReference();
  // Runs without the lock, so a slow write does not hold up the counters. What the endpoint took
  // is counted, not what was offered, and a write that throws adds nothing.
  const uint64_t count = endpoint->Write(buffer, minCount, maxCount);
  const std::lock_guard<std::mutex> lock(counters_);
  written_ += count;
  return count;
}

void SynchronizedStream::Flush() {
  const ResultRef<Kestrum::OutputStreamSynchronizer> output = output_.Resolve();
  // Without an output synchronizer nobody can confirm the bytes, so the call does nothing and the
  // reported count stays behind.
  if (!output) return;
  uint64_t written;
  {
    const std::lock_guard<std::mutex> lock(counters_);
    written = written_;
  }
  // Waits for the count copied above and without the lock, so other threads can go on writing;
  // their later bytes are left to the next Flush.
  output->WaitForWriteComplete(written);
  const std::lock_guard<std::mutex> lock(counters_);
  // Raised only. If flushes for 100 and 150 bytes overlap and the second finishes first, the first
  // must not set the count back to 100.
  if (reported_ < written) reported_ = written;
}

uint64_t SynchronizedStream::BytesWritten() const {
  const std::lock_guard<std::mutex> lock(counters_);
  return written_;
}

uint64_t SynchronizedStream::BytesReported() const {
  const std::lock_guard<std::mutex> lock(counters_);
  return reported_;
}

// --- Opening ----------------------------------------------------------------------------

ResultRef<RefObject> OpenRemoteStreamOnce(const KestrumHandlerTable* sender, KestrumObjectRef ref,
                                          uint32_t kind, ObjectTable* table, EntrySource source) {
  if (sender == nullptr || sender->queryStream == nullptr || table == nullptr) {
    ThrowNullReference();
  }
  TaggedBlockWriter request(KESTRUM_REQUEST_QUERY_STREAM);
  request.AddObjectRef(ref.id, ref.high);
  TransportDescriptor asked;
  asked.kind = kind | kTransportCurrentProtocol;
  AddTransportDescriptor(request, asked);
  ReplyBlock reply;
  sender->queryStream(reinterpret_cast<const KestrumTaggedBlock*>(request.Data()), reply.Slot());
  // No reply gives an empty result and no error, which OpenRemoteStream answers with its second
  // attempt.
  if (reply.Block() == nullptr) return {};
  // Comes before the code check, or an error sent by the other side would be reported as a
  // corrupted packet.
  ThrowIfErrorReply(reply.Block());
  if (reply.Block()->code != kReplyQueryStream) {
    ThrowError(kErrorCorruptedPacket, u"Corrupted packet has been received.");
  }
  TransportDescriptor answered;
  KestrumObjectRef streamRef{0, 0};
  // The reply's entry words are judged by the endpoint (live entries only
  // from this library's senders); the block itself is read as this
  // process's.
  const bool named = ReadTransportDescriptor(TaggedBlockReader(reply.Block()), answered,
                                             &streamRef, DescriptorSource::kThisProcess);
  InterfaceRef object;
  // A reference whose key bits are all zero names no object. The target then stays empty and the
  // endpoint is created without one.
  if (named && (streamRef.id & kObjectKeyMask) != 0) {
    object = table->Resolve({streamRef.id, streamRef.high});
  }
  if ((answered.kind & kTransportOldServer) != 0) {
    ThrowError(kErrorDeprecatedServerProtocol,
               u"Server side used deprecated Kestrum stream protocol.");
  }
  const ResultRef<RefObject> target = InterfaceRef::ToRefObject(object);
  const ResultRef<StreamEndpoint> endpoint = CreateStreamEndpoint(answered, target.get(), source);
  if (!endpoint) return {};
  // Without the adapter flag the endpoint itself is the stream, with no synchronizers and no
  // frames around the data.
  if ((answered.kind & kTransportAdapter) == 0) {
    return ResultRef<RefObject>(static_cast<RefObject*>(endpoint.get()));
  }
  ResultRef<Kestrum::InputStreamSynchronizer> input;
  ResultRef<Kestrum::OutputStreamSynchronizer> output;
  // Only the directions named in the answer get a synchronizer. In a wrapper without the input one
  // Read raises the control error; without the output one Flush returns at once.
  if ((answered.kind & kTransportInput) != 0) {
    input = TakeAnswer<Kestrum::InputStreamSynchronizer>(
        CastInterface<Kestrum::InputStreamSynchronizer>(target.get()));
  }
  if ((answered.kind & kTransportOutput) != 0) {
    output = TakeAnswer<Kestrum::OutputStreamSynchronizer>(
        CastInterface<Kestrum::OutputStreamSynchronizer>(target.get()));
  }
  auto* stream = new SynchronizedStream(endpoint.get(), input.get(), output.get());
  return ResultRef<RefObject>::Adopt(static_cast<RefObject*>(static_cast<RawInputStream*>(stream)));
}

void AttachFarEnd(RefObject* stream, ResultRef<FarEndSignal> signal) noexcept {
  StreamEndpoint* endpoint = dynamic_cast<StreamEndpoint*>(stream);
  // Declared out here so that the reference taken from the wrapper keeps the endpoint alive until
  // SetFarEnd has been called.
  ResultRef<StreamAdapter> inner;
  if (endpoint == nullptr) {
    if (auto* synchronized = dynamic_cast<SynchronizedStream*>(stream)) {
      inner = synchronized->Endpoint();
      endpoint = dynamic_cast<StreamEndpoint*>(inner.get());
    }
  }
  if (endpoint != nullptr) endpoint->SetFarEnd(std::move(signal));
}

// Tries a local stream first, then a bare endpoint, then the endpoint inside a wrapper. Null means
// that there is no handle to wait on, as for a stream of another type.
HANDLE StreamReaderGone(RawOutputStream* stream) noexcept {
  if (stream == nullptr) return nullptr;
  if (const HANDLE local = LocalStreamReaderGone(stream)) return local;
  if (auto* endpoint = dynamic_cast<StreamEndpoint*>(stream)) return endpoint->FarEndGone();
  if (auto* synchronized = dynamic_cast<SynchronizedStream*>(stream)) {
    const ResultRef<StreamAdapter> inner = synchronized->Endpoint();
    auto* endpoint = dynamic_cast<StreamEndpoint*>(inner.get());
    // The endpoint lives as long as the synchronised stream holds it.
    return endpoint != nullptr ? endpoint->FarEndGone() : nullptr;
  }
  return nullptr;
}

// Asks with the caller's kind first and, if that gives no stream, once more with kTransportAsAsked
// added. An empty result of the second attempt goes back to the caller as it is.
ResultRef<RefObject> OpenRemoteStream(const KestrumHandlerTable* sender, KestrumObjectRef ref,
                                      uint32_t kind, ObjectTable* table, EntrySource source) {
  const auto attempt = [&](uint32_t k) -> ResultRef<RefObject> {
    try {
      return OpenRemoteStreamOnce(sender, ref, k, table, source);
    } catch (const Common::Error& error) {
      const uint32_t code = error.Code();
      // These three codes count as no stream, so after the first attempt they lead to the second.
      // Any other error leaves at once, without another request.
      if (code >= 0x120020 && code <= 0x120022) return {};
      throw;
    }
  };
  ResultRef<RefObject> stream = attempt(kind);
  if (!stream) stream = attempt(kind | kTransportAsAsked);
  return stream;
}

}  // namespace Processor
