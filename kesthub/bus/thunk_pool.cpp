/*
 * Writes small x86 thunks into executable memory so that a plain function address carries an
 * object with it. A call goes from the thunk in a slot to an assembly front, on to a cdecl body,
 * and from there to the trampoline stored in the slot, which gets the owner and the caller's
 * argument words. Both pools fill their slots in order and answer an equal binding from the slot
 * that has it. A slot's context is written before its code, and count_ grows last, so the searches
 * see finished slots only.
 */
#include "bus/thunk_pool.h"

#include <cstring>

#include "core/trace.h"
#include "core/valgrind_annotations.h"
#include "siblings/memhost/memhost.h"

// The return routine: the entry routine returns here with the thunk's
// context still on the stack; drop it and return to the thunk's caller with
// EAX and EDX as the entry routine left them.
asm(R"(
  .text
  .p2align 4
  .globl kesthub_thunk_return
  .hidden kesthub_thunk_return
  .type kesthub_thunk_return, @function
kesthub_thunk_return:
  addl $4, %esp
  ret
  .size kesthub_thunk_return, .-kesthub_thunk_return
)");
extern "C" void kesthub_thunk_return();

namespace {

// The words after a slot's code; the context points at `owner`.
struct MethodContext {
  void* owner;
  uintptr_t method;
};
struct MemberContext {
  void* owner;
  // Keeps method at slot offset 24: 16, plus 4 for the owner, plus 4 for this word. The pool never
  // writes it.
  uint32_t unused;
  uintptr_t method;
  int32_t adjustment;
  // Only tells bindings apart in Find; a call does not read it.
  int32_t offset;
};
// Pins both layouts to 4-byte pointers: two words fill the 24 - 16 = 8 bytes of a method slot, and
// five make 20, which leaves the last 4 bytes of a member slot over.
static_assert(sizeof(MethodContext) == kMethodSlotSize - kSlotContextOffset);
static_assert(sizeof(MemberContext) + 4 == kMemberSlotSize - kSlotContextOffset);
static_assert(offsetof(MemberContext, method) == 24 - kSlotContextOffset);
static_assert(offsetof(MemberContext, adjustment) == 28 - kSlotContextOffset);
static_assert(offsetof(MemberContext, offset) == 32 - kSlotContextOffset);

void* Adjusted(const MemberContext* context) noexcept {
  return static_cast<char*>(context->owner) + context->adjustment;
}

// A trampoline must not raise; one that does anyway is answered 0, traced.
void TraceEscapedException() noexcept {
  // The message is built inside the try too, because an exception leaving this noexcept function
  // would end the process.
  try {
    TraceMessage(1, Processor::String(u"A bound method let an exception out of a thunk; it was "
                                      u"answered 0."));
  } catch (...) {
    // Nothing may leave the entry routine, a failing trace included.
  }
}

}  // namespace

// The entry routines. A thunk leaves two words of its own above the caller's
// return address: the return routine's address and the context. Each entry
// routine is a three-instruction front that drops both (keeping the context
// in EAX) and jumps to its body, a cdecl function that takes the context in
// EAX and the caller's arguments where the caller put them, and returns
// straight to the caller. Returning through the pushed return routine would
// give the processor a return it did not predict on every call, twice: that
// costs more than all the rest of a call through a table. The return routine
// stays the address the thunk's bytes push.
#define KESTHUB_THUNK_BODY \
  extern "C" __attribute__((regparm(1), force_align_arg_pointer, noinline, used))

namespace {

// The overload follows the slot kind at compile time, so the templates below serve both kinds and
// only member slots are adjusted.
void* OwnerFor(const MethodContext* context) noexcept { return context->owner; }
void* OwnerFor(const MemberContext* context) noexcept { return Adjusted(context); }

template <typename Context>
uint64_t CallBound(const Context* context, uintptr_t a1, uintptr_t a2) noexcept {
  try {
    // The stored word has lost its function type. The cast is right only because the entry chosen
    // at binding leads to the body with the same argument count.
    return reinterpret_cast<Trampoline2>(context->method)(OwnerFor(context), a1, a2);
  } catch (...) {
    TraceEscapedException();
    return 0;
  }
}

template <typename Context>
uint64_t JumpBound(const Context* context) noexcept {
  try {
    return reinterpret_cast<Trampoline0>(context->method)(OwnerFor(context));
  } catch (...) {
    TraceEscapedException();
    return 0;
  }
}

template <typename Context>
uint64_t CallBound6(const Context* context, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                    uintptr_t a4, uintptr_t a5, uintptr_t a6) noexcept {
  try {
    return reinterpret_cast<Trampoline6>(context->method)(OwnerFor(context), a1, a2, a3, a4, a5,
                                                          a6);
  } catch (...) {
    TraceEscapedException();
    return 0;
  }
}

}  // namespace

// regparm(1) puts the context alone in EAX, so a1 and a2 are read from the stack. The bodies are
// reached only from assembly: C linkage gives the plain symbol name, used and noinline keep the
// function in place, and the realignment covers callers with a less strictly aligned stack.
KESTHUB_THUNK_BODY uint64_t KesthubMethodCallBody(const MethodContext* context, uintptr_t a1,
                                                  uintptr_t a2) noexcept {
  return CallBound(context, a1, a2);
}
KESTHUB_THUNK_BODY uint64_t KesthubMethodJumpBody(const MethodContext* context) noexcept {
  return JumpBound(context);
}
KESTHUB_THUNK_BODY uint64_t KesthubMethodCall6Body(const MethodContext* context, uintptr_t a1,
                                                   uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                                   uintptr_t a5, uintptr_t a6) noexcept {
  return CallBound6(context, a1, a2, a3, a4, a5, a6);
}
KESTHUB_THUNK_BODY uint64_t KesthubMemberCallBody(const MemberContext* context, uintptr_t a1,
                                                  uintptr_t a2) noexcept {
  return CallBound(context, a1, a2);
}
KESTHUB_THUNK_BODY uint64_t KesthubMemberJumpBody(const MemberContext* context) noexcept {
  return JumpBound(context);
}
KESTHUB_THUNK_BODY uint64_t KesthubMemberCall6Body(const MemberContext* context, uintptr_t a1,
                                                   uintptr_t a2, uintptr_t a3, uintptr_t a4,
                                                   uintptr_t a5, uintptr_t a6) noexcept {
  return CallBound6(context, a1, a2, a3, a4, a5, a6);
}

// On entry ESP points at the return routine's address, with the context at ESP + 4 and the
// caller's return address at ESP + 8. The add skips the first, the pop takes the second, and the
// jump leaves the stack as if the caller had called the body directly. EAX is free, since cdecl
// lets a callee change it.
#define KESTHUB_THUNK_ENTRY(name, body) \
  "  .p2align 4\n"                      \
  "  .globl " #name "\n"                \
  "  .hidden " #name "\n"               \
  "  .type " #name ", @function\n"      \
  #name ":\n"                           \
  "  addl $4, %esp\n"                   \
  "  popl %eax\n"                       \
  "  jmp " #body "\n"                   \
  "  .size " #name ", .-" #name "\n"

asm(".text\n"
    KESTHUB_THUNK_ENTRY(KesthubMethodCallEntry, KesthubMethodCallBody)
    KESTHUB_THUNK_ENTRY(KesthubMethodJumpEntry, KesthubMethodJumpBody)
    KESTHUB_THUNK_ENTRY(KesthubMethodCall6Entry, KesthubMethodCall6Body)
    KESTHUB_THUNK_ENTRY(KesthubMemberCallEntry, KesthubMemberCallBody)
    KESTHUB_THUNK_ENTRY(KesthubMemberJumpEntry, KesthubMemberJumpBody)
    KESTHUB_THUNK_ENTRY(KesthubMemberCall6Entry, KesthubMemberCall6Body));

extern "C" {
void KesthubMethodCallEntry();
void KesthubMethodJumpEntry();
void KesthubMethodCall6Entry();
void KesthubMemberCallEntry();
void KesthubMemberJumpEntry();
void KesthubMemberCall6Entry();
}

void WriteCallbackThunk(void* writable, const void* executable, const void* context,
                        const void* target) noexcept {
  auto* code = static_cast<uint8_t*>(writable);
  const auto word = [](const void* pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
  };
  const uint32_t contextWord = word(context);
  const uint32_t returnWord = word(ThunkReturnRoutine());
  // Relative to the end of the thunk, where the jump instruction ends too. Unsigned wrap gives
  // backward jumps: from 0x2000 to 0x1000 it is 0xFFFFEFF1, which is -4111.
  const uint32_t displacement = word(target) - word(executable) - kThunkSize;
  // The context is pushed first so that the return routine's address ends up on top of it, where a
  // ret would find it. The operands start at offsets 1, 6 and 11, so memcpy writes them unaligned.
  code[0] = 0x68;
  std::memcpy(code + 1, &contextWord, 4);
  code[5] = 0x68;
  std::memcpy(code + 6, &returnWord, 4);
  code[10] = 0xE9;
  std::memcpy(code + 11, &displacement, 4);
  KESTHUB_CODE_WRITTEN(executable, kThunkSize);
}

const void* ThunkReturnRoutine() noexcept {
  return reinterpret_cast<const void*>(&kesthub_thunk_return);
}

const void* ThunkEntryRoutine(ThunkEntry entry) noexcept {
  switch (entry) {
    case ThunkEntry::kMethodCall: return reinterpret_cast<const void*>(&KesthubMethodCallEntry);
    case ThunkEntry::kMethodJump: return reinterpret_cast<const void*>(&KesthubMethodJumpEntry);
    case ThunkEntry::kMethodCall6: return reinterpret_cast<const void*>(&KesthubMethodCall6Entry);
    case ThunkEntry::kMemberCall: return reinterpret_cast<const void*>(&KesthubMemberCallEntry);
    case ThunkEntry::kMemberJump: return reinterpret_cast<const void*>(&KesthubMemberJumpEntry);
    case ThunkEntry::kMemberCall6: return reinterpret_cast<const void*>(&KesthubMemberCall6Entry);
  }
  return nullptr;
}

namespace {

uint8_t* SlotAt(void* block, uint32_t slotSize, uint32_t index) noexcept {
  return static_cast<uint8_t*>(block) + slotSize * index;
}

uintptr_t ExecutableAddress(void* block, uint8_t* slot) noexcept {
  return reinterpret_cast<uintptr_t>(ExecutableMemoryGetExecPointer(block, slot));
}

// A method entry reads the trampoline at context + 4, which in a member slot is the unused word,
// so ThunkPool refuses these forms.
bool IsMethodEntry(ThunkEntry entry) noexcept {
  return entry == ThunkEntry::kMethodCall || entry == ThunkEntry::kMethodJump ||
         entry == ThunkEntry::kMethodCall6;
}

}  // namespace

ThunkPool::ThunkPool(void* owner) noexcept
    : owner_(owner), block_(ExecutableMemoryAlloc(kMemberPoolBytes)) {
  // Without memory the pool stays valid but empty: count_ stays 0, so Find never touches the
  // block, and Allocate answers 0.
  if (block_ == nullptr) return;
  for (uint32_t i = 0; i < kThunkSlots; ++i) {
    auto* context = reinterpret_cast<MemberContext*>(SlotAt(block_, kMemberSlotSize, i) +
                                                     kSlotContextOffset);
    context->owner = nullptr;
    context->method = 0;
    context->adjustment = 0;
    context->offset = 0;
  }
}

ThunkPool::~ThunkPool() { ExecutableMemoryFree(block_); }

uintptr_t ThunkPool::Find(uintptr_t method, int32_t adjustment, int32_t offset) const noexcept {
  for (uint32_t i = 0; i < count_; ++i) {
    uint8_t* slot = SlotAt(block_, kMemberSlotSize, i);
    const auto* context = reinterpret_cast<const MemberContext*>(slot + kSlotContextOffset);
    // The owner needs no comparing, since one pool has one owner. The entry form is not compared
    // either, so a method must keep to one form.
    if (context->method == method && context->adjustment == adjustment &&
        context->offset == offset) {
      return ExecutableAddress(block_, slot);
    }
  }
  return 0;
}

uintptr_t ThunkPool::Allocate(uintptr_t method, int32_t adjustment, int32_t offset,
                              ThunkEntry entry) noexcept {
  // A pool without memory answers 0 and writes nothing: its callers check.
  if (block_ == nullptr || IsMethodEntry(entry)) return 0;
  // Searching before the capacity test lets a full pool still answer bindings it already has.
  const uintptr_t found = Find(method, adjustment, offset);
  if (found != 0) return found;
  if (count_ >= kThunkSlots) return 0;
  uint8_t* slot = SlotAt(block_, kMemberSlotSize, count_);
  auto* context = reinterpret_cast<MemberContext*>(slot + kSlotContextOffset);
  context->owner = owner_;
  context->method = method;
  context->adjustment = adjustment;
  context->offset = offset;
  const uintptr_t exec = ExecutableAddress(block_, slot);
  // count_ has not moved, so the next new binding fills this same slot again.
  if (exec == 0) return 0;
  // The pushed context is the address in the writable view: the bodies read the words there, while
  // the code runs from the other view.
  WriteCallbackThunk(slot, reinterpret_cast<const void*>(exec), context,
                     ThunkEntryRoutine(entry));
  ++count_;
  return exec;
}

CallbackThunkTable::CallbackThunkTable(void* owner) noexcept
    : owner_(owner), block_(ExecutableMemoryAlloc(kMethodPoolBytes)) {
  if (block_ == nullptr) return;
  for (uint32_t i = 0; i < kThunkSlots; ++i) {
    auto* context = reinterpret_cast<MethodContext*>(SlotAt(block_, kMethodSlotSize, i) +
                                                     kSlotContextOffset);
    context->owner = nullptr;
    context->method = 0;
  }
}

CallbackThunkTable::~CallbackThunkTable() { ExecutableMemoryFree(block_); }

uintptr_t CallbackThunkTable::Bind(Trampoline2 method) noexcept {
  // The cast drops the signature, so the entry passed here must be the one for that many
  // arguments.
  return BindWith(reinterpret_cast<uintptr_t>(method), ThunkEntry::kMethodCall);
}

uintptr_t CallbackThunkTable::BindAlt(Trampoline0 method) noexcept {
  return BindWith(reinterpret_cast<uintptr_t>(method), ThunkEntry::kMethodJump);
}

uintptr_t CallbackThunkTable::Bind6(Trampoline6 method) noexcept {
  return BindWith(reinterpret_cast<uintptr_t>(method), ThunkEntry::kMethodCall6);
}

uintptr_t CallbackThunkTable::BindWith(uintptr_t method, ThunkEntry entry) noexcept {
  // A null method is refused at binding, because a thunk for it would fail only when called.
  if (block_ == nullptr || method == 0) return 0;
  for (uint32_t i = 0; i < count_; ++i) {
    uint8_t* slot = SlotAt(block_, kMethodSlotSize, i);
    const auto* context = reinterpret_cast<const MethodContext*>(slot + kSlotContextOffset);
    // The trampoline's address alone identifies a binding, as method slots have no adjustment.
    if (context->method == method) return ExecutableAddress(block_, slot);
  }
  if (count_ >= kThunkSlots) return 0;
  uint8_t* slot = SlotAt(block_, kMethodSlotSize, count_);
  auto* context = reinterpret_cast<MethodContext*>(slot + kSlotContextOffset);
  context->owner = owner_;
  context->method = method;
  const uintptr_t exec = ExecutableAddress(block_, slot);
  if (exec == 0) return 0;
  WriteCallbackThunk(slot, reinterpret_cast<const void*>(exec), context,
                     ThunkEntryRoutine(entry));
  ++count_;
  return exec;
}
