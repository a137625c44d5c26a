// (tests, benchmarks) Stream objects a host serves to another process: a
// pipe whose output comes back on its input, and a sink that counts.
#pragma once

#include <atomic>
#include <cstdint>

#include "streams/local_stream_pair.h"
#include "streams/stream_adapter.h"

namespace Processor::testing {

// Both raw faces over one in-process stream pair. Counted; one reader and
// one writer at a time (each end serialises its callers).
class PipeObject final : public DuplexRawStream {
 public:
  static constexpr uint64_t kCapacity = 64 * 1024;
  static ResultRef<PipeObject> Make() { return ResultRef<PipeObject>::Adopt(new PipeObject); }
  uint64_t Read(void* buffer, uint64_t minCount, uint64_t maxCount) override {
    return pair_.reader->Read(buffer, minCount, maxCount);
  }
  uint64_t Write(const void* buffer, uint64_t minCount, uint64_t maxCount) override {
    return pair_.writer->Write(buffer, minCount, maxCount);
  }

 private:
  PipeObject() : pair_(CreateLocalStreamPair(kCapacity)) {}
  LocalStreamPair pair_;
};

// An output that takes everything at once and counts it.
class SinkObject final : public virtual RawOutputStream {
 public:
  static ResultRef<SinkObject> Make() { return ResultRef<SinkObject>::Adopt(new SinkObject); }
  InterfaceRef GetInterface(uint32_t id) override { return AnswerOneOf<RawOutputStream>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<RawOutputStream>(); }
  uint64_t Write(const void*, uint64_t, uint64_t maxCount) override {
    taken_.fetch_add(maxCount);
    return maxCount;
  }
  uint64_t Taken() const noexcept { return taken_.load(); }

 private:
  std::atomic<uint64_t> taken_{0};
};

}  // namespace Processor::testing
