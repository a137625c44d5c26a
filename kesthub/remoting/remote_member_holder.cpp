/*
 * Keeps what a client knows of one remote member and turns it into a proxy on demand. Replies flow
 * through ReadMemberReply into the setters; GetMember sends the lookup, and MakeProxy asks for a
 * description if none has come, then hands the references over. The setters take lock_ themselves,
 * so requests and reply reading must run with it released. askingThread_ and answered_ keep a
 * second thread from asking while the first still waits.
 */
#include "remoting/remote_member_holder.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "boundary/error_block.h"
#include "bus/object_registry.h"
#include "boundary/value_record.h"
#include "boundary/value_record_variant.h"
#include "core/current_thread.h"
#include "core/error.h"
#include "remoting/block_check.h"
#include "remoting/element_writers.h"
#include "remoting/member_replies.h"
#include "remoting/object_protocol.h"
#include "remoting/object_table_handler.h"
#include "remoting/remote_member_proxy.h"

namespace Processor::Remoting {

using namespace Protocol;

namespace {

constinit MemberRebinder g_rebinder = nullptr;

// The acquire load pairs with the release store in SetMemberRebinderForTest, and the pointer is
// read once, so the one tested for null is the one called.
void Rebind(uint32_t key) {
  const MemberRebinder rebinder = __atomic_load_n(&g_rebinder, __ATOMIC_ACQUIRE);
  if (rebinder != nullptr) {
    rebinder(key);
    return;
  }
  RebindRegisteredObject(key);
}

constexpr uint64_t kMemberNotFoundClientLineTag = ServingLineTag(0x41c70003);

// The text travels as the error's token, for example "Test.Fixture::Nope" or
// "Test.Fixture::0x7777".
[[noreturn]] void ThrowMemberNotFound(const std::string& text) {
  throw Common::Error(MakeTokenError(LineTagA(kMemberNotFoundClientLineTag),
                                     LineTagB(kMemberNotFoundClientLineTag), kErrorMemberNotFound,
                                     u"Member not found", text.c_str()));
}

// At most ten characters and the terminator are written (0xffffffff), so sixteen bytes are enough.
std::string HexId(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", id);
  return text;
}

}  // namespace

void SetMemberRebinderForTest(MemberRebinder rebinder) noexcept {
  __atomic_store_n(&g_rebinder, rebinder, __ATOMIC_RELEASE);
}

MemberHolder::MemberHolder(std::string name)
    : proxy_(this), target_(this), parameters_(this), name_(std::move(name)) {}

// A count above zero means that no proxy took the references over, so they are given back here in
// one release carrying the whole count. After MakeProxy the count is 0 and the proxy's destructor
// does this instead.
MemberHolder::~MemberHolder() {
  if (referenceCount_ == 0) return;
  if (ResultRef<RemoteTarget> target = target_.Resolve()) {
    PostMemberRelease(*target, memberObject_, referenceCount_);
  }
}

ResultRef<RemoteProxy> MemberHolder::GetProxy() {
  ResultRef<RemoteMemberProxy> proxy = proxy_.Resolve();
  if (!proxy) return {};
  return ResultRef<RemoteProxy>(proxy.get());
}

// The request is built in a callback, which GetMember runs only when it needs a reference and
// after it has rejected a null target. No asked name is passed on, so a proxy made this way has an
// empty name if no reply supplied one.
ResultRef<RemoteProxy> MemberHolder::GetMemberById(uint32_t memberId, RemoteTarget* target,
                                                   MemberOwner* owner) {
  const std::string ownerName = owner != nullptr ? owner->OwnerName() : std::string();
  return GetMember(
      target, owner, {},
      [&] {
        TaggedBlockWriter request(kQueryMemberByName);
        request.AddObjectRef(TargetObjectId(*target));
        request.AddU32(kTagMemberId, memberId);
        return SendMemberRequest(*target, 5, request);
      },
      ownerName + "::" + HexId(memberId));
}

ResultRef<RemoteProxy> MemberHolder::GetMemberByName(std::string_view name, RemoteTarget* target,
                                                     MemberOwner* owner, uint32_t ignoreCase) {
  const std::string ownerName = owner != nullptr ? owner->OwnerName() : std::string();
  return GetMember(
      target, owner, name,
      [&] {
        TaggedBlockWriter request(kQueryMemberByName);
        request.AddObjectRef(TargetObjectId(*target));
        // The flag is left out for an exact lookup; NormalizeFlag brings the caller's value into
        // the form that is sent.
        if (ignoreCase != 0) request.AddU32(kTagIgnoreCase, NormalizeFlag(ignoreCase));
        AddMemberName(request, name);
        return SendMemberRequest(*target, 5, request);
      },
      ownerName + "::" + std::string(name));
}

// Runs the lookup as one asker at a time. The lock is dropped before the callback, because the
// reply is read through setters that lock again, and askingThread_ marks the work as taken
// meanwhile.
template <typename Request>
ResultRef<RemoteProxy> MemberHolder::GetMember(RemoteTarget* target, MemberOwner* owner,
                                               std::string_view askedName, Request&& query,
                                               const std::string& notFoundText) {
  if (target == nullptr) ThrowNullReference();
  const uint32_t me = CurrentThreadId();
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    if (ResultRef<RemoteMemberProxy> proxy = proxy_.Resolve()) {
      return ResultRef<RemoteProxy>(proxy.get());
    }
    // The asking thread passes straight through, since waiting for its own answer would never end.
    // A woken waiter goes round the loop: it finds the proxy, or becomes the asker itself if the
    // first attempt failed.
    if (askingThread_ == 0 || askingThread_ == me) break;
    answered_.wait(guard);
  }
  // Saved so that a nested call restores the outer call's mark: if thread 7 comes back in,
  // previous is 7 and stays set when the inner call ends. Only the outermost call puts it back to
  // 0.
  const uint32_t previous = askingThread_;
  askingThread_ = me;
  // References left from an earlier reply are enough to make a proxy, so the lookup is skipped.
  // Once a proxy has taken them and died, the count is 0 and the server is asked again.
  const bool needQuery = referenceCount_ == 0;
  guard.unlock();

  ResultRef<RemoteProxy> made;
  try {
    if (needQuery) {
      OwnedReply reply = query();
      ReadMemberReply(reply.get(), *this, target);
      if (ReferenceCount() == 0) {
        // A member the server no longer has leaves the cache, so that a
        // later lookup asks again instead of finding a dead entry.
        if (owner != nullptr) owner->RemoveMember(this);
        ThrowMemberNotFound(notFoundText);
      }
    }
    made = MakeProxy(target, owner, askedName);
  } catch (...) {
    // The failure path must clear the mark and wake the waiters too, or they would sleep on an
    // answer that never comes.
    guard.lock();
    askingThread_ = previous;
    answered_.notify_all();
    throw;
  }
  guard.lock();
  askingThread_ = previous;
  answered_.notify_all();
  return made;
}

// Returns the living proxy if there is one, otherwise builds it from the fields under the lock.
// The caller must have checked target and left lock_ free.
ResultRef<RemoteProxy> MemberHolder::MakeProxy(RemoteTarget* target, MemberOwner* owner,
                                               std::string_view askedName) {
  std::unique_lock<std::mutex> guard(lock_);
  if (ResultRef<RemoteMemberProxy> proxy = proxy_.Resolve()) {
    return ResultRef<RemoteProxy>(proxy.get());
  }
  // Kind flags or a value type from any earlier reply count as a description. The object key is
  // copied first, since the lock is released for the request.
  if (!described_) {
    const uint32_t memberObject = memberObject_;
    guard.unlock();
    TaggedBlockWriter request(kQueryMemberInfo);
    AddMemberObject(request, memberObject);
    OwnedReply reply = SendMemberRequest(*target, 6, request);
    ReadMemberReply(reply.get(), *this, target);
    guard.lock();
    // A nested call on the asking thread may have made the proxy while the lock was open; a second
    // one would split the references from it.
    if (ResultRef<RemoteMemberProxy> proxy = proxy_.Resolve()) {
      return ResultRef<RemoteProxy>(proxy.get());
    }
  }
  ResultRef<ParameterList> parameters = parameters_.Resolve();
  if (!parameters) {
    // Only a method whose parameters are still unknown gets a list that can come back to
    // LoadParameters; other members get a plain one.
    const bool loading = !parametersKnown_ && (kindFlags_ & kKindMethod) != 0;
    parameters = ResultRef<ParameterList>::Adopt(loading ? new ParameterList(this)
                                                         : new ParameterList());
    parameters_.Assign(parameters.get());
  }
  MemberDescription description;
  description.memberObject = memberObject_;
  description.referenceCount = referenceCount_;
  description.memberId = memberId_;
  description.interfaceId = interfaceId_;
  description.kindFlags = kindFlags_;
  description.valueType = valueType_;
  description.resultInterfaceId = resultInterfaceId_;
  // A name from a reply or the constructor wins; the asked name fills in only when the holder has
  // none.
  const std::string name = name_.empty() ? std::string(askedName) : name_;
  ResultRef<RemoteMemberProxy> proxy = ResultRef<RemoteMemberProxy>::Adopt(
      new RemoteMemberProxy(description, target, owner, name, parameters.get()));
  proxy_.Assign(proxy.get());
  // The proxy gives these references back from now on.
  referenceCount_ = 0;
  return ResultRef<RemoteProxy>(proxy.get());
}

// For the id 0x80000005 the key is 5 and the counted bit is set. The count is looked at twice
// because the rebind in between runs without the lock.
bool MemberHolder::SetMemberObject(uint32_t id, RemoteTarget* target) {
  const uint32_t key = id & KESTRUM_OBJECT_ID_KEY_MASK;
  const bool counted = (id & KESTRUM_OBJECT_ID_COUNTED) != 0;
  // Deals with an id that arrives when one is already held. The lock is released before a foreign
  // key is given back, so no request is made under it.
  auto another = [&](std::unique_lock<std::mutex>& guard) {
    if (memberObject_ == key) {
      referenceCount_++;
      return true;
    }
    guard.unlock();
    if (!counted) return true;
    if (target != nullptr) ReleaseMemberObject(*target, key, 1);
    return false;
  };
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (referenceCount_ != 0) return another(guard);
  }
  // The rebind goes first: a key it refuses is given back, never kept.
  try {
    Rebind(key);
  } catch (...) {
    if (counted && target != nullptr) ReleaseMemberObject(*target, key, 1);
    throw;
  }
  std::unique_lock<std::mutex> guard(lock_);
  // Another thread may have stored a member object during the rebind; this id is then treated as a
  // further one instead of overwriting it.
  if (referenceCount_ != 0) return another(guard);
  referenceCount_ = 1;
  memberObject_ = key;
  target_.Assign(target);
  return true;
}

void MemberHolder::SetKindFlags(uint32_t flags) {
  std::lock_guard<std::mutex> guard(lock_);
  kindFlags_ = flags;
  described_ = true;
}

void MemberHolder::SetResultInterfaceId(uint32_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  resultInterfaceId_ = id;
}

void MemberHolder::SetInterfaceId(uint32_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  interfaceId_ = id;
}

void MemberHolder::SetMemberId(uint32_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  memberId_ = id;
  hasMemberId_ = true;
}

void MemberHolder::SetValueType(uint32_t kind) {
  std::lock_guard<std::mutex> guard(lock_);
  valueType_ = ValueKindToVariantType(kind);
  described_ = true;
}

void MemberHolder::SetName(std::string_view name) {
  std::lock_guard<std::mutex> guard(lock_);
  if (name_.empty()) name_ = name;
}

// The first parameter marks the whole set as known, so a description that carries parameters
// spares the later query. The list is grown after lock_ is released.
ResultRef<ParameterEntry> MemberHolder::AddParameter(std::string_view name) {
  ResultRef<ParameterList> list;
  {
    std::lock_guard<std::mutex> guard(lock_);
    parametersKnown_ = true;
    list = parameters_.Resolve();
    if (!list) {
      list = ResultRef<ParameterList>::Adopt(new ParameterList());
      parameters_.Assign(list.get());
    }
  }
  return list->AddParameter(name);
}

// Returns without a request when the parameters are known or the member is no method. The key and
// target are copied under the lock and used outside it, because reading the reply calls
// AddParameter, which locks again.
void MemberHolder::LoadParameters() {
  uint32_t memberObject;
  ResultRef<RemoteTarget> target;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (parametersKnown_ || (kindFlags_ & kKindMethod) == 0) return;
    memberObject = memberObject_;
    target = target_.Resolve();
  }
  if (!target) ThrowNullReference();
  TaggedBlockWriter request(kQueryMethodParameters);
  AddMemberObject(request, memberObject);
  OwnedReply reply = SendMemberRequest(*target, 7, request);
  ReadMemberReply(reply.get(), *this, target.get());
  // A method without parameters is known as well once asked.
  std::lock_guard<std::mutex> guard(lock_);
  parametersKnown_ = true;
}

std::string MemberHolder::Name() const {
  std::lock_guard<std::mutex> guard(lock_);
  return name_;
}

// The separate flag keeps a member whose id never arrived from matching a search for 0.
bool MemberHolder::MemberIdIs(uint32_t id) const {
  std::lock_guard<std::mutex> guard(lock_);
  return hasMemberId_ && memberId_ == id;
}

uint32_t MemberHolder::ReferenceCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return referenceCount_;
}

uint32_t MemberHolder::MemberObject() const {
  std::lock_guard<std::mutex> guard(lock_);
  return memberObject_;
}

// Parameter elements go to the ParameterReading first; an element that starts on the member itself
// ends the current parameter. A null reply leaves the holder untouched and answers false.
bool ReadMemberReply(const KestrumTaggedBlock* reply, MemberHolder& holder, RemoteTarget* target) {
  if (reply == nullptr) return false;
  const CheckedBlock checked = CheckReply(reply, target);
  ParameterReading parameters;
  bool kept = false;
  std::optional<Common::Error> pending;
  checked.Walk([&](const TaggedElementView& e) {
    if (parameters.Read(e, &holder)) return;
    if (IsMemberElement(e.tag)) parameters.End();
    switch (e.tag) {
      case kTagMemberObject:
        try {
          kept = holder.SetMemberObject(e.PayloadU32(0), target);
        } catch (const Common::Error& error) {
          // The first refused rebind is kept and raised after the walk, so later elements are
          // still read and their references are not lost.
          if (!pending) pending.emplace(error);
          kept = false;
        }
        return;
      case kTagMemberName: holder.SetName(ElementText(e)); return;
      case kTagInterfaceId: holder.SetInterfaceId(e.PayloadU32()); return;
      case kTagMemberId: holder.SetMemberId(e.PayloadU32()); return;
      case kTagKindFlags: holder.SetKindFlags(e.PayloadU32()); return;
      case kTagValueType: holder.SetValueType(e.PayloadU32()); return;
      case kTagTypeInterfaceId: holder.SetResultInterfaceId(e.PayloadU32()); return;
      case kTagError: ThrowCarriedError(e);
      default: return;
    }
  });
  if (pending) throw *pending;
  return kept;
}

}  // namespace Processor::Remoting
