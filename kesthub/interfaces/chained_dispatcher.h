// The member dispatcher of an object that serves the members of two
// implementations: a member id goes to the first dispatcher and, when that
// one does not know it, to the second. Longer chains nest. Asked for by the
// enumerators whose facets are parts of one object and by composite
// objects of the object protocol.
#pragma once

#include <cstdint>

#include "core/member_ref.h"
#include "interfaces/interface_description.h"

namespace Processor {

// Two dispatchers seen as one. Holds each through a counted collector link;
// either may be null or gone, and then counts as one that knows no member.
// Immutable after its making; any thread.
class ChainedMemberDispatcher final : public virtual MemberDispatcher {
 public:
  ChainedMemberDispatcher(MemberDispatcher* first, MemberDispatcher* second) noexcept
      : first_(this, first), second_(this, second) {}
  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<MemberDispatcher>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<MemberDispatcher>(); }
  // The first's answer when it serves the member, else the second's.
  bool Dispatch(uint32_t memberId, const void* request, uint32_t size,
                KestrumTaggedBlock** reply) noexcept override;

 private:
  MemberRefPtr<MemberDispatcher> first_;
  MemberRefPtr<MemberDispatcher> second_;
};

// A new chain over `first` and `second` (either may be null); the caller
// keeps its own references.
ResultRef<MemberDispatcher> CreateChainedDispatcher(MemberDispatcher* first,
                                                    MemberDispatcher* second);

}  // namespace Processor
