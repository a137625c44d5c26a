#include "collections/pair_impl.h"

#include <utility>

namespace Kestrum {

using Processor::RefObject;

using Processor::ResultRef;
using Processor::Variant;

ResultRef<Pair> PairImpl::Make(const Variant& key, const Variant& value) {
  return Make(key, value, Pool::Get().get());
}

ResultRef<Pair> PairImpl::Make(const Variant& key, const Variant& value, Pool* pool) {
  PairImpl* reused = pool->Take();
  if (reused == nullptr) return ResultRef<Pair>::Adopt(new PairImpl(key, value, pool));
  // Nobody else reaches a parked pair: its weak links were cleared when its
  // count fell to 0, and it was emptied before it was parked.
  RefObject* base = reused;
  base->AddRef();
  if (const GCHandle handle = base->CollectorHandle(); handle != 0) GCReuseObject(handle);
  AddRefTo(pool);
  reused->pool_ = pool;
  ResultRef<Pair> made = ResultRef<Pair>::Adopt(reused);
  // Filled once counted, so that a failed copy lets the pair go as usual.
  reused->key_ = key;
  reused->value_ = Variant::CopyWithOwner(value, reused);
  return made;
}

PairImpl::~PairImpl() { ReleaseOf(std::exchange(pool_, nullptr)); }

void PairImpl::Destroy() noexcept {
  const GCHandle handle = CollectorHandle();
  if (handle != 0 && GCReleaseObject(handle, 0) == 0) return;
  // Nobody else reaches the pair now: its pool reference is its own.
  Pool* pool = std::exchange(pool_, nullptr);
  if (pool == nullptr) {
    DeleteSelf();
    return;
  }
  // The key and the value go before the pair is parked: an object they
  // held may make pairs in its destructor, and so take a parked one.
  key_ = Variant();
  value_ = Variant();
  if (!pool->Give(this)) DeleteSelf();
  // Last, and without touching the pair: the pool's end deletes what it
  // holds, this pair included.
  pool->Release();
}

}  // namespace Kestrum
