/*
 * Keeps the handles that owners register as aliases in the object registry, and attaches those
 * aliases to objects being handed over. Each registration has an entry here, found through a
 * bucket chosen by the handle's low byte and also linked into a pending list of the registering
 * thread. When that thread hands over an object, the flush makes it the target of the pending
 * aliases and empties the list. lock_ guards buckets, lists and spare entries. The exports turn
 * errors into false, and the adapters at the end count external references on an alias before they
 * pass a release on to its target.
 */
#include "bus/handle_registry.h"

#include <new>

#include "bus/callback_wrapping.h"
#include "boundary/error_block.h"
#include "bus/request_adapters.h"
#include "core/trace.h"
#include "core/current_thread.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"

using Processor::InterfaceRef;
using Processor::ResultRef;

namespace {

// The object registry's flush hook: the handed object seen as exported.
void FlushHandedObject(Processor::RefObject* handed) {
  // Spares the interface query and the lock when no handle is pending. The count covers all
  // threads, so a non-zero value does not mean that this thread has any; the flush then finds its
  // list empty.
  if (HandleRegistry::PendingCount() == 0) return;
  ResultRef<ExportedObject> target = Processor::QueryObject<ExportedObject>(handed);
  HandleRegistry::FlushThreadHandlesIfEnabled(target.get());
}

}  // namespace

// --- Aliases -----------------------------------------------------------------

HandleAliasEntry::HandleAliasEntry(ExportedObject& owner, uint32_t handle,
                                   HandleRegistry* registry)
    : RegisteredObjectWrapper(owner, handle), registry_(this, registry) {}

HandleAliasEntry::~HandleAliasEntry() = default;

InterfaceRef HandleAliasEntry::GetInterface(uint32_t id) {
  return Processor::AnswerOneOf<HandleAlias, RegistryEntry>(this, id);
}

Processor::MetaClass* HandleAliasEntry::GetMetaClass() const {
  return Processor::MetaClassOf<HandleAlias>();
}

void HandleAliasEntry::AddExternalReference() noexcept {
  __atomic_add_fetch(&external_, 1, __ATOMIC_ACQ_REL);
}

// Takes one reference off, or answers false when none is held; the count cannot drop below 0. If
// two threads release at a count of 1, one swaps in 0 and gets true, while the other's failed
// exchange reloads `held` as 0 and it gets false.
bool HandleAliasEntry::ReleaseExternalReference() noexcept {
  uint32_t held = __atomic_load_n(&external_, __ATOMIC_ACQUIRE);
  while (held != 0) {
    if (__atomic_compare_exchange_n(&external_, &held, held - 1, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      return true;
    }
  }
  return false;
}

DependentHandleAliasEntry::DependentHandleAliasEntry(ExportedObject& owner, uint32_t handle,
                                                     uint32_t original, HandleRegistry* registry)
    : HandleAliasEntry(owner, handle, registry), originalLink_(this, Processor::InterfaceRef(), original) {}

// --- The registry ------------------------------------------------------------

HandleRegistry::HandleRegistry() {
  // Handing objects over may now have handles to attach.
  SetThreadHandleFlush(&FlushHandedObject);
}

// Joins the spare entries and those in the buckets into one chain through `next`, then deletes it.
// An entry is either spare or in one bucket, so it is deleted once; the pending lists need no
// walk, because their entries are in buckets too.
HandleRegistry::~HandleRegistry() {
  Entry* all = cache_;
  for (Entry*& head : buckets_) {
    while (head != nullptr) {
      Entry* entry = head;
      head = entry->next;
      // Entries still pending leave the count with the registry, so that
      // idle flushes go back to a single load.
      if (entry->thread != 0) LowerPending();
      entry->next = all;
      all = entry;
    }
  }
  while (all != nullptr) {
    Entry* next = all->next;
    delete all;
    all = next;
  }
}

// For callers that cannot go on without the registry: a missing one raises the null-reference
// error instead of giving null.
ResultRef<HandleRegistry> HandleRegistry::Instance() {
  ResultRef<HandleRegistry> registry = Get();
  if (!registry) ThrowNullReference();
  return registry;
}

// Call under lock_ and use the result under it too: it is a reference into pending_. A thread's
// first call adds an empty list for it, and the slot stays when the list runs empty.
HandleRegistry::Entry*& HandleRegistry::PendingHead(uint32_t thread) {
  return pending_.try_emplace(thread, nullptr).first->second;
}

// Takes the entry off its thread's pending list but leaves it in its bucket. A thread of 0 means
// not pending, so a second call does nothing and the count is lowered once per entry.
void HandleRegistry::Unpend(Entry* entry) noexcept {
  if (entry->thread == 0) return;
  auto slot = pending_.find(entry->thread);
  if (slot != pending_.end()) {
    // Walking the links rather than the entries lets the head and a middle entry be taken out the
    // same way.
    for (Entry** link = &slot->second; *link != nullptr; link = &(*link)->nextInThread) {
      if (*link != entry) continue;
      *link = entry->nextInThread;
      break;
    }
  }
  entry->nextInThread = nullptr;
  entry->thread = 0;
  LowerPending();
}

// The entry must already be out of its bucket and its pending list, since `next` is reused for the
// chain of spare entries. Once the cache is full, the entry is deleted.
void HandleRegistry::Recycle(Entry* entry) noexcept {
  if (cached_ < kMaxCachedHandleEntries) {
    entry->next = cache_;
    cache_ = entry;
    cached_++;
    return;
  }
  delete entry;
}

// Puts a new entry at the front of both its bucket and the calling thread's pending list, so later
// registrations are met first. The thread id must not be 0, which marks an entry as not pending.
void HandleRegistry::Add(uint32_t ownerId, uint32_t handle, uint32_t original) {
  const uint32_t thread = Processor::CurrentThreadId();
  Processor::CriticalSectionGuard guard(lock_);
  Entry*& head = PendingHead(thread);
  Entry* entry = cache_;
  if (entry != nullptr) {
    cache_ = entry->next;
    cached_--;
  } else {
    // The allocation may throw; nothing has been linked or counted yet at this point.
    entry = new Entry;
  }
  Entry*& bucket = buckets_[handle & 0xffu];
  *entry = {bucket, head, ownerId, handle, original, thread};
  bucket = entry;
  head = entry;
  __atomic_add_fetch(&pendingHandles_, 1, __ATOMIC_RELAXED);
}

void HandleRegistry::AddExclusive(uint32_t ownerId, uint32_t handle, uint32_t original) {
  // The lock is recursive: the test and the registration are one step.
  Processor::CriticalSectionGuard guard(lock_);
  // Just an entry of another owner for the same handle is refused. The same owner may register a
  // handle again; that adds a second entry, which needs a Remove of its own.
  for (Entry* entry = buckets_[handle & 0xffu]; entry != nullptr; entry = entry->next) {
    if (entry->handle != handle || entry->ownerId == ownerId) continue;
    throw Common::Error(MakeModuleError(
        LineTagA(kHandleOwnerLineTag), LineTagB(kHandleOwnerLineTag), kErrorHandleShadowsObject,
        u"The handle is already registered by another owner.", nullptr, ""));
  }
  Add(ownerId, handle, original);
}

// Takes out one entry per call, the latest that matches both owner and handle, and answers false
// when there is none. A handle registered by another owner is left alone.
bool HandleRegistry::Remove(uint32_t ownerId, uint32_t handle) {
  Processor::CriticalSectionGuard guard(lock_);
  for (Entry** link = &buckets_[handle & 0xffu]; *link != nullptr; link = &(*link)->next) {
    Entry* entry = *link;
    if (entry->handle != handle || entry->ownerId != ownerId) continue;
    *link = entry->next;
    // Removed by whichever thread: the list of the thread that registered
    // it must not keep it.
    Unpend(entry);
    Recycle(entry);
    return true;
  }
  return false;
}

// Finds what a handle stands for from the view of `ownerId`. The lock is held across the whole
// recursion, so the chain of derivations cannot change halfway; `visited` holds the handles on the
// current path.
bool HandleRegistry::FindOriginal(uint32_t ownerId, uint32_t handle, uint32_t& out) {
  uint32_t visited[kMaxOriginalDepth];
  Processor::CriticalSectionGuard guard(lock_);
  return FindOriginalFrom(ownerId, handle, out, visited, 0);
}

// Looks for an entry of `ownerId` and otherwise follows the originals named by other owners'
// entries. Say owner B registered 0x0acc0201 as derived from 0x0acc0101, which A registered
// plainly. Asked for A and 0x0acc0201, the first call finds just B's entry and goes on to
// 0x0acc0101; there A's entry has original 0, so the answer is 0x0acc0101.
bool HandleRegistry::FindOriginalFrom(uint32_t ownerId, uint32_t handle, uint32_t& out,
                                      uint32_t* visited, uint32_t depth) {
  // This test must come before the write to visited[depth], as the array has kMaxOriginalDepth
  // elements. A longer chain counts as not found.
  if (depth == kMaxOriginalDepth) return false;
  for (uint32_t i = 0; i < depth; i++) {
    if (visited[i] == handle) return false;  // a cycle of derivations
  }
  visited[depth] = handle;
  for (Entry* entry = buckets_[handle & 0xffu]; entry != nullptr; entry = entry->next) {
    if (entry->handle != handle) continue;
    if (entry->ownerId == ownerId) {
      // The owner's own entry ends the search: its original is given as registered, without
      // following it any further, and 0 stands for a handle that was not derived.
      out = entry->original != 0 ? entry->original : handle;
      return true;
    }
    const uint32_t original = entry->original;
    if (original == 0 || original == handle) continue;
    if (FindOriginalFrom(ownerId, original, out, visited, depth + 1)) return true;
  }
  return false;
}

void HandleRegistry::FlushThreadHandles(ExportedObject* target) {
  FlushPending(target, false, 0, nullptr);
}

// Flushes like FlushThreadHandles, but gives `handle` a new callback alias and returns it. The
// result is null when the handle is not pending for the calling thread.
ResultRef<CallbackHandleAliasEntry> HandleRegistry::FlushThreadHandlesFor(ExportedObject* target,
                                                                          uint32_t handle) {
  ResultRef<CallbackHandleAliasEntry> made;
  FlushPending(target, true, handle, &made);
  return made;
}

// Works through the pending list of the calling thread alone. With a null target the list is
// emptied without attaching anything; with `replace` set, `made` must not be null, and entries for
// `handle` get a callback alias whether or not there is a target.
void HandleRegistry::FlushPending(ExportedObject* target, bool replace, uint32_t handle,
                                  ResultRef<CallbackHandleAliasEntry>* made) {
  const uint32_t thread = Processor::CurrentThreadId();
  Processor::CriticalSectionGuard guard(lock_);
  Entry*& head = PendingHead(thread);
  if (head == nullptr) return;
  ResultRef<ExportedObject> attachTo;
  if (target != nullptr) attachTo = target->GetExportTarget();
  ResultRef<ObjectRegistry> objects = ObjectRegistry::Instance();
  // An entry leaves the list only after its alias has been dealt with. If a step throws, such as
  // the lookup of an owner no longer registered, that entry and those behind it stay pending.
  while (head != nullptr) {
    Entry* entry = head;
    if (replace && entry->handle == handle) {
      ResultRef<ExportedObject> owner = FindExportedOwner(entry->ownerId);
      auto alias = ResultRef<CallbackHandleAliasEntry>::Adopt(
          new CallbackHandleAliasEntry(*owner, handle, this));
      if (attachTo) alias->SetTarget(attachTo.get());
      // The alias from the registration goes out before the callback alias goes in under the same
      // value.
      objects->Remove(handle);
      // Detaches a second reference for the object registry, so that `alias` still holds its own
      // to hand to the caller.
      HandleAlias* face = ResultRef<CallbackHandleAliasEntry>(alias).Detach();
      objects->Insert(handle, InterfaceRef::Adopt(static_cast<void*>(face),
                                                  Processor::MetaClassOf<HandleAlias>()));
      *made = std::move(alias);
    } else if (attachTo) {
      ResultRef<RegistryEntry> alias =
          Processor::InterfaceCast<RegistryEntry>(objects->Find(entry->handle));
      // An alias already gone has nothing to attach; it leaves the list
      // all the same, or every later hand-over of this thread would fail.
      if (alias) alias->SetTarget(attachTo.get());
    }
    // Just the pending link ends here. The entry stays in its bucket, where unregistration and the
    // search for originals still find it.
    head = entry->nextInThread;
    entry->nextInThread = nullptr;
    entry->thread = 0;
    LowerPending();
  }
}

void HandleRegistry::FlushPendingSomewhere(ExportedObject* target) {
  Instance()->FlushThreadHandles(target);
}

// Counts the entries in the buckets, pending or not; spare entries are left out.
uint32_t HandleRegistry::EntryCount() {
  Processor::CriticalSectionGuard guard(lock_);
  uint32_t n = 0;
  for (Entry* head : buckets_) {
    for (Entry* e = head; e != nullptr; e = e->next) n++;
  }
  return n;
}

uint32_t HandleRegistry::CachedEntryCount() {
  Processor::CriticalSectionGuard guard(lock_);
  return cached_;
}

// The result is not null: an unknown id and an id whose object is not exported each raise their
// own error.
ResultRef<ExportedObject> FindExportedOwner(uint32_t ownerId) {
  InterfaceRef found = ObjectRegistry::Instance()->Find(ownerId);
  if (found.Empty()) ThrowUnknownObjectId(kHandleOwnerLineTag, ownerId);
  ResultRef<ExportedObject> owner = Processor::InterfaceCast<ExportedObject>(std::move(found));
  if (!owner) {
    throw Common::Error(MakeModuleError(
        LineTagA(kHandleOwnerLineTag), LineTagB(kHandleOwnerLineTag), kErrorNotExportedObject,
        u"Object handle does not name an exported object.", nullptr, ""));
  }
  return owner;
}

// --- The exports --------------------------------------------------------------

namespace {

// Refuses a handle that is already the id of some other kind of object. An existing alias passes,
// because whether its owner matches is decided later by AddExclusive.
void RefuseShadowing(ObjectRegistry& objects, uint32_t handle) {
  InterfaceRef present = objects.Find(handle);
  if (present.Empty()) return;
  if (Processor::InterfaceCast<HandleAlias>(std::move(present))) return;
  throw Common::Error(MakeModuleError(LineTagA(kHandleRegistryLineTag),
                                      LineTagB(kHandleRegistryLineTag), kErrorHandleShadowsObject,
                                      u"The handle is already the id of a registered object.",
                                      nullptr, ""));
}

// The owner lookup, the shadowing test and the making of the alias come first, so a failure there
// leaves both registries as they were. The entry is added next and the alias inserted last. For a
// handle that is not dependent, `original` is 0.
bool RegisterAlias(uint32_t ownerId, uint32_t handle, uint32_t original, bool dependent) {
  ResultRef<HandleRegistry> registry = HandleRegistry::Instance();
  ResultRef<ObjectRegistry> objects = ObjectRegistry::Instance();
  ResultRef<ExportedObject> owner = FindExportedOwner(ownerId);
  RefuseShadowing(*objects, handle);
  ResultRef<HandleAliasEntry> alias =
      dependent ? ResultRef<HandleAliasEntry>::Adopt(
                      new DependentHandleAliasEntry(*owner, handle, original, registry.get()))
                : ResultRef<HandleAliasEntry>::Adopt(
                      new HandleAliasEntry(*owner, handle, registry.get()));
  // Another owner's live handle is refused before anything is registered:
  // an alias stacked over it would make that owner's unregistration remove
  // this one's.
  registry->AddExclusive(ownerId, handle, original);
  // The entry is in place by now, so a failed insertion has to take it out again; otherwise the
  // handle would stay registered without an alias.
  try {
    // Detach gives up the reference that Adopt takes over. The pointer must be the HandleAlias
    // face before it becomes void*, since it is paired with that face's metaclass and other faces
    // may lie at other addresses.
    HandleAlias* face = alias.Detach();
    objects->Insert(handle, InterfaceRef::Adopt(static_cast<void*>(face),
                                                Processor::MetaClassOf<HandleAlias>()));
  } catch (...) {
    registry->Remove(ownerId, handle);
    throw;
  }
  return true;
}

// The exports let nothing out: an error goes to the trace and answers false.
template <typename F>
bool Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const Common::Error& error) {
    ReportError(KESTRUM_REPLY_ERROR, error, nullptr);
  } catch (...) {
    // An exception of another type is first turned into an error record; both kinds are reported
    // with a null slot, so the caller gets no error block.
    ErrorRecordRef error = CurrentForeignError();
    ReportError(KESTRUM_REPLY_ERROR, error.get(), nullptr);
  }
  return false;
}

}  // namespace

KESTHUB_API bool KestrumRegisterHandle(uint32_t ownerId, uint32_t handle) {
  return Guarded([&] { return RegisterAlias(ownerId, handle, 0, false); });
}

KESTHUB_API bool KestrumRegisterDependentHandle(uint32_t ownerId, uint32_t handle,
                                                uint32_t original) {
  return Guarded([&] { return RegisterAlias(ownerId, handle, original, true); });
}

KESTHUB_API bool KestrumUnregisterHandle(uint32_t ownerId, uint32_t handle) {
  return Guarded([&] {
    // The entry is tried first: a wrong owner gets false here, before the alias in the object
    // registry is touched.
    if (!HandleRegistry::Instance()->Remove(ownerId, handle)) return false;
    // The alias goes with its registration; a registration of another kind
    // made under the same value since then stays.
    ResultRef<ObjectRegistry> objects = ObjectRegistry::Instance();
    if (Processor::InterfaceCast<HandleAlias>(objects->Find(handle))) objects->Remove(handle);
    return true;
  });
}

// Writes the output just when an original is found, so on false the caller's value is unchanged;
// the pointer may be null.
KESTHUB_API bool KestrumGetOriginalHandle(uint32_t ownerId, uint32_t handle,
                                          uint32_t* originalOut) {
  return Guarded([&] {
    uint32_t original = 0;
    if (!HandleRegistry::Instance()->FindOriginal(ownerId, handle, original)) return false;
    if (originalOut != nullptr) *originalOut = original;
    return true;
  });
}

// --- The reference adapters of aliases -------------------------------------------

namespace {

// True tells the caller to stop. The trace is best effort: its callers are noexcept, so an
// exception from making the message is dropped.
bool RefuseNullRequest(const KestrumTaggedBlock* request) noexcept {
  if (request != nullptr) return false;
  try {
    TraceMessage(4, MakeModuleError(LineTagA(kHandleRegistryLineTag),
                                    LineTagB(kHandleRegistryLineTag), kErrorMandatoryPacketAbsent,
                                    u"Mandatory input packet is absent.", nullptr, ""));
  } catch (...) {
  }
  return true;
}

// Masks the id in the request before reading it and looks up its alias. An id that names another
// kind of object raises the same unknown-id error as one that names nothing.
ResultRef<HandleAlias> AliasOf(const KestrumTaggedBlock* request) {
  ObjectIdSlot slot = TaggedBlock::FindObjectId(
      const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(request)));
  slot.Mask();
  const uint32_t id = slot.Get();
  ResultRef<HandleAlias> alias =
      Processor::InterfaceCast<HandleAlias>(ObjectRegistry::Instance()->Find(id));
  if (!alias) ThrowUnknownObjectId(kHandleRegistryLineTag, id);
  return alias;
}

}  // namespace

// False without a reply means a null request or a wrong request code; when the alias cannot be
// found, the answer is false as well, but the error goes to `replyOut`.
bool HandleAliasAddReference(const KestrumTaggedBlock* request,
                             KestrumTaggedBlock** replyOut) noexcept {
  if (RefuseNullRequest(request)) return false;
  if (request->code != KESTRUM_REQUEST_ADD_REFERENCE) return false;
  bool added = false;
  AnswerErrors(ReplyCodeForRequest(KESTRUM_REQUEST_ADD_REFERENCE), replyOut, [&] {
    AliasOf(request)->AddExternalReference();
    added = true;
  });
  return added;
}

// Uses up the alias's own external references before the target hears of a release. After one
// AddReference, the first release lowers the count from 1 to 0 and ends here; the second finds 0
// and is forwarded to the target's table. An alias without a target then raises the null-reference
// error.
void HandleAliasReleaseReference(const KestrumTaggedBlock* request,
                                 KestrumTaggedBlock** replyOut) noexcept {
  if (RefuseNullRequest(request)) return;
  if (request->code != KESTRUM_REQUEST_RELEASE_REFERENCE) return;
  AnswerErrors(ReplyCodeForRequest(KESTRUM_REQUEST_RELEASE_REFERENCE), replyOut, [&] {
    ResultRef<HandleAlias> alias = AliasOf(request);
    if (alias->ReleaseExternalReference()) return;
    // The local reference keeps the object alive during the forwarded call: its handler table is
    // valid only as long as the object lives.
    ResultRef<ExportedObject> target = alias->TakeTarget();
    if (!target) ThrowNullReference();
    const HandlerTable* table = target->GetHandlerTable();
    if (table == nullptr || table->forwardRelease == nullptr) ThrowHandlerTableMissing();
    table->forwardRelease(request, replyOut);
  });
}

// Does the same as the release above and answers false whatever the outcome, so an error can be
// seen only in the reply.
bool HandleAliasReleaseEntry(const KestrumTaggedBlock* request,
                             KestrumTaggedBlock** replyOut) noexcept {
  HandleAliasReleaseReference(request, replyOut);
  return false;
}
