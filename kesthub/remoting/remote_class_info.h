// The client's description of a remote object's interface: what answers
// InterfaceDescription and InterfaceLookup for an object behind a handler
// table. It fetches the class and member information on demand with the
// class-level requests, keeps the members it learnt in its member cache
// and hands out member proxies through their holders. Made through
// CreateRemoteClassInfo, whose address the object bus hands to the import
// entries; released objects wait in a pool of at most ten for reuse.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/chain_pool.h"
#include "core/member_ref.h"
#include "interfaces/interface_description.h"
#include "remoting/member_cache.h"
#include "remoting/member_requests.h"
#include "remoting/remote_member_holder.h"

namespace Processor::Remoting {

// What CreateRemoteClassInfo is made from.
struct RemoteClassInfoRecord {
  RemoteTarget* target;
  uint32_t interfaceId;
  uint8_t isDescription;  // the remote object is itself a plain description
};

// Owned by its users (counted references); it links its target weakly,
// so once the remote object's root is gone its lookups answer null. Any
// thread: its fields are guarded by its lock, which is never held across
// a request; the first thread to send a class-level request is waited
// for by the others (the asking thread may come back in). Its final
// release resets it and parks it in the pool.
class RemoteClassInfo final : public virtual InterfaceLookup,
                              public virtual MemberOwner,
                              public PooledChain {
 public:
  using Pool = ChainPool<RemoteClassInfo>;

  // Taken from the pool when it has one, else made.
  static ResultRef<RemoteClassInfo> Make(const RemoteClassInfoRecord& record);
  RemoteClassInfo(const RemoteClassInfoRecord& record, Pool* pool);

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<InterfaceDescription>(); }
  void Destroy() noexcept override;

  // The class name; one QueryClassInfo at most, and a server that sends
  // no name leaves it empty.
  std::string GetName() override;
  uint32_t GetId() override;
  ResultRef<RemoteProxy> QueryMemberById(uint32_t memberId) override;
  ResultRef<RemoteProxy> QueryMemberByName(std::string_view name, bool ignoreCase) override;
  // Itself for an object's lookup; for a plain description the lookup the
  // server binds it to (BindDescription).
  ResultRef<InterfaceLookup> BindToObject(RefObject* object) override;
  // The member cursor (QueryMembers once); null once the target is gone.
  InfoCursorPtr ListMembers(RefObject* source) override;
  InfoCursorPtr CreateCursor(uint32_t) override { return ListMembers(nullptr); }

  void RemoveMember(MemberHolder* holder) override { members_.Remove(holder); }
  std::string OwnerName() override;
  KestrumObjectRef GetObjectId() override;

  // What ReadClassReply stores: the name, and an interface id other than
  // the two description ids.
  void SetNameFromReply(std::string_view name);
  void SetInterfaceIdFromReply(uint32_t id);

  // The cache (readers and tests).
  MemberCache& Members() noexcept { return members_; }

 private:
  void Initialise(const RemoteClassInfoRecord& record) noexcept;
  // Sends QueryClassInfo unless one was sent; waits for another thread's.
  void AskClassInfo(RemoteTarget& target);
  void AskMembers(RemoteTarget& target);
  ResultRef<RemoteProxy> FindMemberByIdCached(RemoteTarget& target, uint32_t memberId);

  mutable std::mutex lock_;
  std::condition_variable answered_;
  uint32_t askingThread_ = 0;
  std::string name_;
  uint32_t interfaceId_ = 0;
  MemberRefPtr<RemoteTarget, kMemberWeak> target_;
  MemberCache members_;
  bool membersLoaded_ = false;
  bool classInfoAsked_ = false;
  bool isDescription_ = false;
  MemberRefPtr<Pool, kMemberWeak> pool_;
};

// Reads a reply to QueryClassInfo, QueryMembers or QueryMemberByName into
// the class info: its name and id, and one holder per member entry; a
// member object without a name before it is filed under `askedName` (once).
// A member object no holder keeps is given back at once. A malformed reply
// raises 0x120018 after the member objects of its readable part are given
// back; a failed rebind is raised after the walk is finished.
void ReadClassReply(const KestrumTaggedBlock* reply, RemoteClassInfo& info, RemoteTarget* target,
                    std::string_view askedName = {});

// The client-object factory of the import entries: a class info's
// InterfaceDescription face for the record.
ResultRef<InterfaceDescription> CreateRemoteClassInfo(const RemoteClassInfoRecord& record);
using ClientObjectFactory = ResultRef<InterfaceDescription> (*)(const RemoteClassInfoRecord&);
ClientObjectFactory GetClientObjectFactory() noexcept;

}  // namespace Processor::Remoting
