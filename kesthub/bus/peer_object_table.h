// The peer object table of one connection: the handles of this side that
// stand for objects of the peer (exported entries, found by handle and by
// the peer's id), and the local ids the peer holds references on (imported
// entries). It translates ids in both directions and, when it goes, gives
// back on the peer's behalf what the peer still held. A peer acts only on
// what it holds: its releases and requests reach only imported ids, with
// at most the counts it holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bus/peer_ids.h"
#include "core/critical_section.h"
#include "core/ref_object.h"

// Line tags of the peer table's sites (upper word its source file).
constexpr uint32_t kPeerSourceTag = 0x64fce83a;
constexpr uint64_t PeerLineTag(uint32_t site) {
  return (static_cast<uint64_t>(kPeerSourceTag) << 32) | site;
}
constexpr uint64_t kReleaseExportedLineTag = PeerLineTag(0x94063fd0);
constexpr uint64_t kAddExportedLineTag = PeerLineTag(0x9406400e);
constexpr uint64_t kPeerHoldsLineTag = PeerLineTag(0x94064001);

// Free entries kept for reuse.
constexpr uint32_t kMaxFreePeerEntries = 42;

// One record of either kind (24 bytes).
struct PeerEntry {
  uint32_t key;       // exported: the local handle; imported: the local id
  uint32_t remoteId;  // exported: the peer's id (29 bits); imported: 0
  PeerEntry* next;    // byHandle or imported chain; the free list
  PeerEntry* nextByRemote;
  uint32_t peerRefs;   // exported: held on the handle; imported: held by the peer
  uint32_t localRefs;  // exported: times the peer's object was mapped; imported: 1
};
static_assert(sizeof(PeerEntry) == 24);
static_assert(offsetof(PeerEntry, peerRefs) == 16);

// Owned by its peer handler (and, during a call, by the call's guard).
// Thread-safe: one critical section serialises every operation.
class PeerObjectTable final : public virtual Processor::RefObject, public PeerIdTable {
 public:
  PeerObjectTable() noexcept = default;
  // Never throws: removes the handles from the object registry and gives
  // back, through entry 12 of each id's table, every reference the peer
  // still held; failures go to the trace.
  ~PeerObjectTable() override;
  PeerObjectTable(const PeerObjectTable&) = delete;
  PeerObjectTable& operator=(const PeerObjectTable&) = delete;

  // The handle standing for the peer's object remoteId, made (and
  // registered, with `owner` as its target) when new: new handles come
  // back with bit 31, known ones as they are, counted once more.
  uint32_t Export(uint32_t remoteId, PeerHandler* owner) override;
  // An id of this side as the peer must see it: a handle gives its remote
  // id (bit 31 of `id` drops one peer reference; the last one removes the
  // handle and sets bit 30); any other id is recorded as held by the peer
  // and comes back with bit 31.
  uint32_t ImportId(uint32_t id) override;
  // Drops n references held on the handle (unmasked); false when that was
  // all of them: the entry is gone and remoteId, localRefs say what to
  // release at the peer. An unknown handle is 0x120023.
  bool ReleaseExported(uint32_t handle, uint32_t n, uint32_t& remoteId,
                       uint32_t& localRefs) override;
  // One more reference held on the handle the request names (its top three
  // bits cleared in the request); 0x120023 for an unknown handle.
  bool AddExportedReference(const KestrumTaggedBlock* request) override;
  void RecordImported(uint32_t id) override;
  // Gives up to n of the peer's references on a local id; an id the peer
  // holds none of is 0x120023, and nothing changes.
  void ReleaseImported(uint32_t id, uint32_t n) override;
  bool IsEmpty() override;
  // The peer is gone: gives back, through entry 12 of each id's table,
  // every reference it still held, now rather than when the table goes (a
  // handle still held here would keep the table, and with it those
  // references, for as long as it is held). Never throws; failures go to
  // the trace.
  void GiveBackImported() noexcept;

  uint32_t ImportedCount(uint32_t id) override;
  bool TakeImported(uint32_t id, uint32_t n) override;

  // Called when a release or an import removes the last handle, after the
  // table's lock and before the handle's registry entry (which keeps the
  // owner) goes. Set once, before the table is handed out.
  void SetEmptiedHook(void (*hook)(void* context) noexcept, void* context) noexcept {
    emptiedHook_ = hook;
    emptiedContext_ = context;
  }

  // For tests and benchmarks.
  uint32_t ExportedCount();
  uint32_t FreeCount();

 private:
  PeerEntry* NewEntry();
  void Free(PeerEntry* entry) noexcept;
  PeerEntry* FindHandle(uint32_t handle) noexcept;
  void RemoveEntry(PeerEntry* entry) noexcept;
  PeerEntry** FindImported(uint32_t id) noexcept;
  void RecordImportedLocked(uint32_t id);

  Processor::CriticalSection lock_;
  PeerEntry* byHandle_[256] = {};
  PeerEntry* byRemoteId_[256] = {};
  PeerEntry* imported_[256] = {};
  PeerEntry* freeList_ = nullptr;
  uint32_t freeCount_ = 0;
  uint32_t exportedCount_ = 0;
  void (*emptiedHook_)(void* context) noexcept = nullptr;
  void* emptiedContext_ = nullptr;
};
