/*
 * Builds chains of two sources, answers queries from them and recycles them. Make takes a parked
 * chain from the pool or allocates a new one, and Destroy parks it again after the final release.
 * Member queries by id or name both go through Choose, which holds the difference between plain
 * and ranked order, while binding and listing combine what the two sources return.
 */
#include "interfaces/chained_description.h"

#include "core/error.h"
#include "interfaces/member_info.h"

namespace Processor {

uint32_t RemoteCapabilityCount(RemoteProxy* member) {
  // A missing member and a local one both give 0, so a caller has to test the member itself to
  // tell them apart, as Choose does.
  if (member == nullptr || IsRecordMember(member)) return 0;
  RefObject* base = member;
  uint32_t count = 0;
  if (!base->GetInterface(kRemoteProxyExtensionId).Empty()) count++;
  if (!base->GetInterface(kMemberBindingTargetId).Empty()) count++;
  return count;
}

template <typename Source, bool kRanked>
ResultRef<Source> DescriptionChain<Source, kRanked>::Make(Source* first, Source* second) {
  ResultRef<Pool> pool = Pool::Get();
  if (DescriptionChain* reused = pool->Take()) {
    RefObject* base = reused;
    // A parked chain has been through its final release, so it needs a fresh reference here, which
    // the Adopt below takes over.
    base->AddRef();
    // Counterpart of GCReleaseObject in Destroy: the collector is told that the object is in use
    // again. A handle of 0 means there is nothing to tell.
    if (const GCHandle handle = base->CollectorHandle(); handle != 0) GCReuseObject(handle);
    reused->pool_.Assign(pool.get());
    reused->first_.Assign(first);
    reused->second_.Assign(second);
    return ResultRef<Source>::Adopt(reused);
  }
  return ResultRef<Source>::Adopt(new DescriptionChain(first, second, pool.get()));
}

template <typename Source, bool kRanked>
void DescriptionChain<Source, kRanked>::Destroy() noexcept {
  const GCHandle handle = this->CollectorHandle();
  // When the collector answers 0, the chain is left as it is, neither parked nor deleted.
  if (handle != 0 && GCReleaseObject(handle, 0) == 0) return;
  // The link to the pool is weak, so the pool may be gone, and then the chain is deleted. The
  // counted reference taken here keeps the pool usable after pool_ is reset below.
  ResultRef<Pool> pool = pool_.Resolve();
  if (!pool) {
    this->DeleteSelf();
    return;
  }
  // The links are cleared before Give, because once the chain is in the pool another thread may
  // take it and assign its own sources. It also lets the sources go while the chain is parked.
  first_.Reset();
  second_.Reset();
  pool_.Reset();
  if (!pool->Give(this)) this->DeleteSelf();
}

template <typename Source, bool kRanked>
InterfaceRef DescriptionChain<Source, kRanked>::GetInterface(uint32_t id) {
  if (id == kRootInterfaceId) return MakeInterfaceRef<RefObject>(this);
  if (id == InterfaceTraits<Source>::kId) return MakeInterfaceRef<Source>(this);
  // Answered before the sources are asked, so a source's surrogate is not passed off as the
  // chain's.
  if (id == kSurrogateId) return {};
  if (ResultRef<Source> first = first_.Resolve()) {
    RefObject* base = first.get();
    InterfaceRef answer = base->GetInterface(id);
    if (!answer.Empty()) return answer;
  }
  if (ResultRef<Source> second = second_.Resolve()) {
    RefObject* base = second.get();
    return base->GetInterface(id);
  }
  return {};
}

template <typename Source, bool kRanked>
template <typename F>
ResultRef<RemoteProxy> DescriptionChain<Source, kRanked>::Choose(F query) {
  ResultRef<RemoteProxy> m1 = query(first_.Deref().get());
  // In plain order the second source is asked only when the first has no member, and a second
  // source that is gone just gives no member.
  if (!kRanked) {
    if (m1) return m1;
    ResultRef<Source> second = second_.Resolve();
    if (!second) return {};
    return query(second.get());
  }
  const uint32_t rank1 = RemoteCapabilityCount(m1.get());
  // A rank of 0 settles the choice at once, so the second source is not even asked.
  if (m1 && rank1 == 0) return m1;
  ResultRef<RemoteProxy> m2 = query(second_.Deref().get());
  if (!m2) return m1;
  if (!m1) return m2;
  // A tie goes to the second source: ranks 2 and 1 choose m1, but 1 and 1 choose m2, since 1 > 1
  // is false.
  return rank1 > RemoteCapabilityCount(m2.get()) ? std::move(m1) : std::move(m2);
}

template <typename Source, bool kRanked>
ResultRef<InterfaceLookup> DescriptionChain<Source, kRanked>::BindToObject(RefObject* object) {
  ResultRef<InterfaceLookup> b1 = first_.Deref()->BindToObject(object);
  ResultRef<InterfaceLookup> b2 = second_.Deref()->BindToObject(object);
  // Two lookups are chained in the same order, plain or ranked, as this chain. A single one is
  // returned as it is, and with none the result is empty.
  if (b1 && b2) {
    return kRanked ? CreateRankedChainedLookup(b1.get(), b2.get())
                   : CreateChainedLookup(b1.get(), b2.get());
  }
  return b1 ? std::move(b1) : std::move(b2);
}

template <typename Source, bool kRanked>
InfoCursorPtr DescriptionChain<Source, kRanked>::ListMembers(RefObject* source) {
  InfoCursorPtr e1;
  InfoCursorPtr e2;
  // A source that is gone leaves its cursor null here, whereas Choose raises for a missing first
  // source.
  if (ResultRef<Source> first = first_.Resolve()) e1 = first->ListMembers(source);
  if (ResultRef<Source> second = second_.Resolve()) e2 = second->ListMembers(source);
  return JoinIterationSources(std::move(e1), std::move(e2));
}

// The member templates are defined in this .cpp, so a further source type or order needs its own
// line here to link.
template class DescriptionChain<InterfaceDescription, false>;
template class DescriptionChain<InterfaceDescription, true>;
template class DescriptionChain<InterfaceLookup, false>;
template class DescriptionChain<InterfaceLookup, true>;

ResultRef<InterfaceDescription> CreateChainedDescription(InterfaceDescription* first,
                                                         InterfaceDescription* second) {
  return ChainedDescription::Make(first, second);
}

ResultRef<InterfaceDescription> CreateRankedChainedDescription(InterfaceDescription* first,
                                                               InterfaceDescription* second) {
  return RankedChainedDescription::Make(first, second);
}

ResultRef<InterfaceLookup> CreateChainedLookup(InterfaceLookup* first, InterfaceLookup* second) {
  return ChainedLookup::Make(first, second);
}

ResultRef<InterfaceLookup> CreateRankedChainedLookup(InterfaceLookup* first,
                                                     InterfaceLookup* second) {
  return RankedChainedLookup::Make(first, second);
}

}  // namespace Processor
