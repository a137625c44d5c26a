// The shared-memory stream transport (descriptor kind 4): the endpoint side
// pumps its source into one ring and a second ring into its sink; the stream
// side, in another process, opens the same section by name and reads and
// writes the rings itself. Called by the object bus.
#pragma once

#include "boundary/transport_descriptor.h"
#include "network/shared_memory_ring.h"
#include "network/stream_channel.h"
#include "streams/stream_adapter.h"

namespace Processor::Network {

// The endpoint side: holds the rings its pumps feed and drain. Counted; the
// object bus holds it through StreamChannel. Immutable; any thread.
class SharedMemoryEndpoint final : public StreamChannel {
 public:
  SharedMemoryEndpoint(ResultRef<RingReader> reader, ResultRef<RingWriter> writer) noexcept;
  ~SharedMemoryEndpoint() override;
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

 private:
  const ResultRef<RingReader> reader_;  // the sink's ring
  const ResultRef<RingWriter> writer_;  // the source's ring
};

// The stream side: reads the source's ring and writes the sink's. Counted;
// owned by whoever opened it. Read and Write each serialise their callers.
class SharedMemoryStream final : public StreamAdapter {
 public:
  SharedMemoryStream(ResultRef<RingReader> reader, ResultRef<RingWriter> writer,
                     RefObject* target) noexcept;
  ~SharedMemoryStream() override;
  uint64_t Read(void* buffer, uint64_t minCount, uint64_t maxCount) override;
  uint64_t Write(const void* buffer, uint64_t minCount, uint64_t maxCount) override;

 private:
  const ResultRef<RingReader> reader_;
  const ResultRef<RingWriter> writer_;
};

// The region name prefix; a GUID text follows.
constexpr char kSharedMemoryNamePrefix[] = "Tolvend.";

// Makes the section (one 4096-byte ring per stream given, the source's
// first), starts a pump thread per ring and rewrites the descriptor to
// {kind, name, 4096 x rings, source ring size and offset, sink ring size
// and offset}. Null when neither stream is given or a ring cannot be made;
// the named-object errors pass through.
ResultRef<StreamChannel> CreateLocalEndpoint(RawInputStream* source, RawOutputStream* sink,
                                             TransportDescriptor& descriptor);

// Opens the section a descriptor names and the rings it lists; null when
// there is no such section, it is already open in this process, or the
// descriptor's sizes and offsets are not exactly those the endpoint side
// makes for a section of that real size. Runs no thread.
ResultRef<StreamAdapter> OpenLocalEndpoint(const TransportDescriptor& descriptor,
                                           RefObject* target);

}  // namespace Processor::Network
