#include "network/shared_memory_endpoint.h"
#include "network/traffic_counters.h"

#include <string>

#include "core/error.h"
#include "core/format_text.h"
#include "core/processor_string.h"
#include "core/thread.h"
#include "interfaces/interface_cast.h"

namespace Processor::Network {

namespace {

// One pump: the ring end and the endpoint's stream it moves bytes between.
// Owned by its thread.
struct SourcePump {
  ResultRef<RingWriter> ring;
  ResultRef<RawInputStream> source;
};

struct SinkPump {
  ResultRef<RingReader> ring;
  ResultRef<RawOutputStream> sink;
};

// Reads straight into the ring and commits what came: no byte is copied
// twice. An error of either side ends the pump; the ring's close tells the
// stream side.
uint32_t RunSourcePump(void* argument) noexcept {
  auto* pump = static_cast<SourcePump*>(argument);
  try {
    for (;;) {
      uint8_t* place = nullptr;
      uint64_t room = 0;
      if (!pump->ring->GetWriteBuffer(&place, &room)) break;
      const uint64_t n = pump->source->Read(place, 1, room);
      if (n == 0 || n > room) break;
      pump->ring->Write(nullptr, n, n);
      CountStreamBytes(n);
    }
  } catch (...) {
  }
  pump->ring->Close();
  delete pump;
  return 0;
}

uint32_t RunSinkPump(void* argument) noexcept {
  auto* pump = static_cast<SinkPump*>(argument);
  try {
    for (;;) {
      const uint8_t* bytes = nullptr;
      uint64_t length = 0;
      if (!pump->ring->Peek(&bytes, &length)) break;
      const uint64_t n = pump->sink->Write(bytes, 1, length);
      if (n == 0 || n > length) break;
      pump->ring->Read(nullptr, n, n);
      CountStreamBytes(n);
    }
  } catch (...) {
  }
  pump->ring->Close();
  delete pump;
  return 0;
}

// Starts the pump on a thread nobody waits for; false (the task freed) when
// the thread could not start.
template <typename Pump>
bool StartPump(Pump* pump, uint32_t (*run)(void*) noexcept) {
  Thread thread(run, pump);
  if (thread.Started()) return true;
  delete pump;
  return false;
}

std::string NewRegionName() {
  String guid;
  if (CreateGuidText(guid) != 36 || !ParseGuidText(guid)) return {};
  std::string text;
  guid.toUTF8String(text);
  return kSharedMemoryNamePrefix + text;
}

}  // namespace

SharedMemoryEndpoint::SharedMemoryEndpoint(ResultRef<RingReader> reader,
                                           ResultRef<RingWriter> writer) noexcept
    : reader_(std::move(reader)), writer_(std::move(writer)) {}

// The pumps hold the rings too; closing them here ends a pump still waiting
// for a stream side that is gone or never came, so neither its thread nor
// the section outlives the endpoint.
SharedMemoryEndpoint::~SharedMemoryEndpoint() {
  if (reader_) reader_->Close();
  if (writer_) writer_->Close();
}

InterfaceRef SharedMemoryEndpoint::GetInterface(uint32_t id) {
  if (id == kRootInterfaceId) return MakeInterfaceRef<RefObject>(static_cast<RefObject*>(this));
  return AnswerOneOf<StreamChannel>(this, id);
}

MetaClass* SharedMemoryEndpoint::GetMetaClass() const { return MetaClassOf<StreamChannel>(); }

SharedMemoryStream::SharedMemoryStream(ResultRef<RingReader> reader,
                                       ResultRef<RingWriter> writer, RefObject* target) noexcept
    : StreamAdapter(static_cast<bool>(reader), static_cast<bool>(writer), target),
      reader_(std::move(reader)),
      writer_(std::move(writer)) {}

SharedMemoryStream::~SharedMemoryStream() = default;

uint64_t SharedMemoryStream::Read(void* buffer, uint64_t minCount, uint64_t maxCount) {
  if (!reader_) ThrowNullReference();
  return reader_->Read(buffer, minCount, maxCount);
}

uint64_t SharedMemoryStream::Write(const void* buffer, uint64_t minCount, uint64_t maxCount) {
  if (!writer_) ThrowNullReference();
  return writer_->Write(buffer, minCount, maxCount);
}

ResultRef<StreamChannel> CreateLocalEndpoint(RawInputStream* source, RawOutputStream* sink,
                                             TransportDescriptor& descriptor) {
  const uint32_t rings = (source != nullptr ? 1u : 0u) + (sink != nullptr ? 1u : 0u);
  descriptor = TransportDescriptor{descriptor.kind, {}, kRingAreaSize * rings, 0, 0, 0, 0};
  if (rings == 0) return {};
  const std::string name = NewRegionName();
  if (name.empty()) return {};
  ResultRef<SharedMemoryRegion> region = CreateRegion(name, descriptor.value1);
  if (!region || !region->CreatedHere() || !region->Claim()) return {};
  descriptor.name = name;
  ResultRef<RingWriter> writer;
  if (source != nullptr) {
    ResultRef<RingArea> area = region->Allocate(kRingAreaSize);
    if (!area) return {};
    descriptor.value2 = area->Size();
    descriptor.value3 = area->Offset();
    writer = MakeRingWriter(area, true);
    if (!writer) return {};
  }
  ResultRef<RingReader> reader;
  if (sink != nullptr) {
    ResultRef<RingArea> area = region->Allocate(kRingAreaSize);
    if (!area) return {};
    descriptor.value4 = area->Size();
    descriptor.value5 = area->Offset();
    reader = MakeRingReader(area, true);
    if (!reader) return {};
  }
  if (writer) {
    StartPump(new SourcePump{writer, ResultRef<RawInputStream>(source)}, &RunSourcePump);
  }
  if (reader) StartPump(new SinkPump{reader, ResultRef<RawOutputStream>(sink)}, &RunSinkPump);
  return ResultRef<StreamChannel>::Adopt(
      new SharedMemoryEndpoint(std::move(reader), std::move(writer)));
}

ResultRef<StreamAdapter> OpenLocalEndpoint(const TransportDescriptor& d, RefObject* target) {
  const bool readable = (d.kind & kStreamHasSource) != 0;
  const bool writable = (d.kind & kStreamHasSink) != 0;
  const uint32_t rings = (readable ? 1u : 0u) + (writable ? 1u : 0u);
  if (rings == 0 || d.name.empty()) return {};
  // The descriptor comes from another process: only the layout the endpoint
  // side makes is taken, so no ring reaches past the section.
  if (d.value1 != kRingAreaSize * rings) return {};
  if (readable && (d.value2 != kRingAreaSize || d.value3 != 0)) return {};
  if (writable && (d.value4 != kRingAreaSize || d.value5 != (readable ? kRingAreaSize : 0))) {
    return {};
  }
  ResultRef<SharedMemoryRegion> region = OpenRegion(d.name);
  if (!region || region->Size() != d.value1 || !region->Claim()) return {};
  ResultRef<RingReader> reader;
  if (readable) {
    ResultRef<RingArea> area = region->Allocate(d.value2);
    if (!area || area->Offset() != d.value3) return {};
    reader = MakeRingReader(area, false);
    if (!reader) return {};
  }
  ResultRef<RingWriter> writer;
  if (writable) {
    ResultRef<RingArea> area = region->Allocate(d.value4);
    if (!area || area->Offset() != d.value5) return {};
    writer = MakeRingWriter(area, false);
    if (!writer) return {};
  }
  return ResultRef<StreamAdapter>::Adopt(
      new SharedMemoryStream(std::move(reader), std::move(writer), target));
}

}  // namespace Processor::Network
