/*
 * Swaps the stream function addresses inside a reply block for executable thunks and leads a thunk
 * call back to the entry that saved the original address. The rewrites walk the block and find or
 * create an entry, whose CallbackThunk takes a cell from a process-wide pool. A call runs from the
 * slot's trampoline through CallCell to the entry's InvokeSaved, which calls the saved function
 * and attaches the thread's handles. When the entry dies, its cell loses the target but keeps its
 * address, so a late call gets an error block.
 */
#include "bus/callback_wrapping.h"

#include <array>
#include <mutex>
#include <utility>

#include "boundary/error_block.h"
#include "bus/request_adapters.h"
#include "boundary/tagged_block.h"
#include "bus/thunk_pool.h"
#include "interfaces/interface_cast.h"

using Processor::InterfaceRef;
using Processor::ResultRef;

// One thunk slot and what it serves. Cells are never reused: a foreign
// module may keep a thunk address after its entry went, and a reused cell
// would hand that caller another stream.
struct CallbackCell {
  std::mutex lock;
  CallbackTarget* target = nullptr;  // null once its entry is gone
  // Written once in AllocateCell before the cell is handed out, so Address() reads it without the
  // lock.
  uint32_t address = 0;
};

namespace {

// 32 cells over one thunk table; each slot's trampoline knows its cell.
struct CellBlock {
  CellBlock() noexcept : table(this) {}
  CallbackThunkTable table;
  CallbackCell cells[kThunkSlots];
};

// A caller that passed a null error pointer gets no block; it sees only the 0 that CallCell
// returns.
void StoreError(uintptr_t errorOut, const ErrorRecord* error) noexcept {
  auto** out = reinterpret_cast<KestrumTaggedBlock**>(errorOut);
  if (out != nullptr) *out = MakeErrorBlock(kStreamEntryErrorReply, error);
}

// The lock covers only taking a reference. The saved function runs without it, so it may
// unregister its own entry: the reference keeps that entry alive until the call ends, and
// ~CallbackThunk can then take the lock without deadlock.
uint64_t CallCell(CallbackCell& cell, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                  uintptr_t a5, uintptr_t a6) noexcept {
  ResultRef<CallbackTarget> target;
  {
    std::lock_guard guard(cell.lock);
    // A target whose count already reached 0 is being destroyed: gone.
    if (cell.target != nullptr && cell.target->TryAddRef()) {
      target = ResultRef<CallbackTarget>::Adopt(cell.target);
    }
  }
  if (!target) {
    ErrorRecordRef gone = MakeModuleError(LineTagA(kCallbackWrapLineTag),
                                          LineTagB(kCallbackWrapLineTag), kErrorCallbackGone,
                                          u"The stream callback is no longer registered.",
                                          nullptr, "");
    StoreError(a6, gone.get());
    return 0;
  }
  // The thunk's caller is foreign code: nothing may pass out to it.
  try {
    return target->InvokeSaved(a1, a2, a3, a4, a5, a6);
  } catch (const Common::Error& error) {
    // An Error already carries its record, so it is passed on as it is; any other exception gets a
    // record made in the handler below.
    StoreError(a6, error.get());
  } catch (...) {
    ErrorRecordRef error = CurrentForeignError();
    StoreError(a6, error.get());
  }
  return 0;
}

// The slot number is part of the function itself, so a thunk has to supply only the block pointer.
// Entry i of kTrampolines must therefore be bound for cells[i].
template <size_t N>
uint64_t CellTrampoline(void* block, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                        uintptr_t a5, uintptr_t a6) noexcept {
  return CallCell(static_cast<CellBlock*>(block)->cells[N], a1, a2, a3, a4, a5, a6);
}

template <size_t... I>
constexpr std::array<Trampoline6, sizeof...(I)> MakeTrampolines(std::index_sequence<I...>) {
  return {&CellTrampoline<I>...};
}
constexpr auto kTrampolines = MakeTrampolines(std::make_index_sequence<kThunkSlots>{});

// The cells handed out so far; blocks live as long as the process.
struct CellPool {
  std::mutex lock;
  CellBlock* current = nullptr;
  // Slots taken in the current block only, while made counts across blocks: with 32 slots, after
  // 33 cells used is 1 and made is 33.
  uint32_t used = 0;
  uint32_t made = 0;
};
CellPool& Cells() {
  static CellPool* pool = new CellPool;  // never destroyed: thunks outlive unload order
  return *pool;
}

CallbackCell* AllocateCell(CallbackTarget* target) {
  CellPool& pool = Cells();
  std::lock_guard guard(pool.lock);
  // A full block is left allocated when the pool moves on, since its thunks may still be called.
  if (pool.current == nullptr || pool.used == kThunkSlots) {
    pool.current = new CellBlock;
    pool.used = 0;
  }
  CallbackCell& cell = pool.current->cells[pool.used];
  cell.address = static_cast<uint32_t>(pool.current->table.Bind6(kTrampolines[pool.used]));
  // Comes before the counters move, so a failed bind neither uses up the slot nor counts as a
  // thunk made.
  if (cell.address == 0) RequireThunk(0);  // no executable memory: an error, no null thunk
  pool.used++;
  pool.made++;
  {
    // This is the one place that holds both locks: pool first, then cell.
    std::lock_guard cellGuard(cell.lock);
    cell.target = target;
  }
  return &cell;
}

uint64_t CallSaved(uint32_t callback, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                   uintptr_t a5, uintptr_t a6) {
  if (callback == 0) ThrowNullReference();
  return reinterpret_cast<StreamCallback>(static_cast<uintptr_t>(callback))(a1, a2, a3, a4, a5,
                                                                            a6);
}

}  // namespace

CallbackThunk::CallbackThunk(CallbackTarget* target) : cell_(AllocateCell(target)) {}

// A call may hold the cell lock while this waits. The reference count it tests is in a base class,
// which outlives the thunk member, and TryAddRef refuses because the count is already 0.
CallbackThunk::~CallbackThunk() {
  std::lock_guard guard(cell_->lock);
  cell_->target = nullptr;
}

uint32_t CallbackThunk::Address() const noexcept { return cell_->address; }

uint32_t CallbackThunksMade() noexcept {
  CellPool& pool = Cells();
  std::lock_guard guard(pool.lock);
  return pool.made;
}

// --- The entries ---------------------------------------------------------------

CallbackHandleAliasEntry::CallbackHandleAliasEntry(ExportedObject& owner, uint32_t handle,
                                                   HandleRegistry* registry)
    : HandleAliasEntry(owner, handle, registry), thunk_(this) {}

// The thunk address is the same for each function saved here, so two functions wrapped by one
// alias share a thunk and the later one is called. The release store pairs with the acquire load
// in InvokeSaved.
uint32_t CallbackHandleAliasEntry::Wrap(uint32_t callback) noexcept {
  __atomic_store_n(&saved_, callback, __ATOMIC_RELEASE);
  return thunk_.Address();
}

uint64_t CallbackHandleAliasEntry::InvokeSaved(uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                               uintptr_t a4, uintptr_t a5, uintptr_t a6) {
  // The function runs first because the handles to attach are those it registers while running. If
  // it throws, the flush is skipped.
  const uint64_t result =
      CallSaved(__atomic_load_n(&saved_, __ATOMIC_ACQUIRE), a1, a2, a3, a4, a5, a6);
  ResultRef<ExportedObject> target = TakeTarget();
  HandleRegistry::FlushThreadHandlesIfEnabled(target.get());
  return result;
}

// Members are built in declaration order, so saved_ is set before the thunk is bound. On
// destruction the thunk goes first, before the references are released.
CallbackEntry::CallbackEntry(ExportedObject& target, uint32_t id, ExportedObject* flushTo,
                             RegistryEntry* replaced, uint32_t callback)
    : RegisteredObjectWrapper(target, id),
      flushTo_(this, flushTo),
      replaced_(this, replaced),
      saved_(callback),
      thunk_(this) {}

InterfaceRef CallbackEntry::GetInterface(uint32_t id) {
  return Processor::AnswerOneOf<CallbackRegistryEntry, RegistryEntry>(this, id);
}

Processor::MetaClass* CallbackEntry::GetMetaClass() const {
  return Processor::MetaClassOf<CallbackRegistryEntry>();
}

// Here the flush comes before the call, the reverse of the alias: handles registered beforehand
// must be attached by the time the saved function runs.
uint64_t CallbackEntry::InvokeSaved(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                    uintptr_t a5, uintptr_t a6) {
  ResultRef<ExportedObject> flushTo = flushTo_.Resolve();
  HandleRegistry::FlushThreadHandlesIfEnabled(flushTo.get());
  return CallSaved(saved_, a1, a2, a3, a4, a5, a6);
}

// --- The rewrites --------------------------------------------------------------

namespace {

template <typename OnElement>
void WalkReply(KestrumTaggedBlock* reply, OnElement&& onElement) {
  if (reply == nullptr) return;
  auto* bytes = reinterpret_cast<uint8_t*>(reply);
  TaggedBlockReader reader(reply);
  TaggedElementView element;
  while (reader.Next(element)) onElement(element, bytes + element.offset + kElementHeadSize);
  // The fault is known only after the loop, so elements ahead of a damaged one may already have
  // been rewritten when this throws.
  if (reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
}

}  // namespace

void WrapCallbacksAfterCall(ExportedObject* target, KestrumTaggedBlock* reply) {
  ResultRef<HandleRegistry> registry = HandleRegistry::Instance();
  ResultRef<CallbackHandleAliasEntry> alias;
  // The alias carries over from one element to the next. Each object reference replaces it, with
  // null if its id was not pending, and input functions after that reference are then left alone.
  WalkReply(reply, [&](const TaggedElementView& element, uint8_t* payload) {
    if (element.tag == KESTRUM_TAG_OBJECT_REF) {
      alias = registry->FlushThreadHandlesFor(target,
                                              element.PayloadU32() & KESTRUM_OBJECT_ID_KEY_MASK);
      return;
    }
    if (element.tag != KESTRUM_TAG_DESCRIPTOR_READ_ENTRY || !alias) return;
    const uint32_t callback = element.PayloadU32();
    // A reply that passed this way before already carries the thunk; saving
    // it would make the thunk call itself.
    if (callback == alias->Thunk()) return;
    StoreU32(payload, alias->Wrap(callback));
  });
}

void WrapCallbacksBeforeCall(ExportedObject* target, KestrumTaggedBlock* reply) {
  ResultRef<ObjectRegistry> objects = ObjectRegistry::Instance();
  uint32_t id = 0;
  WalkReply(reply, [&](const TaggedElementView& element, uint8_t* payload) {
    if (element.tag == KESTRUM_TAG_OBJECT_REF) {
      id = element.PayloadU32() & KESTRUM_OBJECT_ID_KEY_MASK;
      return;
    }
    // The id stays set after a wrap, so a second output function wraps the entry made for the
    // first. Each has its own thunk, and the first keeps working because the newer entry holds the
    // older one.
    if (element.tag != KESTRUM_TAG_DESCRIPTOR_WRITE_ENTRY || id == 0) return;
    ResultRef<RegistryEntry> found = Processor::InterfaceCast<RegistryEntry>(objects->Find(id));
    if (!found) return;
    ResultRef<ExportedObject> served = found->TakeTarget();
    if (!served) return;
    auto entry = ResultRef<CallbackEntry>::Adopt(
        new CallbackEntry(*served, id, target, found.get(), element.PayloadU32()));
    const uint32_t thunk = entry->Thunk();
    objects->Remove(id);
    // The pointer is converted to the interface type before it becomes void*, because it must
    // match the metaclass passed with it and a virtual base can lie at another address.
    CallbackRegistryEntry* face = entry.Detach();
    objects->Insert(id, InterfaceRef::Adopt(static_cast<void*>(face),
                                            Processor::MetaClassOf<CallbackRegistryEntry>()));
    StoreU32(payload, thunk);
  });
}
