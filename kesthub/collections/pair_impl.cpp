#include "collections/pair_impl.h"

#include <utility>

#include "core/library_startup.h"
#include "core/valgrind_annotations.h"

namespace Kestrum {

using Processor::RefObject;

using Processor::ResultRef;
using Processor::Variant;

ResultRef<Pair> PairImpl::Make(const Variant& key, const Variant& value) {
  return Make(key, value, Pool::Get().get());
}

PairImpl::PairImpl(const Variant& key, const Variant& value, Pool* pool)
    : key_(key),
      value_(Variant::CopyWithOwner(value, this)),
      pool_(pool),
      holder_(static_cast<Processor::HolderHome&>(*this), static_cast<RefObject*>(this),
              {static_cast<void*>(static_cast<Pair*>(this)), Processor::MetaClassOf<Pair>()}) {
  AddRefTo(pool_);
  // The lent holder reaches the Variant without MakeInterfaceVariant,
  // which is where the Variant's object operations are installed.
  Processor::InstallVariantInterfaceOps();
}

namespace {

// The pair parked last, kept apart from the pool: a walk that lets each
// pair go before it makes the next trades this one word with itself. The
// pair it pushes out goes to the pool. Any thread; emptied by an unload
// step, never at process exit.
constinit PairImpl* g_lastParked = nullptr;

// The value as the pair keeps it: an interface through a holder the pair
// owns (the pair links to the object), anything else as it is.
template <typename V>
Variant OwnedBy(V&& value, RefObject* owner) {
  if (value.Tag() != Processor::TInterface) return Variant(std::forward<V>(value));
  return Variant::CopyWithOwner(value, owner);
}

}  // namespace

template <typename K, typename V>
PairImpl* PairImpl::Revive(K&& key, V&& value, Pool* pool) {
  PairImpl* reused = __atomic_exchange_n(&g_lastParked, nullptr, __ATOMIC_ACQ_REL);
  if (reused != nullptr) {
    KESTHUB_HAPPENS_AFTER(reused);
  } else {
    reused = pool->Take();
  }
  if (reused == nullptr) return new PairImpl(key, value, pool);
  // Nobody else reaches a parked pair: its weak links were cleared when its
  // count fell to 0, and it was emptied before it was parked.
  RefObject* base = reused;
  base->AddRef();
  if (const GCHandle handle = base->CollectorHandle(); handle != 0) GCReuseObject(handle);
  AddRefTo(pool);
  reused->pool_ = pool;
  ResultRef<Pair> made = ResultRef<Pair>::Adopt(reused);
  // Filled once counted, so that a failed copy lets the pair go as usual.
  reused->key_ = std::forward<K>(key);
  reused->value_ = OwnedBy(std::forward<V>(value), reused);
  made.Detach();
  return reused;
}

ResultRef<Pair> PairImpl::Make(const Variant& key, const Variant& value, Pool* pool) {
  return ResultRef<Pair>::Adopt(Revive(key, value, pool));
}

Variant PairImpl::MakeValue(Variant&& key, Variant&& value, Pool* pool) {
  return Lend(Revive(std::move(key), std::move(value), pool));
}

Variant PairImpl::MakeValue(const Variant& key, const Variant& value, Pool* pool) {
  return Lend(Revive(key, value, pool));
}

Variant PairImpl::Lend(PairImpl* pair) {
  if (__atomic_load_n(&pair->holderLent_, __ATOMIC_RELAXED)) [[unlikely]] {
    // Out already (not for a pair just made): an ordinary holder.
    const ResultRef<Pair> made = ResultRef<Pair>::Adopt(pair);
    return Processor::MakeInterfaceVariant(Processor::MakeInterfaceRef<Pair>(made.get()));
  }
  __atomic_store_n(&pair->holderLent_, true, __ATOMIC_RELAXED);
  // The reference Revive took is the loan's.
  return Variant::FromInterfaceHolder(&pair->holder_);
}

void PairImpl::HolderReturned(Processor::InterfaceHolder*) noexcept {
  __atomic_store_n(&holderLent_, false, __ATOMIC_RELAXED);
  static_cast<RefObject*>(this)->Release();
}

PairImpl::~PairImpl() { ReleaseOf(std::exchange(pool_, nullptr)); }

void PairImpl::Destroy() noexcept {
  const GCHandle handle = CollectorHandle();
  if (handle != 0 && GCReleaseObject(handle, 0) == 0) return;
  if (pool_ == nullptr) {
    DeleteSelf();
    return;
  }
  // The key and the value go before the pair is parked: an object they
  // held may make pairs in its destructor, and so take a parked one.
  key_.Clear();
  value_.Clear();
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  const bool homed = __atomic_load_n(&home_, __ATOMIC_RELAXED) != kNoHome;
  KESTHUB_ATOMIC_ACCESS_END();
  if (homed) {
    // Home, unless the walker left: then as any other pair.
    KESTHUB_HAPPENS_BEFORE(&home_);
    if (__atomic_exchange_n(&home_, kHomeParked, __ATOMIC_ACQ_REL) == kHomeOut) return;
    KESTHUB_HAPPENS_AFTER(&home_);
    KESTHUB_ATOMIC_ACCESS_BEGIN();
    __atomic_store_n(&home_, kNoHome, __ATOMIC_RELAXED);
    KESTHUB_ATOMIC_ACCESS_END();
  }
  // Nobody else reaches the pair now: its pool reference is its own.
  ParkAway(this, std::exchange(pool_, nullptr));
}

void PairImpl::ParkAway(PairImpl* pair, Pool* pool) noexcept {
  static const bool drained = Processor::RegisterUnloadStep("parked pair", &DrainLastParked);
  (void)drained;
  KESTHUB_HAPPENS_BEFORE(pair);
  PairImpl* older = __atomic_exchange_n(&g_lastParked, pair, __ATOMIC_ACQ_REL);
  if (older != nullptr) KESTHUB_HAPPENS_AFTER(older);
  // Parked as well, so nobody else reaches it either.
  if (older != nullptr && !pool->Give(older)) older->DeleteSelf();
  // Last, and without touching the pair: the pool's end deletes what it
  // holds, this pair included.
  pool->Release();
}

Variant PairImpl::LendHomed(PairImpl*& home, const Variant& key, const Variant& value,
                            Pool* pool) {
  PairImpl* pair = home;
  if (pair != nullptr) [[likely]] {
    KESTHUB_ATOMIC_ACCESS_BEGIN();
    const uint8_t where = __atomic_load_n(&pair->home_, __ATOMIC_ACQUIRE);
    KESTHUB_ATOMIC_ACCESS_END();
    if (where == kHomeParked) [[likely]] {
      KESTHUB_HAPPENS_AFTER(&pair->home_);
      // Nobody else reaches a pair parked at home: its count is 0, its
      // weak links went with its final release, and its holder is back.
      KESTHUB_ATOMIC_ACCESS_BEGIN();
      __atomic_store_n(&pair->home_, kHomeOut, __ATOMIC_RELAXED);
      KESTHUB_ATOMIC_ACCESS_END();
      RefObject* base = pair;
      base->ReviveInDestroy();
      if (const GCHandle handle = base->CollectorHandle(); handle != 0) GCReuseObject(handle);
      // Filled once counted, so that a failed copy parks the pair again.
      ResultRef<Pair> made = ResultRef<Pair>::Adopt(pair);
      pair->key_ = key;
      if (value.Tag() != Processor::TInterface) {
        pair->value_ = value;
      } else {
        pair->value_ = Variant::CopyWithOwner(value, pair);
      }
      made.Detach();
      // The reference revived is the loan's.
      __atomic_store_n(&pair->holderLent_, true, __ATOMIC_RELAXED);
      return Variant::FromInterfaceHolder(&pair->holder_);
    }
    home = nullptr;
    LeaveHome(pair);
  }
  pair = Revive(key, value, pool);
  // Nobody else reaches it yet.
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  __atomic_store_n(&pair->home_, kHomeOut, __ATOMIC_RELAXED);
  KESTHUB_ATOMIC_ACCESS_END();
  home = pair;
  return Lend(pair);
}

void PairImpl::LeaveHome(PairImpl* pair) noexcept {
  KESTHUB_HAPPENS_BEFORE(&pair->home_);
  if (__atomic_exchange_n(&pair->home_, kHomeLeft, __ATOMIC_ACQ_REL) != kHomeParked) return;
  KESTHUB_HAPPENS_AFTER(&pair->home_);
  // Parked at home: released, emptied, and ours alone.
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  __atomic_store_n(&pair->home_, kNoHome, __ATOMIC_RELAXED);
  KESTHUB_ATOMIC_ACCESS_END();
  ParkAway(pair, std::exchange(pair->pool_, nullptr));
}

void PairImpl::DrainLastParked() {
  if (PairImpl* parked = __atomic_exchange_n(&g_lastParked, nullptr, __ATOMIC_ACQ_REL)) {
    KESTHUB_HAPPENS_AFTER(parked);
    parked->DeleteSelf();
  }
}

}  // namespace Kestrum
