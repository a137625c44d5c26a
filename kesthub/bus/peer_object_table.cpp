/*
 * Keeps the reference accounts of one peer connection as two sets of 256-bucket chains, indexed by
 * the low eight bits of an id. Exported entries hang in two chains at once, by handle and by
 * remote id; imported entries hang in one. Both kinds share the free list and the one lock.
 * Export, ImportId and the record and release calls move the counts under that lock, while
 * removals from the object registry and give-backs to local objects wait until it is left, because
 * they can run foreign code or end the table.
 */
#include "bus/peer_object_table.h"

#include <vector>

#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "bus/object_registry.h"
#include "bus/peer_handler.h"
#include "boundary/tagged_block.h"
#include "boundary/tagged_block_writer.h"
#include "core/trace.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

using Processor::InterfaceRef;
using Processor::ResultRef;

namespace {

constexpr uint32_t kKeyMask = KESTRUM_OBJECT_ID_KEY_MASK;

// Removes the registrations of handles whose entries went, after the
// table's lock is left: the last registration of a handler's object may
// take the handler, and with it this table, along.
void Unregister(uint32_t handle) noexcept {
  // ImportId passes 0 when no entry went.
  if (handle == 0) return;
  if (ResultRef<ObjectRegistry> objects = ObjectRegistry::Get()) objects->Remove(handle);
}

// Runs inside noexcept functions, where an exception from tracing itself would end the process.
void TraceFailure(const ErrorRecordRef& error) noexcept {
  try {
    TraceMessage(4, error);
  } catch (...) {
  }
}

// Gives back `count` references on a local id, on behalf of a peer that is
// gone: a ReleaseReference through the id's table.
void GiveBack(uint32_t id, uint32_t count) noexcept {
  // The handler table lookup is inside the try as well, so an id that no longer resolves is traced
  // and the caller's loop goes on to the next one.
  try {
    const HandlerTable* table = ObjectRegistry::GetHandlerTable(id);
    TaggedBlockWriter request =
        MakeReleaseReferenceRequest(KestrumObjectRef{id, 0}, count);
    KestrumTaggedBlock* reply = nullptr;
    // Holds a reference to the pointer, not a copy: reply is still null here and is filled by the
    // call below. The block is freed even when ThrowIfErrorReply throws.
    struct Free {
      KestrumTaggedBlock*& block;
      ~Free() { KestrumFree(block); }
    } freeReply{reply};
    ReleaseThroughHandlerTable(table, id,
                               reinterpret_cast<const KestrumTaggedBlock*>(request.Data()), &reply);
    ThrowIfErrorReply(reply);
  } catch (const Common::Error& error) {
    TraceFailure(error.Record());
  } catch (...) {
    TraceFailure(CurrentForeignError());
  }
}

}  // namespace

PeerObjectTable::~PeerObjectTable() {
  std::vector<uint32_t> handles;
  std::vector<std::pair<uint32_t, uint32_t>> held;
  {
    Processor::CriticalSectionGuard guard(lock_);
    // Walks byHandle_ only. byRemoteId_ links the same entries through nextByRemote, so deleting
    // along both would free them twice.
    for (PeerEntry*& head : byHandle_) {
      for (PeerEntry* e = head; e != nullptr;) {
        PeerEntry* next = e->next;
        try {
          handles.push_back(e->key);
        } catch (...) {
        }
        delete e;
        e = next;
      }
      head = nullptr;
    }
    for (PeerEntry*& head : imported_) {
      for (PeerEntry* e = head; e != nullptr;) {
        PeerEntry* next = e->next;
        try {
          held.emplace_back(e->key, e->peerRefs);
        } catch (...) {
        }
        delete e;
        e = next;
      }
      head = nullptr;
    }
    while (freeList_ != nullptr) {
      PeerEntry* next = freeList_->next;
      delete freeList_;
      freeList_ = next;
    }
  }
  // Works from the copied keys and counts, since the entries are already deleted.
  for (uint32_t handle : handles) Unregister(handle);
  for (const auto& [id, count] : held) GiveBack(id, count);
}

// Call with lock_ held. A reused entry still has its old contents, so the caller must assign the
// whole record before linking it.
PeerEntry* PeerObjectTable::NewEntry() {
  PeerEntry* entry = freeList_;
  if (entry != nullptr) {
    freeList_ = entry->next;
    freeCount_--;
    return entry;
  }
  return new PeerEntry;
}

// Overwrites entry->next, so a caller must have unlinked the entry or saved its successor. With 42
// entries on the list, the next one freed is deleted.
void PeerObjectTable::Free(PeerEntry* entry) noexcept {
  if (freeCount_ < kMaxFreePeerEntries) {
    entry->next = freeList_;
    freeList_ = entry;
    freeCount_++;
    return;
  }
  delete entry;
}

// Compares the full key: 0x1234 and 0x5634 share bucket 0x34. Keys are stored without flag bits,
// so a handle that still carries one is not found.
PeerEntry* PeerObjectTable::FindHandle(uint32_t handle) noexcept {
  for (PeerEntry* e = byHandle_[handle & 0xffu]; e != nullptr; e = e->next) {
    if (e->key == handle) return e;
  }
  return nullptr;
}

// Unlinks from both chains before freeing, as a leftover link would lead to a reused record. The
// entry may be deleted here, so callers copy the fields they need first.
void PeerObjectTable::RemoveEntry(PeerEntry* entry) noexcept {
  for (PeerEntry** link = &byHandle_[entry->key & 0xffu]; *link != nullptr;
       link = &(*link)->next) {
    if (*link != entry) continue;
    *link = entry->next;
    break;
  }
  for (PeerEntry** link = &byRemoteId_[entry->remoteId & 0xffu]; *link != nullptr;
       link = &(*link)->nextByRemote) {
    if (*link != entry) continue;
    *link = entry->nextByRemote;
    break;
  }
  exportedCount_--;
  Free(entry);
}

// Returns the link that points at the entry, which lets a caller unlink it without a second walk.
// It holds only until the chain changes or the lock is left.
PeerEntry** PeerObjectTable::FindImported(uint32_t id) noexcept {
  for (PeerEntry** link = &imported_[id & 0xffu]; *link != nullptr; link = &(*link)->next) {
    if ((*link)->key == id) return link;
  }
  return nullptr;
}

uint32_t PeerObjectTable::Export(uint32_t remoteId, PeerHandler* owner) {
  const uint32_t key = remoteId & kKeyMask;
  // Held from lookup to insertion, so two threads exporting the same remote id cannot make two
  // handles for it.
  Processor::CriticalSectionGuard guard(lock_);
  for (PeerEntry* e = byRemoteId_[key & 0xffu]; e != nullptr; e = e->nextByRemote) {
    if (e->remoteId != key) continue;
    e->peerRefs++;
    e->localRefs++;
    return e->key;
  }
  // Needed only for a new entry; a known id is counted even with a null owner.
  if (owner == nullptr) ThrowNullReference();
  uint32_t handle = 0;
  if (KestrumAllocHandles(&handle, 1) != 1 || handle == 0 || handle > kKeyMask) {
    throw Common::Error(MakeModuleError(LineTagA(kIdsExhaustedLineTag),
                                        LineTagB(kIdsExhaustedLineTag), kErrorObjectIdsExhausted,
                                        u"Every object id is in use.", nullptr, ""));
  }
  ResultRef<RegisteredObjectWrapper> wrapper =
      RegisteredObjectWrapper::Create(PeerHandlerAsExported(*owner), handle);
  // Wrapper and entry are both obtained before any chain is touched, so a throw up to here leaves
  // the chains and exportedCount_ as they were.
  PeerEntry* entry = NewEntry();
  *entry = {handle, key, nullptr, nullptr, 1, 1};
  try {
    RegistryEntry* face = wrapper.Detach();
    ObjectRegistry::Instance()->Insert(
        handle, InterfaceRef::Adopt(static_cast<void*>(face),
                                    Processor::MetaClassOf<RegistryEntry>()));
  } catch (...) {
    // Free, not RemoveEntry: the entry is not linked yet and exportedCount_ was not raised for it.
    Free(entry);
    throw;
  }
  entry->next = byHandle_[handle & 0xffu];
  byHandle_[handle & 0xffu] = entry;
  entry->nextByRemote = byRemoteId_[key & 0xffu];
  byRemoteId_[key & 0xffu] = entry;
  exportedCount_++;
  return handle | KESTRUM_OBJECT_ID_COUNTED;
}

// Example: handle 0x40 stands for remote id 5 with peerRefs 2. Id 0x40 gives 5 and changes no
// count; 0x80000040 gives 5 and leaves 1; 0x80000040 again gives 0x40000005 and removes the entry.
uint32_t PeerObjectTable::ImportId(uint32_t id) {
  const uint32_t key = id & kKeyMask;
  uint32_t result = 0;
  uint32_t gone = 0;
  bool emptied = false;
  {
    Processor::CriticalSectionGuard guard(lock_);
    PeerEntry* entry = FindHandle(key);
    if (entry == nullptr) {
      RecordImportedLocked(key);
      return id | KESTRUM_OBJECT_ID_COUNTED;
    }
    result = entry->remoteId;
    if ((id & KESTRUM_OBJECT_ID_COUNTED) != 0 && --entry->peerRefs == 0) {
      gone = entry->key;
      RemoveEntry(entry);
      // Read under the lock, so only the call that took the count to zero runs the hook.
      emptied = exportedCount_ == 0;
      result |= KESTRUM_OBJECT_ID_LAST_PEER_REFERENCE;
    }
  }
  if (emptied && emptiedHook_ != nullptr) emptiedHook_(emptiedContext_);
  // May destroy this table, so it comes after the hook and only locals are used from here on.
  Unregister(gone);
  return result;
}

bool PeerObjectTable::ReleaseExported(uint32_t handle, uint32_t n, uint32_t& remoteId,
                                      uint32_t& localRefs) {
  uint32_t gone = 0;
  bool emptied = false;
  {
    Processor::CriticalSectionGuard guard(lock_);
    PeerEntry* entry = FindHandle(handle);
    if (entry == nullptr) ThrowUnknownObjectId(kReleaseExportedLineTag, handle);
    // With peerRefs 3, n = 2 leaves 1 and returns true without writing the out parameters; n = 3
    // or more removes the entry and returns false.
    if (entry->peerRefs > n) {
      entry->peerRefs -= n;
      return true;
    }
    remoteId = entry->remoteId;
    localRefs = entry->localRefs;
    gone = entry->key;
    RemoveEntry(entry);
    emptied = exportedCount_ == 0;
  }
  if (emptied && emptiedHook_ != nullptr) emptiedHook_(emptiedContext_);
  Unregister(gone);
  return false;
}

bool PeerObjectTable::AddExportedReference(const KestrumTaggedBlock* request) {
  ObjectIdSlot slot = TaggedBlock::FindObjectId(
      const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(request)));
  // Writes into the caller's request despite its const parameter, so the block must be in writable
  // memory.
  slot.Mask();
  const uint32_t handle = slot.Get();
  Processor::CriticalSectionGuard guard(lock_);
  PeerEntry* entry = FindHandle(handle);
  if (entry == nullptr) ThrowUnknownObjectId(kAddExportedLineTag, handle);
  // localRefs stays as it is: it counts Export calls for the object, and none happened here.
  entry->peerRefs++;
  return true;
}

// Expects lock_ held and a masked id. ImportId calls it from inside its own locked section.
void PeerObjectTable::RecordImportedLocked(uint32_t id) {
  if (PeerEntry** link = FindImported(id)) {
    (*link)->peerRefs++;
    return;
  }
  // A failed allocation throws before the chain is changed.
  PeerEntry* entry = NewEntry();
  *entry = {id, 0, imported_[id & 0xffu], nullptr, 1, 1};
  imported_[id & 0xffu] = entry;
}

void PeerObjectTable::RecordImported(uint32_t id) {
  Processor::CriticalSectionGuard guard(lock_);
  RecordImportedLocked(id & kKeyMask);
}

void PeerObjectTable::ReleaseImported(uint32_t id, uint32_t n) {
  Processor::CriticalSectionGuard guard(lock_);
  PeerEntry** link = FindImported(id & kKeyMask);
  // A release of what the peer never held would take a reference someone
  // else holds.
  if (link == nullptr) ThrowUnknownObjectId(kPeerHoldsLineTag, id & kKeyMask);
  PeerEntry* entry = *link;
  // An n above the count is cut to it: with peerRefs 2, n = 5 removes the entry. TakeImported
  // refuses the same request.
  if (entry->peerRefs > n) {
    entry->peerRefs -= n;
    return;
  }
  *link = entry->next;
  Free(entry);
}

// The count may change as soon as the lock is left. To act on references, use TakeImported, which
// checks and takes in one step.
uint32_t PeerObjectTable::ImportedCount(uint32_t id) {
  Processor::CriticalSectionGuard guard(lock_);
  PeerEntry** link = FindImported(id & kKeyMask);
  return link != nullptr ? (*link)->peerRefs : 0;
}

bool PeerObjectTable::TakeImported(uint32_t id, uint32_t n) {
  Processor::CriticalSectionGuard guard(lock_);
  PeerEntry** link = FindImported(id & kKeyMask);
  // An n of 0 is refused too, so true means at least one reference was taken.
  if (link == nullptr || (*link)->peerRefs < n || n == 0) return false;
  PeerEntry* entry = *link;
  entry->peerRefs -= n;
  if (entry->peerRefs == 0) {
    *link = entry->next;
    Free(entry);
  }
  return true;
}

void PeerObjectTable::GiveBackImported() noexcept {
  std::vector<std::pair<uint32_t, uint32_t>> held;
  {
    Processor::CriticalSectionGuard guard(lock_);
    // Counting first lets reserve do the only allocation, so emplace_back cannot throw once
    // entries are being freed.
    size_t n = 0;
    for (PeerEntry* head : imported_) {
      for (PeerEntry* e = head; e != nullptr; e = e->next) n++;
    }
    try {
      held.reserve(n);
    } catch (...) {
      return;  // kept for the table's end
    }
    for (PeerEntry*& head : imported_) {
      for (PeerEntry* e = head; e != nullptr;) {
        PeerEntry* next = e->next;
        held.emplace_back(e->key, e->peerRefs);
        Free(e);
        e = next;
      }
      head = nullptr;
    }
  }
  // The entries have already left the table, so neither a second call nor the destructor gives
  // these references back again.
  for (const auto& [id, count] : held) GiveBack(id, count);
}

// Looks at exported handles only; the peer may still hold imported ids.
bool PeerObjectTable::IsEmpty() {
  Processor::CriticalSectionGuard guard(lock_);
  return exportedCount_ == 0;
}

uint32_t PeerObjectTable::ExportedCount() {
  Processor::CriticalSectionGuard guard(lock_);
  return exportedCount_;
}

uint32_t PeerObjectTable::FreeCount() {
  Processor::CriticalSectionGuard guard(lock_);
  return freeCount_;
}
