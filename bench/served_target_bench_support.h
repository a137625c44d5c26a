// What the proxy benchmarks share: a served object's bound face whose entry
// 8 goes straight to one served table's handler, with nothing recorded (so
// a call's heap count is the proxy's own); the request bytes a peer sends;
// the stub loop that decodes them and the memcpy of the same bytes it is
// measured against. Benchmarks only; one served table per program.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_baseline.h"
#include "kesthub/kesthub.h"
#include "interfaces/bound_metaclass.h"
#include "interfaces/interface_description.h"
#include "remoting/object_table_handler.h"

namespace bench {

// The handler entry 8 of every ServedTarget hands requests to. Set once,
// before the first call, by the program's served fixture.
inline Processor::ObjectTableHandler*& ServedHandler() {
  static Processor::ObjectTableHandler* handler = nullptr;
  return handler;
}

inline void ServeInvoke(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
  ServedHandler()->Invoke(request, reply);
}

// A served object's bound face: context 0 is this process (a proxy asks for
// a direct dispatch handle), any other a foreign one. Owned by its
// references; one thread.
class ServedTarget final : public Processor::Surrogate {
 public:
  ServedTarget(Processor::ObjectTableId id, uint32_t context) : id_(id), context_(context) {
    table_.invoke = &ServeInvoke;
  }
  Processor::ObjectTableId GetObjectId() override { return id_; }
  uint32_t TakeReference() override { return 0; }
  void AddReference() override {}
  uint32_t GetContext() override { return context_; }
  const KestrumHandlerTable* GetHandlerTable() override { return &table_; }
  Processor::ResultRef<Processor::RefObject> GetChunkOwner() override { return {}; }

 private:
  KestrumHandlerTable table_{};
  Processor::ObjectTableId id_;
  uint32_t context_;
};

template <typename T>
Processor::ResultRef<T> Own(T* object) {
  return Processor::ResultRef<T>::Adopt(object);
}

// --- Request bytes ------------------------------------------------------------

inline void PutWord(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}

// A request block of `size` bytes as a peer sends it: tag, size, the
// interface and member ids; the rest `fill` (the caller writes the
// parameters from offset 24).
inline std::vector<uint8_t> RequestBlock(size_t size, uint32_t interfaceId, uint32_t memberId,
                                         uint8_t fill = 0) {
  std::vector<uint8_t> b(size, fill);
  PutWord(b, 0, 43010);
  PutWord(b, 4, static_cast<uint32_t>(size));
  PutWord(b, 8, 0);
  PutWord(b, 12, 0);
  PutWord(b, 16, interfaceId);
  PutWord(b, 20, memberId);
  PutWord(b, 24, 0);
  PutWord(b, 28, 0);
  return b;
}

// --- The decoding and its baseline --------------------------------------------

// Calls `stub` on `object` with `request` once per iteration, heap calls
// counted; `giveBack` (if any) sees each reply before it is freed, to hand
// back what the reply registered for the caller.
inline void DecodeLoop(benchmark::State& state, Processor::RefObject* object,
                       Processor::StubHandler stub, const std::vector<uint8_t>& request,
                       void (*giveBack)(const KestrumTaggedBlock*) = nullptr) {
  HeapCallCounter heap(state);
  for (auto _ : state) {
    KestrumTaggedBlock* reply = nullptr;
    benchmark::DoNotOptimize(stub);
    stub(object, request.data(), static_cast<uint32_t>(request.size()), &reply);
    benchmark::DoNotOptimize(reply);
    if (giveBack != nullptr && reply != nullptr) giveBack(reply);
    KestrumFree(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(request.size()));
}

// The baseline of a decoding: a memcpy of the same bytes. The clobber
// alone keeps only stores to memory the compiler thinks others can see; the
// destination is handed out first, so that no copy is a dead store.
inline void CopyLoop(benchmark::State& state, const std::vector<uint8_t>& from) {
  std::vector<uint8_t> to(from.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(to.data());
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(from.size()));
}

}  // namespace bench
