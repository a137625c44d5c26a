// (tests) Streams in memory for the item writers and readers: an output
// that keeps what it is given (and may take less, as a broken stream does),
// an input over fixed bytes, a stream with both faces that stands for one
// of another module, a counting registrar and a recording resolver. Tests,
// fuzzers and benchmarks only; one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "interfaces/bound_test_support.h"
#include "streams/stream_items.h"

namespace Kestrum::testing {

class MemoryOutput final : public Processor::RawOutputStream {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::AnswerOneOf<Processor::RawOutputStream>(this, id);
  }
  uint64_t Write(const void* buffer, uint64_t, uint64_t maxCount) override {
    const uint64_t n = std::min(maxCount, takeAtMost);
    const auto* bytesIn = static_cast<const uint8_t*>(buffer);
    bytes.insert(bytes.end(), bytesIn, bytesIn + n);
    writes++;
    return n;
  }
  std::vector<uint8_t> bytes;
  uint64_t takeAtMost = UINT64_MAX;
  uint32_t writes = 0;
};

// Gives at most giveAtMost bytes a call (but never fewer than asked while
// it has them); fewer than the minimum only at its end.
class MemoryInput final : public Processor::RawInputStream {
 public:
  explicit MemoryInput(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  MemoryInput(const uint8_t* data, size_t size) : bytes_(data, data + size) {}
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::AnswerOneOf<Processor::RawInputStream>(this, id);
  }
  uint64_t Read(void* buffer, uint64_t minCount, uint64_t maxCount) override {
    reads++;
    const uint64_t wanted = std::max(minCount, std::min(maxCount, giveAtMost));
    const uint64_t n = std::min<uint64_t>(wanted, bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(at_), n, static_cast<uint8_t*>(buffer));
    at_ += n;
    return n;
  }
  uint64_t giveAtMost = UINT64_MAX;
  uint32_t reads = 0;

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// Both faces over one byte queue, standing for a stream of another module
// of this process (its bound face reports marshaller type 0).
class BoundMemoryStream final : public Processor::RawInputStream,
                                public Processor::RawOutputStream {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    if (id == Processor::kSurrogateId) return standIn_->GetInterface(id);
    return Processor::AnswerOneOf<Processor::RawInputStream, Processor::RawOutputStream>(this, id);
  }
  uint64_t Write(const void* buffer, uint64_t, uint64_t maxCount) override {
    const auto* in = static_cast<const uint8_t*>(buffer);
    bytes_.insert(bytes_.end(), in, in + maxCount);
    return maxCount;
  }
  uint64_t Read(void* buffer, uint64_t, uint64_t maxCount) override {
    const uint64_t n = std::min<uint64_t>(maxCount, bytes_.size() - at_);
    std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(at_), n, static_cast<uint8_t*>(buffer));
    at_ += n;
    return n;
  }

 private:
  Processor::ResultRef<Processor::testing::BoundStandIn> standIn_ =
      Processor::ResultRef<Processor::testing::BoundStandIn>::Adopt(
          new Processor::testing::BoundStandIn());
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

// Ids {1, 2, ...} under interface id 0x1234, whatever is registered.
class CountingRegistrar final : public ObjectIdRegistrar {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::AnswerOneOf<ObjectIdRegistrar>(this, id);
  }
  KestrumObjectRef RegisterObject(const Processor::InterfaceRef&) override {
    return {++count, 0x1234};
  }
  uint32_t count = 0;
};

// Keeps every id it is asked for and resolves none.
class RecordingResolver final : public ObjectIdResolver {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::AnswerOneOf<ObjectIdResolver>(this, id);
  }
  Processor::InterfaceRef ResolveObject(KestrumObjectRef id) override {
    seen.push_back(id);
    return {};
  }
  std::vector<KestrumObjectRef> seen;
};

class SampleFace : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x62000101;
};
class Sample final : public SampleFace {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<SampleFace>(this, id);
  }
};

}  // namespace Kestrum::testing
