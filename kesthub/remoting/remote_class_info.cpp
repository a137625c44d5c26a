/*
 * Answers questions about a remote object's interface by sending class-level requests and caching
 * what the replies say. A lookup resolves the weak target, tries the cache, sends a request if
 * needed, lets ReadClassReply store the answer in the class info and its member holders, and then
 * looks in the cache again. AskOnce keeps the class and member list requests to one successful
 * sending each and makes other threads wait for the answer. The lock guards the fields but must be
 * free while a request runs, because storing the reply takes it again. Instances are recycled
 * through a pool, so Destroy and Initialise together must leave no trace of the previous use.
 */
#include "remoting/remote_class_info.h"

#include <cstring>
#include <optional>

#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "boundary/value_record.h"
#include "core/current_thread.h"
#include "core/error.h"
#include "remoting/block_check.h"
#include "remoting/element_writers.h"
#include "remoting/member_replies.h"
#include "remoting/object_protocol.h"

namespace Processor::Remoting {

using namespace Protocol;

ResultRef<RemoteClassInfo> RemoteClassInfo::Make(const RemoteClassInfoRecord& record) {
  ResultRef<Pool> pool = Pool::Get();
  if (RemoteClassInfo* reused = pool->Take()) {
    // A pooled object comes back without a reference for the caller, so one is added here and
    // Adopt takes it over without counting again.
    RefObject* base = reused;
    base->AddRef();
    if (const GCHandle handle = base->CollectorHandle(); handle != 0) GCReuseObject(handle);
    // Destroy cleared the pool link before parking the object; without it the next release could
    // not park it again.
    reused->pool_.Assign(pool.get());
    reused->Initialise(record);
    return ResultRef<RemoteClassInfo>::Adopt(reused);
  }
  return ResultRef<RemoteClassInfo>::Adopt(new RemoteClassInfo(record, pool.get()));
}

RemoteClassInfo::RemoteClassInfo(const RemoteClassInfoRecord& record, Pool* pool)
    : target_(this), pool_(this, pool) {
  Initialise(record);
}

// Shared by the constructor and by reuse from the pool. It does not touch `members_`: that cache
// is empty in a new object and was cleared by Destroy in a pooled one.
void RemoteClassInfo::Initialise(const RemoteClassInfoRecord& record) noexcept {
  name_.clear();
  interfaceId_ = record.interfaceId;
  target_.Assign(record.target);
  membersLoaded_ = false;
  classInfoAsked_ = false;
  isDescription_ = record.isDescription != 0;
  askingThread_ = 0;
}

void RemoteClassInfo::Destroy() noexcept {
  const GCHandle handle = this->CollectorHandle();
  // With a collector handle, a result of 0 ends the release here: nothing is reset and the object
  // is not parked.
  if (handle != 0 && GCReleaseObject(handle, 0) == 0) return;
  // Resolved before `pool_` is reset below, since the pool is still needed for Give. If the pool
  // is gone or does not take the object, the object deletes itself.
  ResultRef<Pool> pool = pool_.Resolve();
  // Parked without its name, target and members: a pooled class info
  // keeps no remote reference and no remote object alive.
  name_.clear();
  target_.Reset();
  members_.Clear();
  pool_.Reset();
  if (!pool || !pool->Give(this)) this->DeleteSelf();
}

InterfaceRef RemoteClassInfo::GetInterface(uint32_t id) {
  if (id == kRootInterfaceId) return MakeInterfaceRef<RefObject>(this);
  if (id == MemberOwner::kInterfaceId) return MakeInterfaceRef<MemberOwner>(this);
  return AnswerOneOf<InterfaceLookup, InterfaceDescription, PlainInterface>(this, id);
}

// Runs `send` at most once successfully per `asked` flag. Other threads wait while a request is in
// flight; the asking thread passes through, so a nested call for the same flag returns at once
// instead of waiting for itself. Only an exception clears the flag: a null reply still counts as
// asked.
template <typename Send>
void AskOnce(std::mutex& lock, std::condition_variable& answered, uint32_t& askingThread,
             bool& asked, Send&& send) {
  const uint32_t me = CurrentThreadId();
  std::unique_lock<std::mutex> guard(lock);
  while (askingThread != 0 && askingThread != me) answered.wait(guard);
  if (asked) return;
  // Set before sending so that a nested call on this thread does not send again. Other threads
  // cannot mistake it for a finished answer, because `askingThread` keeps them waiting.
  asked = true;
  // When one request nests inside another on the same thread, this is the thread's own id.
  // Restoring it, rather than 0, keeps the other threads waiting until the outer request is done.
  const uint32_t previous = askingThread;
  askingThread = me;
  guard.unlock();
  try {
    send();
  } catch (...) {
    guard.lock();
    asked = false;  // a failed request may be asked again
    askingThread = previous;
    answered.notify_all();
    throw;
  }
  guard.lock();
  askingThread = previous;
  answered.notify_all();
}

void RemoteClassInfo::AskClassInfo(RemoteTarget& target) {
  AskOnce(lock_, answered_, askingThread_, classInfoAsked_, [&] {
    uint32_t interfaceId;
    {
      // AskOnce has released the lock by now, so it is taken just for this copy. Holding it any
      // longer would deadlock when ReadClassReply stores the name or id.
      std::lock_guard<std::mutex> guard(lock_);
      interfaceId = interfaceId_;
    }
    TaggedBlockWriter request(kQueryClassInfo);
    request.AddObjectRef(TargetObjectId(target));
    // An id of 0 means not known yet, so the element is left out.
    if (interfaceId != 0) request.AddU32(kTagInterfaceId, interfaceId);
    OwnedReply reply = SendMemberRequest(target, 1, request);
    ReadClassReply(reply.get(), *this, &target);
  });
}

void RemoteClassInfo::AskMembers(RemoteTarget& target) {
  AskOnce(lock_, answered_, askingThread_, membersLoaded_, [&] {
    TaggedBlockWriter request(kQueryMembers);
    // The flag must come before the reference: the server stops at it.
    if (isDescription_) request.AddFlag(kTagDescriptionFlag);
    request.AddObjectRef(TargetObjectId(target));
    OwnedReply reply = SendMemberRequest(target, 2, request);
    ReadClassReply(reply.get(), *this, &target);
  });
}

std::string RemoteClassInfo::GetName() {
  // Once the target is gone no request is possible, and the name learnt so far is returned,
  // possibly empty.
  if (ResultRef<RemoteTarget> target = target_.Resolve()) AskClassInfo(*target);
  std::lock_guard<std::mutex> guard(lock_);
  return name_;
}

uint32_t RemoteClassInfo::GetId() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A known id is answered without a request; only 0 leads to one, and the result may still be 0
    // afterwards.
    if (interfaceId_ != 0) return interfaceId_;
  }
  if (ResultRef<RemoteTarget> target = target_.Resolve()) AskClassInfo(*target);
  std::lock_guard<std::mutex> guard(lock_);
  return interfaceId_;
}

void RemoteClassInfo::SetNameFromReply(std::string_view name) {
  std::lock_guard<std::mutex> guard(lock_);
  name_ = name;
}

void RemoteClassInfo::SetInterfaceIdFromReply(uint32_t id) {
  // The description ids name the kind of view, not the interface.
  if (id == kInterfaceDescriptionId || id == kInterfaceLookupId) return;
  std::lock_guard<std::mutex> guard(lock_);
  interfaceId_ = id;
}

// Unlike GetName, this sends no request, so the name is empty until a reply has brought one.
std::string RemoteClassInfo::OwnerName() {
  std::lock_guard<std::mutex> guard(lock_);
  return name_;
}

KestrumObjectRef RemoteClassInfo::GetObjectId() {
  ResultRef<RemoteTarget> target = target_.Resolve();
  if (!target) return {0, 0};
  return TargetObjectId(*target);
}

ResultRef<RemoteProxy> RemoteClassInfo::QueryMemberByName(std::string_view name, bool ignoreCase) {
  ResultRef<RemoteTarget> target = target_.Resolve();
  if (!target) return {};
  ResultRef<MemberHolder> holder = members_.FindByName(name, ignoreCase);
  if (!holder) {
    TaggedBlockWriter request(kQueryMemberByName);
    request.AddObjectRef(TargetObjectId(*target));
    if (ignoreCase) request.AddU32(kTagIgnoreCase, 1);
    if (isDescription_) request.AddFlag(kTagDescriptionFlag);
    AddMemberName(request, name);
    OwnedReply reply = SendMemberRequest(*target, 5, request);
    // The name goes along because the reply may carry the member object without a name element;
    // the object is then filed under it and the second lookup can find it.
    ReadClassReply(reply.get(), *this, target.get(), name);
    holder = members_.FindByName(name, ignoreCase);
    if (!holder) return {};
  }
  return holder->GetMemberByName(name, target.get(), this, ignoreCase ? 1 : 0);
}

ResultRef<RemoteProxy> RemoteClassInfo::FindMemberByIdCached(RemoteTarget& target,
                                                             uint32_t memberId) {
  ResultRef<MemberHolder> holder = members_.FindById(memberId);
  if (!holder) {
    TaggedBlockWriter request(kQueryMemberByName);
    request.AddObjectRef(TargetObjectId(target));
    if (isDescription_) request.AddFlag(kTagDescriptionFlag);
    request.AddU32(kTagMemberId, memberId);
    OwnedReply reply = SendMemberRequest(target, 5, request);
    // No name is known here, so a member object that arrives without one finds no holder and is
    // not cached.
    ReadClassReply(reply.get(), *this, &target);
    holder = members_.FindById(memberId);
    if (!holder) return {};
  }
  return holder->GetMemberById(memberId, &target, this);
}

ResultRef<RemoteProxy> RemoteClassInfo::QueryMemberById(uint32_t memberId) {
  ResultRef<RemoteTarget> target = target_.Resolve();
  if (!target) return {};
  if (ResultRef<RemoteProxy> member = FindMemberByIdCached(*target, memberId)) return member;
  // The direct question found nothing, so the whole member list is loaded and each proxy's id is
  // compared.
  InfoCursorPtr cursor = ListMembers(nullptr);
  for (; cursor && cursor->IsValid(); cursor->Next()) {
    ResultRef<RefObject> item = cursor->CurrentItem();
    ResultRef<RemoteProxy> member = QueryObject<RemoteProxy>(item.get());
    if (member && member->GetId() == memberId) return member;
  }
  return {};
}

ResultRef<InterfaceLookup> RemoteClassInfo::BindToObject(RefObject* object) {
  if (!isDescription_) return ResultRef<InterfaceLookup>(this);
  ResultRef<RemoteTarget> target = target_.Resolve();
  if (!target) return {};
  BindDescriptionRequest fixed{};
  fixed.code = kBindDescription;
  fixed.size = sizeof fixed;
  fixed.description = TargetObjectId(*target);
  fixed.object = RegisterObjectId(MakeInterfaceRef<RefObject>(object));
  TaggedBlockWriter request(kBindDescription);
  // Only the part behind the block header is copied, starting at the `description` field; SetSize
  // then states the full size, header included.
  std::memcpy(request.Grow(sizeof fixed - kBlockHeaderSize), &fixed.description,
              sizeof fixed - kBlockHeaderSize);
  request.SetSize(sizeof fixed);
  OwnedReply reply = SendMemberRequest(*target, 1, request);
  if (reply.get() == nullptr) return {};
  ThrowIfErrorReply(reply.get());
  // The bound lookup's id stands at +20, in a reply of the fixed layout.
  const uint8_t* bytes = RequireFixedLayout(TaggedBlockReader(reply.get()), 28);
  InterfaceRef bound = ReadObjectReference(bytes + 20);
  return QueryInterface<InterfaceLookup>(bound);
}

InfoCursorPtr RemoteClassInfo::ListMembers(RefObject*) {
  ResultRef<RemoteTarget> target = target_.Resolve();
  if (!target) return nullptr;
  AskMembers(*target);
  // The snapshot also contains members that earlier single lookups put into the cache.
  return std::make_unique<MemberEnumerator>(members_.Snapshot(), this, target.get());
}

// Reads the elements in order, with `holder` as the current member: a name element opens it and
// later elements describe it. An interface id before the first member thus belongs to the class,
// while the same tag after a member name belongs to that member.
void ReadClassReply(const KestrumTaggedBlock* reply, RemoteClassInfo& info, RemoteTarget* target,
                    std::string_view askedName) {
  if (reply == nullptr) return;
  const CheckedBlock checked = CheckReply(reply, target);
  MemberCache& members = info.Members();
  ResultRef<MemberHolder> holder;
  ParameterReading parameters;
  // An empty asked name counts as used up, so nothing is ever filed under an empty name.
  bool askedNameUsed = askedName.empty();
  std::optional<Common::Error> pending;
  checked.Walk([&](const TaggedElementView& e) {
    if (e.tag == kTagInterfaceName) {
      info.SetNameFromReply(ElementText(e));
      return;
    }
    if (parameters.Read(e, holder.get())) return;
    // A member element closes the parameter reading that came before it, so later elements are not
    // taken for parameters of the earlier member.
    if (IsMemberElement(e.tag)) parameters.End();
    switch (e.tag) {
      case kTagInterfaceId:
        if (holder) {
          holder->SetInterfaceId(e.PayloadU32());
        } else {
          info.SetInterfaceIdFromReply(e.PayloadU32());
        }
        return;
      case kTagMemberName: holder = members.Add(ElementText(e)); return;
      case kTagMemberObject: {
        const uint32_t id = e.PayloadU32(0);
        if (!holder && !askedNameUsed) {
          holder = members.Add(askedName);
          askedNameUsed = true;
        }
        if (!holder) {
          // Nobody will keep this object, so a counted reference must be handed back or the
          // server's count would stay one too high. The mask removes the counted bit, leaving the
          // key.
          if (target != nullptr && (id & KESTRUM_OBJECT_ID_COUNTED) != 0) {
            ReleaseMemberObject(*target, id & KESTRUM_OBJECT_ID_KEY_MASK, 1);
          }
          return;
        }
        // The raw id: a second, different member object with bit 31 is
        // given back by the holder at once.
        try {
          holder->SetMemberObject(id, target);
        } catch (const Common::Error& error) {
          // The walk goes on after a failure so that the remaining member objects are still stored
          // or given back; the first error is the one raised at the end.
          if (!pending) pending.emplace(error);
        }
        return;
      }
      case kTagMemberId:
        if (holder) holder->SetMemberId(e.PayloadU32());
        return;
      case kTagKindFlags:
        if (holder) holder->SetKindFlags(e.PayloadU32());
        return;
      case kTagValueType:
        if (holder) holder->SetValueType(e.PayloadU32());
        return;
      case kTagTypeInterfaceId:
        if (holder) holder->SetResultInterfaceId(e.PayloadU32());
        return;
      case kTagError: ThrowCarriedError(e);
      default: return;
    }
  });
  if (pending) throw *pending;
}

ResultRef<InterfaceDescription> CreateRemoteClassInfo(const RemoteClassInfoRecord& record) {
  ResultRef<RemoteClassInfo> info = RemoteClassInfo::Make(record);
  // The returned reference takes its own count before `info` drops the one from Make.
  return ResultRef<InterfaceDescription>(info.get());
}

ClientObjectFactory GetClientObjectFactory() noexcept { return &CreateRemoteClassInfo; }

}  // namespace Processor::Remoting
