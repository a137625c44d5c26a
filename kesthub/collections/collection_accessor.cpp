/*
 * Hands out empty collections through an accessor and fills a new collection from an enumerator.
 * ConstructCollection gets its accessor from the global object and does not call CollectionImpl
 * itself, so the global object decides which accessor makes the collection.
 */
#include "collections/collection_accessor.h"

#include <atomic>

#include "collections/collection_impl.h"
#include "core/error.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {

using Processor::ResultRef;
using Processor::Variant;

namespace {
std::atomic<uint32_t> g_serials{0};
}  // namespace

// fetch_add returns the old value, so the first serial is 1. Relaxed order is enough because the
// counter guards no other data.
CollectionAccessorImpl::CollectionAccessorImpl() noexcept
    : serial_(g_serials.fetch_add(1, std::memory_order_relaxed) + 1) {}

ResultRef<Collection> CollectionAccessorImpl::CreateCollection() { return CollectionImpl::Make(); }

Processor::InterfaceRef CollectionAccessorImpl::GetInterface(uint32_t id) {
  return Processor::InterfaceImplAnswer<CollectionAccessor>(this, id);
}

Processor::MetaClass* CollectionAccessorImpl::GetMetaClass() const {
  return Processor::MetaClassOf<CollectionAccessor>();
}

ResultRef<CollectionAccessor> GetCollectionAccessor() { return CollectionAccessorImpl::Get(); }

// Only the values are copied, each added with an empty key. The source is rewound before and
// after, so the caller's position in it is lost.
ResultRef<Collection> ConstructCollection(Enumerator& source) {
  ResultRef<Processor::Global> global = Processor::GetGlobalObject();
  ResultRef<CollectionAccessor> accessor = InterfaceRefTo<CollectionAccessor>(global.get());
  if (!accessor) ::ThrowNullReference();
  ResultRef<Collection> collection = accessor->CreateCollection();
  source.Reset();
  while (source.IsValid()) {
    if (!collection) ::ThrowNullReference();
    collection->Add(source.Value(), Variant());
    source.Next();
  }
  source.Reset();
  return collection;
}

}  // namespace Kestrum
