// The description a chunk context gives of itself ("Processor:Context"):
// its members are the context's named objects, each a read-only property
// of type TInterface whose value is the object. Made for each request of a
// context's InterfaceLookup; what scripts and member lookups see of the
// named companions of an object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/chunk_context.h"
#include "core/member_ref.h"
#include "interfaces/interface_description.h"

namespace Processor {

// One named object seen as a member. Immutable; any thread.
class ContextMember final : public virtual RemoteProxyExtension2 {
 public:
  ContextMember(std::string name, RefObject* object) noexcept;
  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<RemoteProxyExtension2, RemoteProxyExtension, RemoteProxy>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<RemoteProxyExtension2>(); }
  uint32_t GetId() override { return 0; }
  std::string GetName() override { return name_; }
  ValueDescriptor GetType() override { return {TInterface, 0}; }
  // The object as a TInterface value; TEmpty once the link is empty.
  Variant Get() override;

 private:
  std::string name_;
  MemberRefPtr<RefObject> object_;
};

// Keeps its context alive through a strong link. Any thread: the context
// locks itself.
class ContextDescription final : public virtual InterfaceLookup {
 public:
  static constexpr const char kName[] = "Processor:Context";

  explicit ContextDescription(ChunkContextImpl* context) noexcept : context_(this, context) {}
  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<InterfaceLookup, InterfaceDescription, PlainInterface>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<InterfaceLookup>(); }
  std::string GetName() override { return kName; }
  uint32_t GetId() override { return 0; }
  ResultRef<RemoteProxy> QueryMemberById(uint32_t) override { return {}; }
  // A member carrying the name as asked; exact, or ignoring ASCII case.
  // Raises the null-reference error once the context is gone.
  ResultRef<RemoteProxy> QueryMemberByName(std::string_view name, bool ignoreCase) override;
  ResultRef<InterfaceLookup> BindToObject(RefObject*) override { return {}; }
  // The named objects as they stood when asked, in name order.
  InfoCursorPtr ListMembers(RefObject* source) override;

 private:
  MemberRefPtr<ChunkContextImpl> context_;
};

// The member cursor of a context description: a copy of the named objects
// taken when it was made, and a reference to the description (the context
// stays while the cursor is used). One thread.
class ContextMemberEnumerator final : public InfoCursor {
 public:
  ContextMemberEnumerator(ResultRef<ContextDescription> description,
                          std::vector<ChunkContextImpl::NamedObject> members) noexcept
      : description_(std::move(description)), members_(std::move(members)) {}
  // Stays on the first member.
  void StepBack() override {
    if (current_ > 0) --current_;
  }
  // Stays at the end.
  void Next() override {
    if (current_ < members_.size()) ++current_;
  }
  bool IsValid() override { return current_ < members_.size(); }
  // A new member for the current name and object.
  ResultRef<RefObject> CurrentItem() override;

 private:
  ResultRef<ContextDescription> description_;
  std::vector<ChunkContextImpl::NamedObject> members_;
  size_t current_ = 0;
};

}  // namespace Processor
