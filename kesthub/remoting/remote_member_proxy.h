// The client object of one remote member: it answers the member-info
// interfaces exactly as far as the member's kind flags allow and turns
// reading and writing a property and calling a method or constructor into
// Invoke requests on the member-info object the server exported. Made by
// the member holder (remote_member_holder.h); also the argument cursor
// over its argument holders.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/member_ref.h"
#include "interfaces/member_info_interfaces.h"
#include "remoting/member_requests.h"
#include "remoting/remote_member_holder.h"
#include "remoting/remote_parameters.h"

namespace Processor::Remoting {

// Owned by its users (counted references); holds the member's remote
// references from its making to its destruction, when it gives them back
// through a posted release. Any thread: every Get, Set and Call sends one
// Invoke and waits for it; the argument list only grows, under the
// proxy's lock. Argument values are shared by all callers of one proxy,
// as the member's faces hand the same argument holders to everyone.
class RemoteMemberProxy final : public virtual ReadWriteProperty,
                                public virtual DefaultProperty,
                                public virtual MethodInvoker,
                                public virtual ConstructorInfo,
                                public virtual InterfaceIdSource {
 public:
  RemoteMemberProxy(const MemberDescription& description, RemoteTarget* target,
                    MemberOwner* owner, std::string name, ParameterList* parameters);
  ~RemoteMemberProxy() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<ReadWriteProperty>(); }

  uint32_t GetId() override { return description_.memberId; }
  std::string GetName() override { return name_; }
  ValueDescriptor GetType() override {
    return {description_.valueType, description_.resultInterfaceId};
  }
  uint32_t GetInterfaceId() override { return description_.interfaceId; }

  Variant Get() override;
  bool Set(const Variant& value) override;
  bool Call(Variant& result) override;
  Variant Construct() override;

  // Parameters compare byte for byte; the flag is accepted only.
  ResultRef<ParameterInfo> FindParameter(std::string_view name, bool ignoreCase) override;
  ResultRef<ThreadMessageTarget> FindArgument(std::string_view name, bool ignoreCase) override;
  uint32_t GetParameterCount() override;
  // The argument cursor, whatever the kind.
  InfoCursorPtr CreateCursor(uint32_t kind) override;

  // The argument holders as loaded so far (the cursor's view).
  uint32_t ArgumentCount() const;
  ResultRef<ArgumentHolder> ArgumentAt(uint32_t index) const;

 private:
  // Loads the parameters once and grows one argument holder per parameter
  // not yet covered.
  void LoadArguments();
  ResultRef<ArgumentHolder> FindHolder(std::string_view name);
  ResultRef<RemoteTarget> Target() const { return target_.Deref(); }

  const MemberDescription description_;
  MemberRefPtr<MemberOwner> owner_;
  MemberRefPtr<RemoteTarget> target_;
  const std::string name_;
  MemberRefPtr<ParameterList> parameters_;
  mutable std::mutex lock_;
  std::vector<ResultRef<ArgumentHolder>> arguments_;
};

// The cursor over a member proxy's arguments: a ring in which the end
// lies between the last and the first argument, so neither direction is
// bounded. Owned by its caller; one thread at a time.
class ArgumentEnumerator final : public InfoCursor {
 public:
  explicit ArgumentEnumerator(RemoteMemberProxy* proxy) noexcept : proxy_(nullptr, proxy) {}
  void StepBack() override;
  void Next() override;
  bool IsValid() override;
  ResultRef<RefObject> CurrentItem() override;

 private:
  MemberRefPtr<RemoteMemberProxy> proxy_;
  uint32_t position_ = 0;
};

}  // namespace Processor::Remoting
