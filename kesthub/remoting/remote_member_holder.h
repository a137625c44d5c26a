// The client's record of one remote member: the member-info object the
// server exported for it and the references that came with it, its kind
// flags, ids, value type, name and parameters. Filled by the reply
// readers; makes the member's proxy on first use and hands its references
// to it. Kept by a class info's member cache (remote_class_info.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "boundary/tagged_block.h"
#include "core/member_ref.h"
#include "interfaces/member_info_interfaces.h"
#include "remoting/member_requests.h"
#include "remoting/remote_parameters.h"

namespace Processor::Remoting {

class MemberHolder;
class RemoteMemberProxy;

// What holders and proxies need of the class info that made them; it cuts
// the cycle between the class info, its holders and their proxies.
// Implemented by RemoteClassInfo. Any thread.
// Its id is the class info's own, which answers it with itself.
class MemberOwner : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x9cf1ada6;
  // Takes the holder's entry out of the cache (when it is still there).
  virtual void RemoveMember(MemberHolder* holder) = 0;
  // The class name as known now (no request), for error texts.
  virtual std::string OwnerName() = 0;
  // The remote object's 64-bit id; {0, 0} once it is gone.
  virtual KestrumObjectRef GetObjectId() = 0;
};

// What a member proxy copies from its holder when it is made.
struct MemberDescription {
  uint32_t memberObject = 0;  // the 29-bit key
  uint32_t referenceCount = 0;
  uint32_t memberId = 0;
  uint32_t interfaceId = 0;
  uint32_t kindFlags = 0;
  uint32_t valueType = TEmpty;
  uint32_t resultInterfaceId = 0;
};

// Re-points the registry entry of a received member object at its bound
// object; RebindRegisteredObject unless a test installs another (null:
// back to that). Raises when the key is not registered.
using MemberRebinder = void (*)(uint32_t key);
void SetMemberRebinderForTest(MemberRebinder rebinder) noexcept;

// One member of one remote object. Owned by the member cache and by
// member enumerators' snapshots (counted links); its proxy is linked
// weakly. Any thread: the fields are guarded by the holder's lock, which
// is never held across a request. The first thread to ask for the proxy
// sends what is needed; a concurrent asker waits for that answer, and the
// asking thread may come back in (a callback) without waiting.
class MemberHolder final : public ParameterSource {
 public:
  explicit MemberHolder(std::string name);
  // Gives the references it still holds back through a posted release.
  ~MemberHolder() override;

  // The proxy, made when needed: asks the server for the member (by id or
  // by name) only when the holder holds no reference, then describes it
  // once. A member the server does not return raises 0x120003 "Member not
  // found" naming owner::0x<id> or owner::name.
  ResultRef<RemoteProxy> GetMemberById(uint32_t memberId, RemoteTarget* target,
                                       MemberOwner* owner);
  ResultRef<RemoteProxy> GetMemberByName(std::string_view name, RemoteTarget* target,
                                         MemberOwner* owner, uint32_t ignoreCase);
  // The proxy when it lives, else null.
  ResultRef<RemoteProxy> GetProxy();

  // Takes one received member object (the raw id as it came): the first
  // is rebound and kept, the same again counted, a different one with
  // bit 31 given back at once (false), one without bit 31 ignored. A
  // failed rebind gives that reference back and raises.
  bool SetMemberObject(uint32_t id, RemoteTarget* target);
  void SetKindFlags(uint32_t flags);
  void SetResultInterfaceId(uint32_t id);
  void SetInterfaceId(uint32_t id);
  void SetMemberId(uint32_t id);
  // A ValueRecord kind, kept as a Variant tag.
  void SetValueType(uint32_t kind);
  // A name from a reply; kept only while the holder has none.
  void SetName(std::string_view name);
  ResultRef<ParameterEntry> AddParameter(std::string_view name);

  // The parameter query a loading list asks for (ParameterSource).
  void LoadParameters() override;

  std::string Name() const;
  // The member id when one was received.
  bool MemberIdIs(uint32_t id) const;
  uint32_t ReferenceCount() const;
  uint32_t MemberObject() const;

 private:
  template <typename Request>
  ResultRef<RemoteProxy> GetMember(RemoteTarget* target, MemberOwner* owner,
                                   std::string_view askedName, Request&& query,
                                   const std::string& notFoundText);
  ResultRef<RemoteProxy> MakeProxy(RemoteTarget* target, MemberOwner* owner,
                                   std::string_view askedName);

  mutable std::mutex lock_;
  std::condition_variable answered_;
  uint32_t askingThread_ = 0;

  MemberRefPtr<RemoteMemberProxy, kMemberWeak> proxy_;
  MemberRefPtr<RemoteTarget> target_;
  MemberRefPtr<ParameterList> parameters_;
  uint32_t memberObject_ = 0;
  uint32_t kindFlags_ = 0;
  uint32_t interfaceId_ = 0;
  uint32_t memberId_ = 0;
  std::string name_;
  uint32_t valueType_ = TEmpty;
  uint32_t resultInterfaceId_ = 0;
  uint32_t referenceCount_ = 0;
  bool described_ = false;
  bool parametersKnown_ = false;
  bool hasMemberId_ = false;
};

// Reads a reply to one of the holder's own requests (QueryMemberByName,
// QueryMemberInfo, QueryMethodParameters) into the holder. Answers whether
// a member object came and was kept. A malformed reply raises 0x120018
// after the member objects of its readable part are given back; a carried
// error is raised; a failed rebind is raised after the walk is finished.
// The caller frees the reply.
bool ReadMemberReply(const KestrumTaggedBlock* reply, MemberHolder& holder, RemoteTarget* target);

}  // namespace Processor::Remoting
