#include "remoting/direct_dispatch.h"

#include <memory>
#include <mutex>
#include <vector>

#include "core/member_ref.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "streams/exported_object_entry.h"

namespace Processor {
namespace {

// A slot: the entry, linked weakly, and the generation its handles carry.
// The entry's faces are found once, when the handle is made, so a call
// through the handle casts nothing; they are used only while the link
// resolves (the counted result keeps that same object alive).
struct Slot {
  std::unique_ptr<MemberRefPtr<RefObject, kMemberWeak>> entry;
  RefObject* key = nullptr;  // compared only while the link resolves
  ExtensibleObject* extensible = nullptr;
  ExportedObjectEntry* exported = nullptr;  // null for other entries
  uint16_t generation = 1;
};

struct Table {
  std::mutex lock;
  std::vector<Slot> slots;
};

Table& TheTable() {
  static Table* table = new Table();  // lives to process exit: handles may be asked late
  return *table;
}

uint32_t HandleOf(uint32_t index, uint16_t generation) {
  return (static_cast<uint32_t>(generation) << 16) | (index + 1);
}

}  // namespace

uint32_t DirectDispatchHandleFor(ExtensibleObject* entry) noexcept {
  auto* object = dynamic_cast<RefObject*>(entry);
  if (object == nullptr) return 0;
  try {
    Table& table = TheTable();
    std::lock_guard<std::mutex> hold(table.lock);
    int32_t free = -1;
    for (uint32_t i = 0; i < table.slots.size(); i++) {
      Slot& slot = table.slots[i];
      const ResultRef<RefObject> alive =
          slot.entry ? slot.entry->Resolve() : ResultRef<RefObject>();
      if (alive && slot.key == object) return HandleOf(i, slot.generation);
      if (!alive && free < 0) free = static_cast<int32_t>(i);
    }
    uint32_t index;
    if (free >= 0) {
      index = static_cast<uint32_t>(free);
      Slot& slot = table.slots[index];
      // Handles of the entry that held the slot stay stale.
      slot.generation = static_cast<uint16_t>(slot.generation + 1 == 0 ? 1 : slot.generation + 1);
    } else {
      if (table.slots.size() >= kDirectDispatchSlots) return 0;
      table.slots.emplace_back();
      index = static_cast<uint32_t>(table.slots.size() - 1);
    }
    Slot& slot = table.slots[index];
    slot.entry = std::make_unique<MemberRefPtr<RefObject, kMemberWeak>>(nullptr, object);
    slot.key = object;
    slot.extensible = entry;
    slot.exported = dynamic_cast<ExportedObjectEntry*>(object);
    return HandleOf(index, slot.generation);
  } catch (...) {
    return 0;  // no handle: the reply goes out without one
  }
}

namespace {

// The entry a handle names while it lives, with the faces its slot found.
struct Live {
  ResultRef<RefObject> entry;
  ExtensibleObject* extensible = nullptr;
  ExportedObjectEntry* exported = nullptr;
};

Live LiveEntry(uint32_t handle) {
  const uint32_t index = (handle & 0xffff) - 1;
  const auto generation = static_cast<uint16_t>(handle >> 16);
  if ((handle & 0xffff) == 0) return {};
  Table& table = TheTable();
  std::lock_guard<std::mutex> hold(table.lock);
  if (index >= table.slots.size()) return {};
  Slot& slot = table.slots[index];
  if (slot.generation != generation || !slot.entry) return {};
  Live live{slot.entry->Resolve(), slot.extensible, slot.exported};
  // A link that resolves names the object the faces were taken from: the
  // slot is refilled only once its old entry no longer resolves.
  if (!live.entry) return {};
  return live;
}

}  // namespace

DirectDispatchOutcome DispatchThroughHandle(uint32_t handle, uint32_t memberId,
                                            const void* request, uint32_t size,
                                            KestrumTaggedBlock** reply) {
  const Live alive = LiveEntry(handle);
  if (!alive.entry) return DirectDispatchOutcome::kStale;
  ResultRef<MemberDispatcher> dispatcher;
  if (alive.exported != nullptr) {
    // The entry keeps its object's dispatcher: no query per call.
    dispatcher = alive.exported->Dispatcher();
  } else {
    const ResultRef<RefObject> object =
        InterfaceRef::ToRefObject(alive.extensible->GetObject());
    if (object) dispatcher = QueryObject<MemberDispatcher>(object.get());
  }
  if (!dispatcher) return DirectDispatchOutcome::kNoMember;
  return dispatcher->Dispatch(memberId, request, size, reply) ? DirectDispatchOutcome::kServed
                                                               : DirectDispatchOutcome::kNoMember;
}

bool CallDirectDispatch(uint32_t handle, uint32_t memberId, const void* request, uint32_t size,
                        KestrumTaggedBlock** reply) noexcept {
  try {
    return DispatchThroughHandle(handle, memberId, request, size, reply) ==
           DirectDispatchOutcome::kServed;
  } catch (...) {
    return false;
  }
}

bool IsLiveDirectDispatchHandle(uint32_t handle) noexcept {
  try {
    return static_cast<bool>(LiveEntry(handle).entry);
  } catch (...) {
    return false;
  }
}

}  // namespace Processor
