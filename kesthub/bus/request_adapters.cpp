#include "bus/request_adapters.h"

#include <cstring>
#include <vector>

#include "boundary/block_readers.h"
#include "bus/peer_object_table.h"
#include "boundary/tagged_block_writer.h"
#include "siblings/memhost/memhost.h"

using Processor::RefObject;

namespace {

// The reply codes of the entries, which their error replies carry.
constexpr uint32_t kReplyClassInfo = 44003;
constexpr uint32_t kReplyMembers = 44004;
constexpr uint32_t kReplyInterface = 44005;
constexpr uint32_t kReplyMemberByName = 44006;
constexpr uint32_t kReplyMemberInfo = 44007;
constexpr uint32_t kReplyMethodParameters = 44008;
constexpr uint32_t kReplyInvoke = 44010;
constexpr uint32_t kReplyRelease = 44012;
constexpr uint32_t kReplyAddReference = 44016;
constexpr uint32_t kReplyStream = 44014;

// The request is the caller's writable block (see handler_table.h).
uint8_t* Bytes(const KestrumTaggedBlock* block) {
  return reinterpret_cast<uint8_t*>(const_cast<KestrumTaggedBlock*>(block));
}

bool IsIdTag(uint32_t tag) { return tag == KESTRUM_TAG_OBJECT_REF || tag == KESTRUM_TAG_OBJECT_ID; }

// An argument or result element that carries an object id: a field with
// bit 1 or 2 set and the object-reference wire type.
bool IsCarriedId(uint32_t tag) {
  return (tag & 0x60000u) != 0 && (tag & 0xffffu) == KestrumWireObjectRef;
}

[[noreturn]] void ThrowCorrupted() {
  ThrowError(kErrorCorruptedPacket, u"Corrupted packet has been received.");
}

// Calls visit(id word address, tag) for each element of a block, in order;
// a malformed block raises 0x120018. A null block has none.
template <typename F>
void ForEachElement(const KestrumTaggedBlock* block, F&& visit) {
  if (block == nullptr) return;
  TaggedBlockReader reader(block);
  if (reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
  TaggedElementView e;
  while (reader.Next(e)) visit(const_cast<uint8_t*>(e.Payload()), e);
  if (reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
}

template <typename F>
void ForEachObjectId(const KestrumTaggedBlock* block, F&& visit) {
  ForEachElement(block, [&](uint8_t* payload, const TaggedElementView& e) {
    if (IsIdTag(e.tag)) visit(payload);
  });
}

PeerIdTable* RequireTable(PeerIdTable* table) {
  if (table == nullptr) ThrowNullReference();
  return table;
}

// The fixed QueryClassInfo carries its two ids at 12 and 20.
void RequireFixedClassInfo(const KestrumTaggedBlock* request) {
  if (LoadU32(Bytes(request) + 4) < KESTRUM_FIXED_CLASS_INFO_SECOND + 4) ThrowCorrupted();
}

bool IsFixedClassInfo(const KestrumTaggedBlock* request) {
  return request != nullptr && request->code == KESTRUM_REQUEST_QUERY_CLASS_INFO_FIXED;
}

bool IsFastInvoke(const KestrumTaggedBlock* request) {
  return request != nullptr && request->code == KESTRUM_REQUEST_FAST_INVOKE;
}

// The target id of a request: the fixed QueryClassInfo's word at 12, or the
// first id element.
ObjectIdSlot TargetSlot(const KestrumTaggedBlock* request) {
  if (IsFixedClassInfo(request)) {
    RequireFixedClassInfo(request);
    return ObjectIdSlot(Bytes(request) + KESTRUM_FIXED_CLASS_INFO_TARGET);
  }
  return TaggedBlock::FindObjectId(Bytes(request));
}

// The id list of a fast invoke, checked against its size: calls visit(word
// address) for each entry's first word. A null id (key 0: a null interface
// argument) stays null on either side and is never marshalled.
template <typename F>
void ForEachFastId(const KestrumTaggedBlock* request, F&& visit) {
  uint8_t* bytes = Bytes(request);
  const uint32_t size = LoadU32(bytes + 4);
  const uint32_t count = bytes[KESTRUM_FAST_REQUEST_ID_COUNT];
  if (count == 0) return;
  uint16_t listOffset;
  std::memcpy(&listOffset, bytes + KESTRUM_FAST_REQUEST_ID_LIST, 2);
  const uint64_t start = uint64_t{KESTRUM_FAST_REQUEST_LIST_BASE} + listOffset;
  if (start + uint64_t{8} * count > size) ThrowCorrupted();
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* at = bytes + start + 8 * i;
    if ((LoadU32(at) & KESTRUM_OBJECT_ID_KEY_MASK) == 0) continue;
    visit(at);
  }
}

void RequireFastRequest(const KestrumTaggedBlock* request) {
  if (request == nullptr || LoadU32(Bytes(request) + 4) < KESTRUM_FAST_REQUEST_MIN_SIZE) {
    ThrowCorrupted();
  }
}

// The returned id of a fast reply, checked against the reply's size; null
// when the reply is no 44011 or returns none.
uint8_t* FastReplyId(KestrumTaggedBlock* reply) {
  if (reply == nullptr || reply->code != KESTRUM_REPLY_FAST) return nullptr;
  uint8_t* bytes = reinterpret_cast<uint8_t*>(reply);
  const uint32_t size = LoadU32(bytes + 4);
  if (size < KESTRUM_FAST_REPLY_MIN_SIZE) ThrowCorrupted();
  if (bytes[KESTRUM_FAST_REPLY_HAS_ID] == 0) return nullptr;
  uint16_t at;
  std::memcpy(&at, bytes + KESTRUM_FAST_REPLY_ID_AT, 2);
  const uint64_t position = uint64_t{KESTRUM_FAST_REPLY_ID_BASE} + at;
  if (position + 4 > size) ThrowCorrupted();
  return bytes + position;
}

void ClearPassOnFlag(const KestrumTaggedBlock* request) {
  Bytes(request)[KESTRUM_FAST_REQUEST_FLAGS] &= 0xfeu;
}

// The first result element of a reply that may carry an id: its id word
// when it has the object-reference wire type, else null.
uint8_t* ReturnedId(KestrumTaggedBlock* reply) {
  uint8_t* found = nullptr;
  bool stopped = false;
  ForEachElement(reply, [&](uint8_t* payload, const TaggedElementView& e) {
    if (stopped || (e.tag & 0x60000u) == 0) return;
    stopped = true;
    if (e.WireType() == KestrumWireObjectRef) found = payload;
  });
  return found;
}

// The last id element of an invoke request: the target reference.
ObjectIdSlot InvokeTarget(const KestrumTaggedBlock* request) {
  ObjectIdSlot target;
  ForEachObjectId(request, [&](uint8_t* at) { target = ObjectIdSlot(at); });
  return target;
}

template <typename F>
void ForEachArgumentId(const KestrumTaggedBlock* request, F&& visit) {
  ForEachElement(request, [&](uint8_t* payload, const TaggedElementView& e) {
    if (IsCarriedId(e.tag)) visit(payload);
  });
}

template <typename F>
void Translate(uint8_t* at, F&& translate) {
  uint32_t id = LoadU32(at);
  translate(id);
  StoreU32(at, id);
}

KestrumTaggedBlock* ReplyOf(KestrumTaggedBlock** replyOut) {
  return replyOut != nullptr ? *replyOut : nullptr;
}

template <typename F>
bool AnswerBool(uint32_t replyCode, KestrumTaggedBlock** replyOut, F&& body) noexcept {
  bool answer = false;
  AnswerErrors(replyCode, replyOut, [&] { answer = body(); });
  return answer;
}

// Entry 11 with the null-and-default test.
bool AddReferenceThrough(const HandlerTable* table, const KestrumTaggedBlock* request,
                         KestrumTaggedBlock** replyOut) {
  if (table == nullptr) ThrowNullReference();
  if (!IsReferenceEntrySet(table->addReference)) return false;
  return table->addReference(request, replyOut);
}

// The masked id of a reference-counting request, written back in place.
uint32_t MaskRequestId(const KestrumTaggedBlock* request) {
  ObjectIdSlot slot = TaggedBlock::FindObjectId(Bytes(request));
  slot.Mask();
  return slot.Get();
}

void CallEntry(RequestHandler entry, const KestrumTaggedBlock* request,
               KestrumTaggedBlock** replyOut) {
  if (entry == nullptr) ThrowHandlerTableMissing();
  entry(request, replyOut);
}

// One of the request entries of a handler table.
using RequestEntry = RequestHandler HandlerTable::*;

// The entry of the registered object the request names, called as it came.
void RegistryCall(RequestEntry entry, const KestrumTaggedBlock* request,
                  KestrumTaggedBlock** replyOut) {
  const HandlerTable* table = ObjectRegistry::GetHandlerTable(TargetSlot(request).Get());
  CallEntry(table->*entry, request, replyOut);
}

}  // namespace

void ReplaceWithErrorReply(uint32_t replyCode, const ErrorRecord* error,
                           KestrumTaggedBlock** replyOut, KestrumTaggedBlock* before) noexcept {
  if (replyOut != nullptr && *replyOut != nullptr && *replyOut != before) {
    KestrumFree(*replyOut);
    *replyOut = nullptr;
  }
  ReportError(replyCode, error, replyOut);
}

uintptr_t RequireThunk(uintptr_t thunk) {
  if (thunk == 0) {
    ThrowError(kErrorThunkUnavailable,
               u"No thunk could be made: the pool is full or has no executable memory.");
  }
  return thunk;
}

// --- Id rewriting -------------------------------------------------------------

const HandlerTable* PeerTarget(const PeerBinding& binding, ObjectIdSlot id) {
  id.Mask();
  id.Set(RequireTable(binding.context.table)->ImportId(id.Get()));
  if (binding.target == nullptr) ThrowNullReference();
  return binding.target;
}

void MarshalReplyIds(KestrumTaggedBlock* reply, const PeerContext& peer) {
  ForEachObjectId(reply, [&](uint8_t* at) {
    Translate(at, [&](uint32_t& id) { MarshalObjectIdForPeer(peer, id); });
  });
}

void ImportBlockIds(KestrumTaggedBlock* block, PeerIdTable* table) {
  if (block == nullptr) return;
  RequireTable(table);
  ForEachObjectId(block, [&](uint8_t* at) {
    Translate(at, [&](uint32_t& id) { id = table->ImportId(id); });
  });
}

void RewriteObjectRefIds(KestrumTaggedBlock* block, uint32_t& oldId, uint32_t newId) {
  ForEachObjectId(block, [&](uint8_t* at) {
    if (LoadU32(at) != oldId) return;
    StoreU32(at, newId);
    oldId = newId;
  });
}

void RestoreReplyIds(KestrumTaggedBlock* reply, uint32_t& id, uint32_t receivedId,
                     const PeerContext& peer) {
  ForEachObjectId(reply, [&](uint8_t* at) {
    Translate(at, [&](uint32_t& value) {
      if (value == id) {
        value = receivedId;
      } else {
        MarshalObjectIdForPeer(peer, value);
      }
    });
    id = receivedId;
  });
}

void RestoreImportedReplyIds(KestrumTaggedBlock* reply, uint32_t& id, uint32_t receivedId,
                             PeerIdTable* table) {
  ForEachObjectId(reply, [&](uint8_t* at) {
    Translate(at, [&](uint32_t& value) {
      if (value == id) {
        value = receivedId;
      } else {
        value = RequireTable(table)->ImportId(value);
      }
    });
    id = receivedId;
  });
}

// --- ReleaseThroughHandlerTable and the stateless reference adapters -------------

bool ReleaseThroughHandlerTable(const HandlerTable* table, uint32_t id,
                                const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  if (table == nullptr) {
    throw Common::Error(MakeModuleError(LineTagA(kAdapterLookupLineTag),
                                        LineTagB(kAdapterLookupLineTag), kErrorCallbackUnsupported,
                                        u"Callback is unsupported in the plug-in", nullptr, ""));
  }
  if (IsReferenceEntrySet(table->releaseReference)) {
    const bool release = table->releaseReference(request, replyOut);
    if (release) {
      // An unregistration that fails becomes the reply, in place of entry 12's.
      try {
        ObjectRegistry::Instance()->Remove(id);
      } catch (const Common::Error& error) {
        ReplaceWithErrorReply(kReplyRelease, error.get(), replyOut);
      }
    }
    return release;
  }
  // Entry 4 answers nothing, so neither does this path.
  CallEntry(table->forwardRelease, request, replyOut);
  return false;
}

bool RegistryAddReference(const KestrumTaggedBlock* request,
                          KestrumTaggedBlock** replyOut) noexcept {
  return AnswerBool(kReplyAddReference, replyOut, [&] {
    const uint32_t id = MaskRequestId(request);
    return AddReferenceThrough(ObjectRegistry::GetHandlerTable(id), request, replyOut);
  });
}

bool RegistryReleaseReference(const KestrumTaggedBlock* request,
                              KestrumTaggedBlock** replyOut) noexcept {
  return AnswerBool(kReplyRelease, replyOut, [&] {
    const uint32_t id = MaskRequestId(request);
    return ReleaseThroughHandlerTable(ObjectRegistry::GetHandlerTable(id), id, request, replyOut);
  });
}

// --- The peer's gate ---------------------------------------------------------------
// A request from a peer reaches only what the peer holds. Every id it
// carries that names an object of this process (its references, its
// argument ids, the two ids of a fixed class-information request, the
// target and id list of a fast invoke) must be held by the peer, checked
// for all of them before any is translated or anything is called; an id
// with bit 31 names the peer's own object and is imported as it comes.

namespace {

void RequireHeldByPeer(PeerIdTable* table, uint32_t id) {
  const uint32_t key = id & KESTRUM_OBJECT_ID_KEY_MASK;
  if (table == nullptr || table->ImportedCount(key) == 0) {
    ThrowUnknownObjectId(kPeerHoldsLineTag, key);
  }
}

void RequireCarriedIdHeld(PeerIdTable* table, uint32_t id) {
  if ((id & KESTRUM_OBJECT_ID_COUNTED) != 0) return;
  RequireHeldByPeer(table, id);
}

// A server without a peer table has given the peer nothing: every request
// is refused.
void RequirePeerHoldsRequestIds(const PeerContext& peer, const KestrumTaggedBlock* request) {
  PeerIdTable* table = peer.table;
  if (table == nullptr || request == nullptr) ThrowUnknownObjectId(kPeerHoldsLineTag, 0);
  if (IsFixedClassInfo(request)) {
    RequireFixedClassInfo(request);
    RequireHeldByPeer(table, LoadU32(Bytes(request) + KESTRUM_FIXED_CLASS_INFO_TARGET));
    RequireCarriedIdHeld(table, LoadU32(Bytes(request) + KESTRUM_FIXED_CLASS_INFO_SECOND));
    return;
  }
  if (IsFastInvoke(request)) {
    RequireFastRequest(request);
    RequireHeldByPeer(table, LoadU32(Bytes(request) + KESTRUM_FAST_REQUEST_TARGET));
    ForEachFastId(request, [&](uint8_t* at) { RequireCarriedIdHeld(table, LoadU32(at)); });
    return;
  }
  ForEachElement(request, [&](uint8_t* payload, const TaggedElementView& e) {
    if (IsIdTag(e.tag)) {
      RequireHeldByPeer(table, LoadU32(payload));
    } else if (IsCarriedId(e.tag)) {
      RequireCarriedIdHeld(table, LoadU32(payload));
    }
  });
}

// Gives back one reference on a local id through its registered table.
void ReleaseOneLocal(uint32_t id) noexcept {
  try {
    TaggedBlockWriter release = MakeReleaseReferenceRequest(KestrumObjectRef{id, 0}, 1);
    KestrumTaggedBlock* reply = nullptr;
    ReleaseThroughHandlerTable(ObjectRegistry::GetHandlerTable(id), id,
                               reinterpret_cast<const KestrumTaggedBlock*>(release.Data()),
                               &reply);
    KestrumFree(reply);
  } catch (...) {
    // The reference is the peer's to lose; nothing here can answer it.
  }
}

// What a request from the peer borrows for the length of its call and
// gives back when the call is over, failed or not: the references taken
// over from the peer (bit 30).
class GivenBack {
 public:
  GivenBack() = default;
  GivenBack(const GivenBack&) = delete;
  GivenBack& operator=(const GivenBack&) = delete;
  ~GivenBack() {
    for (uint32_t id : ids_) ReleaseOneLocal(id);
  }
  void Add(uint32_t id) { ids_.push_back(id); }

 private:
  std::vector<uint32_t> ids_;
};

// An id of this process that a request from the peer carries, made local:
// one the peer holds is lent to the call as a plain id (the callee takes
// what it keeps; no reference rides on it that a failed call could leave
// behind); a reference the peer hands over (bit 30) is taken and given
// back after the call.
uint32_t AcceptHeldId(const PeerContext& peer, uint32_t id, GivenBack& after) {
  const uint32_t key = id & KESTRUM_OBJECT_ID_KEY_MASK;
  RequireHeldByPeer(peer.table, key);
  if ((id & KESTRUM_OBJECT_ID_LAST_PEER_REFERENCE) != 0) {
    if (!peer.table->TakeImported(key, 1)) ThrowUnknownObjectId(kPeerHoldsLineTag, key);
    after.Add(key);
  }
  return key;
}

// An argument id of a request from the peer (or the second id of a fixed
// class-information request): the peer's own object (bit 31) is imported
// as it comes, with the counted handle the callee takes over when it
// resolves it; any other as AcceptHeldId.
uint32_t AcceptArgumentId(const PeerContext& peer, uint32_t id, GivenBack& after) {
  if ((id & KESTRUM_OBJECT_ID_COUNTED) != 0) {
    MarshalObjectIdForPeer(peer, id);
    return id;
  }
  return AcceptHeldId(peer, id, after);
}

}  // namespace

// --- Registry and peer ------------------------------------------------------------
// Targets are looked up before any id of the request is marshalled, so that a
// lookup that fails leaves no reference counted on the request's behalf.

void RegistryPeerAdapters::QueryClassInfo(const KestrumTaggedBlock* request,
                                          KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyClassInfo, replyOut, [&] {
    RequirePeerHoldsRequestIds(peer_, request);
    ObjectIdSlot target = TargetSlot(request);
    uint32_t id = target.Get();
    const HandlerTable* table = ObjectRegistry::GetHandlerTable(id);
    GivenBack after;
    if (IsFixedClassInfo(request)) {
      Translate(Bytes(request) + KESTRUM_FIXED_CLASS_INFO_SECOND,
                [&](uint32_t& second) { second = AcceptArgumentId(peer_, second, after); });
    }
    CallEntry(table->queryClassInfo, request, replyOut);
    RestoreImportedReplyIds(ReplyOf(replyOut), id, target.Get(), peer_.table);
  });
}

void RegistryPeerAdapters::QueryMembers(const KestrumTaggedBlock* request,
                                        KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMembers, replyOut, [&] {
    RequirePeerHoldsRequestIds(peer_, request);
    RegistryCall(&HandlerTable::queryMembers, request, replyOut);
    ImportBlockIds(ReplyOf(replyOut), peer_.table);
  });
}

void RegistryPeerAdapters::QueryInterface(const KestrumTaggedBlock* request,
                                          KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyInterface, replyOut, [&] {
    RequirePeerHoldsRequestIds(peer_, request);
    uint32_t id = TargetSlot(request).Get();
    const uint32_t received = id;
    const HandlerTable* table = ObjectRegistry::GetHandlerTable(id);
    CallEntry(table->queryInterface, request, replyOut);
    RestoreImportedReplyIds(ReplyOf(replyOut), id, received, peer_.table);
  });
}

void RegistryPeerAdapters::QueryStream(const KestrumTaggedBlock* request,
                                       KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyStream, replyOut, [&] {
    RequirePeerHoldsRequestIds(peer_, request);
    RegistryCall(&HandlerTable::queryStream, request, replyOut);
    ImportBlockIds(ReplyOf(replyOut), peer_.table);
  });
}

void RegistryPeerAdapters::QueryMemberByName(const KestrumTaggedBlock* request,
                                             KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMemberByName, replyOut, [&] {
    RequirePeerHoldsRequestIds(peer_, request);
    RegistryCall(&HandlerTable::queryMemberByName, request, replyOut);
    ImportBlockIds(ReplyOf(replyOut), peer_.table);
  });
}

namespace {
// Entries 6 and 7 of the registry families: the id masked in place.
void MaskedRegistryCall(RequestEntry entry, const KestrumTaggedBlock* request,
                        KestrumTaggedBlock** replyOut) {
  ObjectIdSlot target = TargetSlot(request);
  target.Mask();
  const HandlerTable* table = ObjectRegistry::GetHandlerTable(target.Get());
  CallEntry(table->*entry, request, replyOut);
}
}  // namespace

void RegistryPeerAdapters::QueryMemberInfo(const KestrumTaggedBlock* request,
                                           KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMemberInfo, replyOut, [&] {
    RequirePeerHoldsRequestIds(peer_, request);
    MaskedRegistryCall(&HandlerTable::queryMemberInfo, request, replyOut);
  });
}

void RegistryPeerAdapters::QueryMethodParameters(const KestrumTaggedBlock* request,
                                                 KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMethodParameters, replyOut, [&] {
    RequirePeerHoldsRequestIds(peer_, request);
    MaskedRegistryCall(&HandlerTable::queryMethodParameters, request, replyOut);
  });
}

void RegistryPeerAdapters::Invoke(const KestrumTaggedBlock* request,
                                  KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyInvoke, replyOut, [&] {
    RequirePeerHoldsRequestIds(peer_, request);
    GivenBack after;
    if (IsFastInvoke(request)) {
      RequireFastRequest(request);
      ObjectIdSlot target(Bytes(request) + KESTRUM_FAST_REQUEST_TARGET);
      target.Mask();
      const HandlerTable* table = ObjectRegistry::GetHandlerTable(target.Get());
      ForEachFastId(request, [&](uint8_t* at) {
        Translate(at, [&](uint32_t& id) { id = AcceptArgumentId(peer_, id, after); });
      });
      ClearPassOnFlag(request);
      CallEntry(table->invoke, request, replyOut);
      if (uint8_t* id = FastReplyId(ReplyOf(replyOut))) {
        Translate(id, [&](uint32_t& value) { value = RequireTable(peer_.table)->ImportId(value); });
      }
      return;
    }
    ObjectIdSlot target = InvokeTarget(request);
    if (!target.InBlock()) return;
    target.Mask();
    const HandlerTable* table = ObjectRegistry::GetHandlerTable(target.Get());
    ForEachArgumentId(request, [&](uint8_t* at) {
      Translate(at, [&](uint32_t& id) { id = AcceptArgumentId(peer_, id, after); });
    });
    CallEntry(table->invoke, request, replyOut);
    if (uint8_t* id = ReturnedId(ReplyOf(replyOut))) {
      Translate(id, [&](uint32_t& value) { value = RequireTable(peer_.table)->ImportId(value); });
    }
  });
}

bool RegistryPeerAdapters::AddReference(const KestrumTaggedBlock* request,
                                        KestrumTaggedBlock** replyOut) noexcept {
  return AnswerBool(kReplyAddReference, replyOut, [&] {
    const uint32_t id = MaskRequestId(request);
    // One more of what the peer holds, never a first one.
    RequireHeldByPeer(peer_.table, id);
    peer_.table->RecordImported(id);
    return AddReferenceThrough(ObjectRegistry::GetHandlerTable(id), request, replyOut);
  });
}

bool RegistryPeerAdapters::ReleaseReference(const KestrumTaggedBlock* request,
                                            KestrumTaggedBlock** replyOut) noexcept {
  return AnswerBool(kReplyRelease, replyOut, [&] {
    KestrumObjectRef ref{0, 0};
    uint32_t count = 1;
    ReadReferenceRequest(request, ref, count);
    const uint32_t id = MaskRequestId(request);
    // Only what the peer holds, at most as often as it holds it.
    if (peer_.table == nullptr || !peer_.table->TakeImported(id, count)) {
      ThrowUnknownObjectId(kPeerHoldsLineTag, id);
    }
    return ReleaseThroughHandlerTable(ObjectRegistry::GetHandlerTable(id), id, request, replyOut);
  });
}

namespace {
// Entries 1, 2, 3, 5, 6, 7 and 8 of a family, bound through `pool`, written
// only once every thunk was had.
template <typename Family>
void FillFamilyTable(CallbackThunkTable& pool, HandlerTable& table) {
  HandlerTable filled = table;
  const auto bind = [&](Trampoline2 trampoline) {
    return reinterpret_cast<RequestHandler>(RequireThunk(pool.Bind(trampoline)));
  };
  filled.queryClassInfo = bind(TrampolineOf<&Family::QueryClassInfo>);
  filled.queryMembers = bind(TrampolineOf<&Family::QueryMembers>);
  filled.queryInterface = bind(TrampolineOf<&Family::QueryInterface>);
  filled.queryMemberByName = bind(TrampolineOf<&Family::QueryMemberByName>);
  filled.queryMemberInfo = bind(TrampolineOf<&Family::QueryMemberInfo>);
  filled.queryMethodParameters = bind(TrampolineOf<&Family::QueryMethodParameters>);
  filled.invoke = bind(TrampolineOf<&Family::Invoke>);
  table = filled;
}
}  // namespace

void RegistryPeerAdapters::FillTable(CallbackThunkTable& pool, HandlerTable& table) {
  FillFamilyTable<RegistryPeerAdapters>(pool, table);
}

// --- Peer binding -------------------------------------------------------------------

namespace {
// The peer's object behind the request's target, its entry called with the
// target's id made local.
void PeerCall(const PeerBinding& binding, RequestEntry entry, const KestrumTaggedBlock* request,
              KestrumTaggedBlock** replyOut) {
  const HandlerTable* table = PeerTarget(binding, TargetSlot(request));
  CallEntry(table->*entry, request, replyOut);
}

// Entries 1 and 3: the reply's references to the target get back the id the
// request came with; every other id is marshalled for the peer.
void PeerCallRestoringTarget(const PeerBinding& binding, RequestEntry entry, ObjectIdSlot target,
                             const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  const uint32_t received = target.Get();
  const HandlerTable* table = PeerTarget(binding, target);
  uint32_t id = target.Get();
  CallEntry(table->*entry, request, replyOut);
  RestoreReplyIds(ReplyOf(replyOut), id, received, binding.context);
}
}  // namespace

void PeerBindingAdapters::QueryClassInfo(const KestrumTaggedBlock* request,
                                         KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyClassInfo, replyOut, [&] {
    ObjectIdSlot target = TargetSlot(request);
    if (IsFixedClassInfo(request)) {
      Translate(Bytes(request) + KESTRUM_FIXED_CLASS_INFO_SECOND, [&](uint32_t& second) {
        second = RequireTable(binding_.context.table)->ImportId(second);
      });
    }
    PeerCallRestoringTarget(binding_, &HandlerTable::queryClassInfo, target, request, replyOut);
  });
}

void PeerBindingAdapters::QueryMembers(const KestrumTaggedBlock* request,
                                       KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMembers, replyOut, [&] {
    PeerCall(binding_, &HandlerTable::queryMembers, request, replyOut);
    MarshalReplyIds(ReplyOf(replyOut), binding_.context);
  });
}

void PeerBindingAdapters::QueryInterface(const KestrumTaggedBlock* request,
                                         KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyInterface, replyOut, [&] {
    PeerCallRestoringTarget(binding_, &HandlerTable::queryInterface, TargetSlot(request), request,
                            replyOut);
  });
}

void PeerBindingAdapters::QueryMemberByName(const KestrumTaggedBlock* request,
                                            KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMemberByName, replyOut, [&] {
    PeerCall(binding_, &HandlerTable::queryMemberByName, request, replyOut);
    MarshalReplyIds(ReplyOf(replyOut), binding_.context);
  });
}

void PeerBindingAdapters::QueryStream(const KestrumTaggedBlock* request,
                                      KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyStream, replyOut, [&] {
    PeerCall(binding_, &HandlerTable::queryStream, request, replyOut);
    MarshalReplyIds(ReplyOf(replyOut), binding_.context);
  });
}

void PeerBindingAdapters::QueryMemberInfo(const KestrumTaggedBlock* request,
                                          KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMemberInfo, replyOut,
               [&] { PeerCall(binding_, &HandlerTable::queryMemberInfo, request, replyOut); });
}

void PeerBindingAdapters::QueryMethodParameters(const KestrumTaggedBlock* request,
                                                KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMethodParameters, replyOut, [&] {
    PeerCall(binding_, &HandlerTable::queryMethodParameters, request, replyOut);
  });
}

void PeerBindingAdapters::Invoke(const KestrumTaggedBlock* request,
                                 KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyInvoke, replyOut, [&] {
    PeerIdTable* peerTable = RequireTable(binding_.context.table);
    if (IsFastInvoke(request)) {
      RequireFastRequest(request);
      ForEachFastId(request, [&](uint8_t* at) {
        Translate(at, [&](uint32_t& id) { id = peerTable->ImportId(id); });
      });
      const HandlerTable* table =
          PeerTarget(binding_, ObjectIdSlot(Bytes(request) + KESTRUM_FAST_REQUEST_TARGET));
      CallEntry(table->invoke, request, replyOut);
      if (uint8_t* id = FastReplyId(ReplyOf(replyOut))) {
        Translate(id, [&](uint32_t& value) { MarshalObjectIdForPeer(binding_.context, value); });
      }
      return;
    }
    ObjectIdSlot target = InvokeTarget(request);
    if (!target.InBlock()) return;
    ForEachArgumentId(request, [&](uint8_t* at) {
      Translate(at, [&](uint32_t& id) { id = peerTable->ImportId(id); });
    });
    const HandlerTable* table = PeerTarget(binding_, target);
    CallEntry(table->invoke, request, replyOut);
    if (uint8_t* id = ReturnedId(ReplyOf(replyOut))) {
      Translate(id, [&](uint32_t& value) { MarshalObjectIdForPeer(binding_.context, value); });
    }
  });
}

bool PeerBindingAdapters::AddReference(const KestrumTaggedBlock* request,
                                       KestrumTaggedBlock** replyOut) noexcept {
  return AnswerBool(kReplyAddReference, replyOut, [&] {
    const HandlerTable* table = PeerTarget(binding_, TaggedBlock::FindObjectId(Bytes(request)));
    return AddReferenceThrough(table, request, replyOut);
  });
}

bool PeerBindingAdapters::ReleaseReference(const KestrumTaggedBlock* request,
                                           KestrumTaggedBlock** replyOut) noexcept {
  return AnswerBool(kReplyRelease, replyOut, [&] {
    ObjectIdSlot slot = TaggedBlock::FindObjectId(Bytes(request));
    const HandlerTable* table = PeerTarget(binding_, slot);
    return ReleaseThroughHandlerTable(table, slot.Get(), request, replyOut);
  });
}

bool PeerBindingAdapters::ProxyAddReference(const KestrumTaggedBlock* request,
                                            KestrumTaggedBlock** replyOut) noexcept {
  return AnswerBool(kReplyAddReference, replyOut, [&] {
    return RequireTable(binding_.context.table)->AddExportedReference(request);
  });
}

bool PeerBindingAdapters::PeerRelease(const KestrumTaggedBlock* request,
                                      KestrumTaggedBlock** replyOut) noexcept {
  return AnswerBool(kReplyRelease, replyOut, [&] {
    PeerIdTable* peerTable = RequireTable(binding_.context.table);
    KestrumObjectRef ref{0, 0};
    uint32_t count = 1;
    ReadReferenceRequest(request, ref, count);
    if (ref.id != 0) {
      uint32_t remoteId = 0;
      uint32_t localRefs = 0;
      if (!peerTable->ReleaseExported(ref.id & KESTRUM_OBJECT_ID_KEY_MASK, count, remoteId,
                                      localRefs)) {
        // The peer's last references went: release ours on its behalf.
        TaggedBlockWriter release = MakeReleaseReferenceRequest({remoteId, ref.high}, localRefs);
        if (binding_.target == nullptr) ThrowNullReference();
        CallEntry(binding_.target->forwardRelease,
                  reinterpret_cast<const KestrumTaggedBlock*>(release.Data()), replyOut);
      }
    }
    return peerTable->IsEmpty();
  });
}

void PeerBindingAdapters::FillTable(CallbackThunkTable& pool, HandlerTable& table) {
  FillFamilyTable<PeerBindingAdapters>(pool, table);
}

// --- Registry and module ------------------------------------------------------------
// Lookups use the masked id but pass the request on unchanged, except for
// entries 6 and 7 and the invoke target, which are masked in place.

void RegistryModuleAdapters::QueryClassInfo(const KestrumTaggedBlock* request,
                                            KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyClassInfo, replyOut, [&] {
    const uint32_t received = TargetSlot(request).Get();
    uint32_t id = received & KESTRUM_OBJECT_ID_KEY_MASK;
    const HandlerTable* table = ObjectRegistry::GetHandlerTable(id);
    if (IsFixedClassInfo(request)) {
      Translate(Bytes(request) + KESTRUM_FIXED_CLASS_INFO_SECOND,
                [&](uint32_t& second) { MarshalObjectId(second, Handed()); });
    }
    CallEntry(table->queryClassInfo, request, replyOut);
    RewriteObjectRefIds(ReplyOf(replyOut), id, received);
  });
}

void RegistryModuleAdapters::QueryMembers(const KestrumTaggedBlock* request,
                                          KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMembers, replyOut,
               [&] { RegistryCall(&HandlerTable::queryMembers, request, replyOut); });
}

void RegistryModuleAdapters::QueryInterface(const KestrumTaggedBlock* request,
                                            KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyInterface, replyOut, [&] {
    const uint32_t received = TargetSlot(request).Get();
    uint32_t id = received & KESTRUM_OBJECT_ID_KEY_MASK;
    const HandlerTable* table = ObjectRegistry::GetHandlerTable(id);
    CallEntry(table->queryInterface, request, replyOut);
    RewriteObjectRefIds(ReplyOf(replyOut), id, received);
  });
}

void RegistryModuleAdapters::QueryMemberByName(const KestrumTaggedBlock* request,
                                               KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMemberByName, replyOut,
               [&] { RegistryCall(&HandlerTable::queryMemberByName, request, replyOut); });
}

void RegistryModuleAdapters::QueryMemberInfo(const KestrumTaggedBlock* request,
                                             KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMemberInfo, replyOut,
               [&] { MaskedRegistryCall(&HandlerTable::queryMemberInfo, request, replyOut); });
}

void RegistryModuleAdapters::QueryMethodParameters(const KestrumTaggedBlock* request,
                                                   KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMethodParameters, replyOut, [&] {
    MaskedRegistryCall(&HandlerTable::queryMethodParameters, request, replyOut);
  });
}

void RegistryModuleAdapters::Invoke(const KestrumTaggedBlock* request,
                                    KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyInvoke, replyOut, [&] {
    RefObject* handed = Handed();
    if (IsFastInvoke(request)) {
      RequireFastRequest(request);
      ObjectIdSlot target(Bytes(request) + KESTRUM_FAST_REQUEST_TARGET);
      target.Mask();
      const HandlerTable* table = ObjectRegistry::GetHandlerTable(target.Get());
      ForEachFastId(request, [&](uint8_t* at) {
        Translate(at, [&](uint32_t& id) { MarshalObjectId(id, handed); });
      });
      ClearPassOnFlag(request);
      CallEntry(table->invoke, request, replyOut);
      FastReplyId(ReplyOf(replyOut));  // checks the reply's size
      return;
    }
    ObjectIdSlot target = InvokeTarget(request);
    if (!target.InBlock()) return;
    target.Mask();
    const HandlerTable* table = ObjectRegistry::GetHandlerTable(target.Get());
    ForEachArgumentId(request, [&](uint8_t* at) {
      Translate(at, [&](uint32_t& id) { MarshalObjectId(id, handed); });
    });
    CallEntry(table->invoke, request, replyOut);
  });
}

void RegistryModuleAdapters::FillTable(CallbackThunkTable& pool, HandlerTable& table) {
  FillFamilyTable<RegistryModuleAdapters>(pool, table);
}

// --- Held binding ---------------------------------------------------------------------

namespace {
const HandlerTable* RequireHeld(const HandlerTable* held) {
  if (held == nullptr) ThrowNullReference();
  return held;
}
}  // namespace

namespace {
// Calls a held entry, then marshals the reply's ids for the module; with
// keepTarget, ids of the target itself stay as they are.
void CallHeldAndMarshal(RequestHandler entry, const KestrumTaggedBlock* request,
                        KestrumTaggedBlock** replyOut, RefObject* served, bool keepTarget) {
  const uint32_t target = keepTarget ? TargetSlot(request).Get() & KESTRUM_OBJECT_ID_KEY_MASK : 0;
  CallEntry(entry, request, replyOut);
  ForEachObjectId(ReplyOf(replyOut), [&](uint8_t* at) {
    Translate(at, [&](uint32_t& id) {
      if (!keepTarget || (id & KESTRUM_OBJECT_ID_KEY_MASK) != target) MarshalObjectId(id, served);
    });
  });
}
}  // namespace

void HeldBindingAdapters::QueryClassInfo(const KestrumTaggedBlock* request,
                                         KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyClassInfo, replyOut, [&] {
    CallHeldAndMarshal(RequireHeld(held_)->queryClassInfo, request, replyOut, served_, true);
  });
}

void HeldBindingAdapters::QueryMembers(const KestrumTaggedBlock* request,
                                       KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMembers, replyOut, [&] {
    CallHeldAndMarshal(RequireHeld(held_)->queryMembers, request, replyOut, served_, false);
  });
}

void HeldBindingAdapters::QueryInterface(const KestrumTaggedBlock* request,
                                         KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyInterface, replyOut, [&] {
    CallHeldAndMarshal(RequireHeld(held_)->queryInterface, request, replyOut, served_, true);
  });
}

void HeldBindingAdapters::QueryMemberByName(const KestrumTaggedBlock* request,
                                            KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMemberByName, replyOut, [&] {
    CallHeldAndMarshal(RequireHeld(held_)->queryMemberByName, request, replyOut, served_, false);
  });
}

void HeldBindingAdapters::QueryMemberInfo(const KestrumTaggedBlock* request,
                                          KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMemberInfo, replyOut, [&] {
    TargetSlot(request).Mask();
    CallEntry(RequireHeld(held_)->queryMemberInfo, request, replyOut);
  });
}

void HeldBindingAdapters::QueryMethodParameters(const KestrumTaggedBlock* request,
                                                KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyMethodParameters, replyOut, [&] {
    TargetSlot(request).Mask();
    CallEntry(RequireHeld(held_)->queryMethodParameters, request, replyOut);
  });
}

void HeldBindingAdapters::Invoke(const KestrumTaggedBlock* request,
                                 KestrumTaggedBlock** replyOut) noexcept {
  AnswerErrors(kReplyInvoke, replyOut, [&] {
    const HandlerTable* held = RequireHeld(held_);
    if (IsFastInvoke(request)) {
      RequireFastRequest(request);
      ObjectIdSlot(Bytes(request) + KESTRUM_FAST_REQUEST_TARGET).Mask();
      ClearPassOnFlag(request);
      CallEntry(held->invoke, request, replyOut);
      if (uint8_t* id = FastReplyId(ReplyOf(replyOut))) {
        Translate(id, [&](uint32_t& value) { MarshalObjectId(value, served_); });
      }
      return;
    }
    InvokeTarget(request).Mask();
    CallEntry(held->invoke, request, replyOut);
    if (uint8_t* id = ReturnedId(ReplyOf(replyOut))) {
      Translate(id, [&](uint32_t& value) { MarshalObjectId(value, served_); });
    }
  });
}

bool HeldBindingAdapters::AddReference(const KestrumTaggedBlock* request,
                                       KestrumTaggedBlock** replyOut) noexcept {
  return AnswerBool(kReplyAddReference, replyOut, [&] {
    MaskRequestId(request);
    return AddReferenceThrough(RequireHeld(held_), request, replyOut);
  });
}

bool HeldBindingAdapters::ReleaseReference(const KestrumTaggedBlock* request,
                                           KestrumTaggedBlock** replyOut) noexcept {
  return AnswerBool(kReplyRelease, replyOut, [&] {
    const uint32_t id = MaskRequestId(request);
    return ReleaseThroughHandlerTable(held_, id, request, replyOut);
  });
}

void HeldBindingAdapters::FillTable(CallbackThunkTable& pool, HandlerTable& table) {
  FillFamilyTable<HeldBindingAdapters>(pool, table);
}
