// Chained descriptions and lookups: one description made of two sources,
// answering from the first and then the second (or, ranked, preferring the
// member with more remote capabilities). Made by the interface registry and
// by objects that implement several interfaces; released chains wait in a
// pool of their class for reuse.
#pragma once

#include <cstdint>

#include "core/chain_pool.h"
#include "core/member_ref.h"
#include "interfaces/interface_description.h"

namespace Processor {

// The rank of a member in a ranked chain: 0 for a member found locally
// (IsRecordMember), else how many of the two remote capability interfaces
// (RemoteProxyExtension, MemberBindingTarget) it answers: 0, 1 or 2.
uint32_t RemoteCapabilityCount(RemoteProxy* member);

// The chain of two sources of type Source (InterfaceDescription or
// InterfaceLookup). A chain is fixed from its making to its final release;
// it keeps its sources alive through counted collector links. Read by any
// thread without a lock. Its final release parks it in its class's pool
// (at most kChainPoolMaxKept) with no sources and no pool link.
template <typename Source, bool kRanked>
class DescriptionChain final : public virtual Source, public PooledChain {
 public:
  using Pool = ChainPool<DescriptionChain>;

  // Adds its own references to the sources; the caller keeps its own.
  static ResultRef<Source> Make(Source* first, Source* second);

  DescriptionChain(Source* first, Source* second, Pool* pool) noexcept
      : first_(this, first), second_(this, second), pool_(this, pool) {}

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<Source>(); }
  void Destroy() noexcept override;

  // The first source's; raises the null-reference error when it is gone.
  std::string GetName() override { return first_.Deref()->GetName(); }
  uint32_t GetId() override { return first_.Deref()->GetId(); }
  ResultRef<RemoteProxy> QueryMemberById(uint32_t memberId) override {
    return Choose([memberId](Source* s) { return s->QueryMemberById(memberId); });
  }
  ResultRef<RemoteProxy> QueryMemberByName(std::string_view name, bool ignoreCase) override {
    return Choose([name, ignoreCase](Source* s) { return s->QueryMemberByName(name, ignoreCase); });
  }
  ResultRef<InterfaceLookup> BindToObject(RefObject* object) override;
  InfoCursorPtr ListMembers(RefObject* source) override;

  // The sources as stored (tests).
  Source* First() const noexcept { return first_.Stored(); }
  Source* Second() const noexcept { return second_.Stored(); }

 private:
  template <typename F>
  ResultRef<RemoteProxy> Choose(F query);

  MemberRefPtr<Source> first_;
  MemberRefPtr<Source> second_;
  MemberRefPtr<Pool, kMemberWeak> pool_;
};

using ChainedDescription = DescriptionChain<InterfaceDescription, false>;
using RankedChainedDescription = DescriptionChain<InterfaceDescription, true>;
using ChainedLookup = DescriptionChain<InterfaceLookup, false>;
using RankedChainedLookup = DescriptionChain<InterfaceLookup, true>;

// The factories: a chain of two sources (both set; with one source callers
// use it directly). Thread-safe.
ResultRef<InterfaceDescription> CreateChainedDescription(InterfaceDescription* first,
                                                         InterfaceDescription* second);
ResultRef<InterfaceDescription> CreateRankedChainedDescription(InterfaceDescription* first,
                                                               InterfaceDescription* second);
ResultRef<InterfaceLookup> CreateChainedLookup(InterfaceLookup* first, InterfaceLookup* second);
ResultRef<InterfaceLookup> CreateRankedChainedLookup(InterfaceLookup* first,
                                                     InterfaceLookup* second);

}  // namespace Processor
