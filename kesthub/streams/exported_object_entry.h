// The entry an object table keeps for each object of this module that it
// exports: it holds the object, counts the registrations that refer to it,
// caches the object's member dispatcher and answers the bus's interface
// queries on the object's behalf. Released entries are parked in a pool
// and revived for later exports: most exports live for one round trip, and
// a new collector object per export costs more than the rest of it.
#pragma once

#include <cstdint>

#include "bus/extensible_object.h"
#include "core/chain_pool.h"
#include "core/member_ref.h"
#include "interfaces/interface_description.h"

namespace Processor {

class ObjectTable;

// Owned by the object table's export node and by whoever resolved it; a
// parked entry by its pool. Any thread: the count changes by locked adds;
// the object is set only while nobody else can reach the entry (made or
// revived, and let go at its final release), so its holders read it plainly.
class ExportedObjectEntry final : public ExtensibleObject, public PooledChain {
 public:
  // Enough for the exports of one member list: a QueryMembers reply
  // exports every member at once and the client gives them back together,
  // so a smaller pool would make most of them anew each time.
  static constexpr int32_t kPoolMaxKept = 64;
  using Pool = ChainPool<ExportedObjectEntry, kPoolMaxKept>;

  // The table owns its entries; the entry keeps no link back to it. With
  // `pool`, the final release parks the entry there.
  ExportedObjectEntry(ObjectTable& table, const InterfaceRef& object, Pool* pool = nullptr);
  ~ExportedObjectEntry() override;
  // A parked entry revived for `object`, or a new one (count 1, one
  // registration).
  static ResultRef<ExportedObjectEntry> Make(ObjectTable& table, const InterfaceRef& object);

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;
  // Parks the entry, emptied (no object, no dispatcher, no pool reference),
  // in its pool while the pool has room; deletes it otherwise.
  void Destroy() noexcept override;

  // The exported object as it was registered; a gone object raises the
  // null-reference error.
  InterfaceRef GetObject() override;
  // True when the count fell to 0 or below.
  bool AdjustCount(int32_t delta) override;
  // The object's member dispatcher, made once and kept (null: it has none).
  ResultRef<MemberDispatcher> Dispatcher();

  int32_t Count() const noexcept { return __atomic_load_n(&count_, __ATOMIC_SEQ_CST); }

 private:
  // Made on the first request for the dispatcher: most exports are never
  // dispatched to, and each collector link costs at export and release.
  MemberRefPtr<MemberDispatcher>* dispatcher_ = nullptr;
  // The exported object, by a plain reference: a collector member would
  // cost two collector calls per round trip and make the entry a collector
  // object, whose revival and final release each ask the collector again.
  // The table's node holds the entry plainly too (bus/object_key_table.h).
  RefObject* target_ = nullptr;
  // Counted while the entry lives, none while it is parked (the pool's
  // stack holds no reference either). A plain reference, not a collector
  // member: a member would cost two collector calls per round trip, and no
  // cycle can run through the pool.
  Pool* pool_ = nullptr;
  InterfacePair view_;
  int32_t count_ = 1;
};

}  // namespace Processor
