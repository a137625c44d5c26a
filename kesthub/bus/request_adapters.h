// The request adapters: the handlers that stubs bind into the tables they
// hand out (through thunks, thunk_pool.h). An adapter finds the table of
// the object a request names, translates the object ids the request and the
// reply carry between the two sides, calls the target's entry and turns any
// failure into an error reply with the reply code of its entry. Four
// families differ in how they find the target and translate ids:
//   RegistryPeerAdapters    interprocess servers and the peer handler's
//                           face: registry target; every local id of the
//                           request must be held by the peer (its table),
//                           then request ids accepted from the peer, reply
//                           ids imported;
//   PeerBindingAdapters     peer proxies: the peer's table; request ids
//                           imported, reply ids marshalled for the peer;
//   RegistryModuleAdapters  the object binder of KestrumGetObject: registry
//                           target; request ids marshalled for the module;
//   HeldBindingAdapters     connection-side stubs: a held table; reply ids
//                           marshalled for the module.
// Nothing leaves an adapter but its reply and its answer.
#pragma once

#include <cstdint>
#include <new>

#include "boundary/error_block.h"
#include "bus/handler_table.h"
#include "bus/object_registry.h"
#include "bus/peer_ids.h"
#include "boundary/tagged_block.h"
#include "bus/thunk_pool.h"
#include "core/error.h"

// Runs `body`; a Common::Error, or any other exception (reported as
// CurrentForeignError), becomes an error reply {replyCode} in *replyOut,
// taking the place of (and freeing) a reply the body wrote before the
// failure; with a null replyOut the error goes to the trace. Answers false
// on error.
template <typename F>
bool AnswerErrors(uint32_t replyCode, KestrumTaggedBlock** replyOut, F&& body) noexcept;

// Writes `error` as the reply of a failed handler: frees what *replyOut
// holds when it is no longer `before` (a reply written during the call),
// then ReportError(replyCode, ...).
void ReplaceWithErrorReply(uint32_t replyCode, const ErrorRecord* error,
                           KestrumTaggedBlock** replyOut,
                           KestrumTaggedBlock* before = nullptr) noexcept;

template <typename F>
bool AnswerErrors(uint32_t replyCode, KestrumTaggedBlock** replyOut, F&& body) noexcept {
  KestrumTaggedBlock* const before = replyOut != nullptr ? *replyOut : nullptr;
  try {
    body();
    return true;
  } catch (const Common::Error& error) {
    ReplaceWithErrorReply(replyCode, error.get(), replyOut, before);
  } catch (...) {
    ErrorRecordRef record = CurrentForeignError();
    ReplaceWithErrorReply(replyCode, record.get(), replyOut, before);
  }
  return false;
}

// --- Id rewriting -----------------------------------------------------------
// Each walks the elements tagged 0x1080006 or 0x2090006 of a block (checked
// by its own size word; a malformed block raises 0x120018) and rewrites their
// ids in place. A null block does nothing.

// Masks the id in place, translates it with the binding's ImportId (a null
// table: the null-reference error) and answers the binding's target table.
const HandlerTable* PeerTarget(const PeerBinding& binding, ObjectIdSlot id);
// MarshalObjectIdForPeer for every id of the reply.
void MarshalReplyIds(KestrumTaggedBlock* reply, const PeerContext& peer);
// ImportId for every id of the block; a null table: the null-reference error.
void ImportBlockIds(KestrumTaggedBlock* block, PeerIdTable* table);
// Ids equal to oldId become newId; after each such element oldId = newId.
void RewriteObjectRefIds(KestrumTaggedBlock* block, uint32_t& oldId, uint32_t newId);
// Ids equal to *id become receivedId; others go through
// MarshalObjectIdForPeer; after each element *id = receivedId.
void RestoreReplyIds(KestrumTaggedBlock* reply, uint32_t& id, uint32_t receivedId,
                     const PeerContext& peer);
// The same with others going through the table's ImportId.
void RestoreImportedReplyIds(KestrumTaggedBlock* reply, uint32_t& id, uint32_t receivedId,
                             PeerIdTable* table);

// --- Reference-counting adapters without state -----------------------------
// Plain handlers, usable as entries 11 and 12 directly. The request's id is
// masked in place first.

// Entry 11 of the id's registered table, or false when it is unset.
bool RegistryAddReference(const KestrumTaggedBlock* request,
                          KestrumTaggedBlock** replyOut) noexcept;
// ReleaseThroughHandlerTable with the id's registered table.
bool RegistryReleaseReference(const KestrumTaggedBlock* request,
                              KestrumTaggedBlock** replyOut) noexcept;

// --- The families -----------------------------------------------------------
// Each family object is embedded in (or owned by) the stub or server that
// binds its methods; its methods may be called on any thread, and it takes
// no lock of its own. FillTable binds entries 1, 2, 3, 5, 6, 7 and 8 through
// `pool` (whose owner must be this object); a slot that cannot be had
// raises kErrorThunkUnavailable instead of leaving a null entry.

constexpr uint32_t kErrorThunkUnavailable = 0x120044;

class RegistryPeerAdapters {
 public:
  explicit RegistryPeerAdapters(PeerContext peer) noexcept : peer_(peer) {}

  void QueryClassInfo(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryMembers(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryInterface(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryMemberByName(const KestrumTaggedBlock* request,
                         KestrumTaggedBlock** replyOut) noexcept;
  void QueryMemberInfo(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryMethodParameters(const KestrumTaggedBlock* request,
                             KestrumTaggedBlock** replyOut) noexcept;
  // Invoke (43009) and fast invoke (43010).
  void Invoke(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  // QueryStream (43012) for an object the peer holds; the stream object of
  // the reply is counted as the peer's.
  void QueryStream(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  // The server forms: the peer's count first, then the registry form.
  bool AddReference(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  bool ReleaseReference(const KestrumTaggedBlock* request,
                        KestrumTaggedBlock** replyOut) noexcept;

  void FillTable(CallbackThunkTable& pool, HandlerTable& table);
  const PeerContext& Peer() const noexcept { return peer_; }
  void SetPeer(PeerContext peer) noexcept { peer_ = peer; }

 private:
  PeerContext peer_;
};

class PeerBindingAdapters {
 public:
  explicit PeerBindingAdapters(PeerBinding binding) noexcept : binding_(binding) {}

  void QueryClassInfo(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryMembers(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryInterface(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryMemberByName(const KestrumTaggedBlock* request,
                         KestrumTaggedBlock** replyOut) noexcept;
  void QueryMemberInfo(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryMethodParameters(const KestrumTaggedBlock* request,
                             KestrumTaggedBlock** replyOut) noexcept;
  void Invoke(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  // QueryStream (43012) sent to the peer as it stands (target translated);
  // the reply's stream object is marshalled for this side.
  void QueryStream(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  // The peer-binding forms: entry 11 / release through PeerTarget.
  bool AddReference(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  bool ReleaseReference(const KestrumTaggedBlock* request,
                        KestrumTaggedBlock** replyOut) noexcept;
  // The peer-proxy forms: the peer counts one more reference (true); the
  // peer's release (PeerRelease), answering whether no exported entry is
  // left.
  bool ProxyAddReference(const KestrumTaggedBlock* request,
                         KestrumTaggedBlock** replyOut) noexcept;
  bool PeerRelease(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;

  void FillTable(CallbackThunkTable& pool, HandlerTable& table);
  const PeerBinding& Binding() const noexcept { return binding_; }
  void SetBinding(PeerBinding binding) noexcept { binding_ = binding; }

 private:
  PeerBinding binding_;
};

class RegistryModuleAdapters {
 public:
  // `handed`: the object on whose behalf request ids are marshalled (the
  // binder's linked object); not owned, may be null.
  explicit RegistryModuleAdapters(Processor::RefObject* handed = nullptr) noexcept
      : handed_(handed) {}

  void QueryClassInfo(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryMembers(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryInterface(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryMemberByName(const KestrumTaggedBlock* request,
                         KestrumTaggedBlock** replyOut) noexcept;
  void QueryMemberInfo(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryMethodParameters(const KestrumTaggedBlock* request,
                             KestrumTaggedBlock** replyOut) noexcept;
  void Invoke(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;

  void FillTable(CallbackThunkTable& pool, HandlerTable& table);
  Processor::RefObject* Handed() const noexcept {
    return __atomic_load_n(&handed_, __ATOMIC_ACQUIRE);
  }
  void SetHanded(Processor::RefObject* handed) noexcept {
    __atomic_store_n(&handed_, handed, __ATOMIC_RELEASE);
  }

 private:
  Processor::RefObject* handed_;
};

class HeldBindingAdapters {
 public:
  // `held`: the served object's table; `servedId`: its id; `served`: the
  // object on whose behalf reply ids are marshalled (not owned).
  HeldBindingAdapters(const HandlerTable* held, uint32_t servedId,
                      Processor::RefObject* served) noexcept
      : held_(held), servedId_(servedId), served_(served) {}

  void QueryClassInfo(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryMembers(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryInterface(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryMemberByName(const KestrumTaggedBlock* request,
                         KestrumTaggedBlock** replyOut) noexcept;
  void QueryMemberInfo(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  void QueryMethodParameters(const KestrumTaggedBlock* request,
                             KestrumTaggedBlock** replyOut) noexcept;
  void Invoke(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  // The held-binding forms: entry 11 / release through the held table.
  bool AddReference(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) noexcept;
  bool ReleaseReference(const KestrumTaggedBlock* request,
                        KestrumTaggedBlock** replyOut) noexcept;

  void FillTable(CallbackThunkTable& pool, HandlerTable& table);
  const HandlerTable* Held() const noexcept { return held_; }
  uint32_t ServedId() const noexcept { return servedId_; }
  void SetHeld(const HandlerTable* held, uint32_t servedId,
               Processor::RefObject* served) noexcept {
    held_ = held;
    servedId_ = servedId;
    served_ = served;
  }

 private:
  const HandlerTable* held_;
  uint32_t servedId_;
  Processor::RefObject* served_;
};

// --- Adapters over a stub's own operations ---------------------------------

// Entry 0: reads the connecting side's table from the request (starting
// from the defaults) and hands it to the owner's table-taking operation;
// errors answer 44009. A null request does nothing.
template <auto Take>
uint64_t ConnectTrampoline(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;
// Entries answered by one of the owner's own (request, replyOut)
// operations: calls it and answers false; errors answer the request's reply
// code.
template <auto Operation>
uint64_t ForwardingTrampoline(void* owner, uintptr_t request, uintptr_t replyOut) noexcept;

// A thunk from `pool` or kErrorThunkUnavailable: the pool is full or has no
// executable memory.
uintptr_t RequireThunk(uintptr_t thunk);


template <auto Take>
uint64_t ConnectTrampoline(void* owner, uintptr_t request, uintptr_t replyOut) noexcept {
  using T = typename thunk_detail::MemberOwner<decltype(Take)>::Type;
  const auto* block = reinterpret_cast<const KestrumTaggedBlock*>(request);
  auto** out = reinterpret_cast<KestrumTaggedBlock**>(replyOut);
  if (block == nullptr) return 0;
  AnswerErrors(ReplyCodeForRequest(KESTRUM_REQUEST_CONNECT), out, [&] {
    HandlerTable table = DefaultHandlerTable();
    ReadHandlerTable(block, table);
    (static_cast<T*>(owner)->*Take)(table);
  });
  return 0;
}

template <auto Operation>
uint64_t ForwardingTrampoline(void* owner, uintptr_t request, uintptr_t replyOut) noexcept {
  using T = typename thunk_detail::MemberOwner<decltype(Operation)>::Type;
  const auto* block = reinterpret_cast<const KestrumTaggedBlock*>(request);
  auto** out = reinterpret_cast<KestrumTaggedBlock**>(replyOut);
  const uint32_t code = block != nullptr ? ReplyCodeForRequest(block->code) : KESTRUM_REPLY_ERROR;
  AnswerErrors(code, out, [&] { (static_cast<T*>(owner)->*Operation)(block, out); });
  return 0;
}
