// Costs of the collector's hot entry points (resolving, re-pointing, binding
// and releasing members), on one thread and on eight, against an
// uncontended atomic increment measured in the same run. The objects are
// minimal stand-ins with the object manager's count and cell layout.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "bench/bench_baseline.h"
#include "siblings/reflink/reflink.h"

namespace {

GCHandle Collector() {
  static GCHandle collector = GCAttach(0);
  return collector;
}

// A counted object whose extra references the benchmarks leave in place;
// it leaves the collector when it goes out of scope.
struct alignas(64) Object {
  uint32_t count = 1;
  GCHandle handle = 0;
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object() { GCReleaseObject(handle, 1); }
  GCHandle Register() {
    if (handle == 0) handle = GCAddObjectDebug(Collector(), &count, this);
    return handle;
  }
};

struct Cell {
  GCHandle member = 0;
  Object* pointer = nullptr;
};

struct StoreArgument {
  Object* pointer;
  Object* object;
  Object** out;
};

void Release(Object* object) { __atomic_sub_fetch(&object->count, 1, __ATOMIC_SEQ_CST); }

void Counted(void* cellAddress, uint32_t operation, void* argument) {
  auto* cell = static_cast<Cell*>(cellAddress);
  if (operation == GC_OP_STORE) {
    if (argument == nullptr) {
      __atomic_store_n(&cell->pointer, nullptr, __ATOMIC_SEQ_CST);
      return;
    }
    auto* store = static_cast<StoreArgument*>(argument);
    *store->out = __atomic_exchange_n(&cell->pointer, store->pointer, __ATOMIC_SEQ_CST);
  } else if (operation == GC_OP_COPY) {
    auto** slot = static_cast<Object**>(argument);
    Object* target = __atomic_load_n(&cell->pointer, __ATOMIC_RELAXED);
    if (target != nullptr) __atomic_add_fetch(&target->count, 1, __ATOMIC_SEQ_CST);
    Object* previous = *slot;
    *slot = target;
    if (previous != nullptr) Release(previous);
  }
}

void Weak(void* cellAddress, uint32_t operation, void* argument) {
  auto* cell = static_cast<Cell*>(cellAddress);
  if (operation == GC_OP_COPY) {
    auto** slot = static_cast<Object**>(argument);
    Object* target = __atomic_load_n(&cell->pointer, __ATOMIC_RELAXED);
    bool promoted = false;
    if (target != nullptr) {
      uint32_t count = __atomic_load_n(&target->count, __ATOMIC_RELAXED);
      while (count > 0 && !(promoted = __atomic_compare_exchange_n(&target->count, &count, count + 1, true,
                                                                   __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))) {
      }
    }
    Object* previous = *slot;
    *slot = promoted ? target : nullptr;
    if (previous != nullptr) Release(previous);
  } else if (operation == GC_OP_STORE) {
    __atomic_store_n(&cell->pointer,
                     argument == nullptr ? nullptr : static_cast<StoreArgument*>(argument)->pointer,
                     __ATOMIC_SEQ_CST);
  }
}

// One owner, target and member per benchmark thread (or one target shared
// by all threads).
struct Bound {
  Object owner;
  Object target;
  Cell cell;
  Bound(uint32_t kind, Object* sharedTarget = nullptr) {
    Object* to = sharedTarget != nullptr ? sharedTarget : &target;
    if (kind != GC_KIND_WEAK) __atomic_add_fetch(&to->count, 1, __ATOMIC_SEQ_CST);
    cell.member = GCAddMember(Collector(), owner.Register(), to->Register(), kind, &cell,
                              kind == GC_KIND_WEAK ? &Weak : &Counted);
    cell.pointer = to;
  }
  ~Bound() {
    GCResetMember(cell.member, 0, nullptr);
    GCReleaseMember(cell.member);
  }
};

void BM_AtomicIncrement(benchmark::State& state) { bench::AtomicIncrementBaseline(state); }
BENCHMARK(BM_AtomicIncrement)->Threads(1)->Threads(8);

// The contended baseline: every thread increments one counter.
void BM_SharedAtomicIncrement(benchmark::State& state) {
  static bench::PaddedCounter shared;
  for (auto _ : state) benchmark::DoNotOptimize(shared.value.fetch_add(1, std::memory_order_seq_cst));
}
BENCHMARK(BM_SharedAtomicIncrement)->Threads(8);

// Resolve into an empty slot: the member's lock, the callback's increment.
// The extra references are left on the never-deleted target.
void BM_ResolveCountedMember(benchmark::State& state) {
  Bound bound(GC_KIND_COUNTED);
  for (auto _ : state) {
    Object* slot = nullptr;
    GCResolveMember(bound.cell.member, &slot);
    benchmark::DoNotOptimize(slot);
  }
}
BENCHMARK(BM_ResolveCountedMember)->Threads(1)->Threads(8);
BENCH_GOAL({"a resolve within 3 atomic increments", "BM_ResolveCountedMember/threads:1",
            "BM_AtomicIncrement/threads:1", 3});

// Resolve into the slot holding the previous result, which the callback
// releases: a resolve and a release per iteration, count steady.
void BM_ResolveCountedMemberReplacingTheLast(benchmark::State& state) {
  Bound bound(GC_KIND_COUNTED);
  Object* slot = nullptr;
  for (auto _ : state) {
    GCResolveMember(bound.cell.member, &slot);
    benchmark::DoNotOptimize(slot);
  }
  if (slot != nullptr) Release(slot);
}
BENCHMARK(BM_ResolveCountedMemberReplacingTheLast)->Threads(1)->Threads(8);

// Every thread resolves its own member to one shared target: the target's
// count line is contended, the members' locks are not.
void BM_ResolveMembersOfOneSharedTarget(benchmark::State& state) {
  static Object shared;
  Bound bound(GC_KIND_COUNTED, &shared);
  for (auto _ : state) {
    Object* slot = nullptr;
    GCResolveMember(bound.cell.member, &slot);
    benchmark::DoNotOptimize(slot);
  }
}
BENCHMARK(BM_ResolveMembersOfOneSharedTarget)->Threads(8);

void BM_ResolveWeakMember(benchmark::State& state) {
  Bound bound(GC_KIND_WEAK);
  for (auto _ : state) {
    Object* slot = nullptr;
    GCResolveMember(bound.cell.member, &slot);
    benchmark::DoNotOptimize(slot);
  }
}
BENCHMARK(BM_ResolveWeakMember)->Threads(1)->Threads(8);

// Re-point a member between two targets: the store operation under the
// member's lock (the caller's reference bookkeeping is not included).
void BM_ResetMember(benchmark::State& state) {
  Bound bound(GC_KIND_COUNTED);
  Object other;
  Object* targets[2] = {&other, &bound.target};
  GCHandle handles[2] = {other.Register(), bound.target.Register()};
  unsigned next = 0;
  for (auto _ : state) {
    Object* out = nullptr;
    StoreArgument store{targets[next], targets[next], &out};
    GCResetMember(bound.cell.member, handles[next], &store);
    benchmark::DoNotOptimize(out);
    next ^= 1;
  }
}
BENCHMARK(BM_ResetMember)->Threads(1)->Threads(8);

void BM_AddAndReleaseMember(benchmark::State& state) {
  Object owner;
  Object target;
  GCHandle ownerHandle = owner.Register();
  GCHandle targetHandle = target.Register();
  Cell cell;
  for (auto _ : state) {
    cell.member = GCAddMember(Collector(), ownerHandle, targetHandle, GC_KIND_COUNTED, &cell, &Counted);
    GCReleaseMember(cell.member);
  }
}
BENCHMARK(BM_AddAndReleaseMember)->Threads(1)->Threads(8);

// A collection over n live objects, each held from outside and owning one
// counted member: the cost a singleton getter's retry pays.
void BM_CleanupOverLiveObjects(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<Bound*> live;
  for (size_t i = 0; i < n; ++i) live.push_back(new Bound(GC_KIND_COUNTED));
  for (auto _ : state) GCCleanup();
  for (Bound* bound : live) delete bound;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_CleanupOverLiveObjects)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The same collection after a peak: 100,000 bound pairs (300,000 records)
// made before the timed loop and all but range(0) of them released. The
// survivors are the first made (objects a process makes early and keeps),
// or, spread, every 100th, so that each slab of the peak keeps a few. The
// cost should follow the live objects, not the peak.
void CleanupAfterPeak(benchmark::State& state, bool spread) {
  const auto n = static_cast<size_t>(state.range(0));
  constexpr size_t kPeak = 100000;
  std::vector<Bound*> made;
  for (size_t i = 0; i < kPeak; ++i) made.push_back(new Bound(GC_KIND_COUNTED));
  std::vector<Bound*> live;
  const size_t stride = spread ? kPeak / n : 1;
  for (size_t i = 0; i < kPeak; ++i) {
    if (i % stride == 0 && live.size() < n) {
      live.push_back(made[i]);
    } else {
      delete made[i];
    }
  }
  for (auto _ : state) GCCleanup();
  for (Bound* bound : live) delete bound;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_CleanupAfterPeak(benchmark::State& state) { CleanupAfterPeak(state, false); }
BENCHMARK(BM_CleanupAfterPeak)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCH_GOAL({"clean-up over 1,000 live objects after a peak of 300,000 records within 2x of one without",
            "BM_CleanupAfterPeak/1000", "BM_CleanupOverLiveObjects/1000", 2});

void BM_CleanupAfterPeakSpread(benchmark::State& state) { CleanupAfterPeak(state, true); }
BENCHMARK(BM_CleanupAfterPeakSpread)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
