// Thunks: 15 bytes of x86 code written at run time into executable memory
// (memhost's double mapping: written through one view, run from the other),
// so that a plain cdecl function pointer - a handler-table entry, a stream
// callback - reaches a method of one object. Each thunk pushes its slot's
// context, pushes the address of the return routine and jumps to an entry
// routine, which reads the slot and calls the bound trampoline with the
// caller's arguments. Pools of 32 slots belong to one owner each; the stubs,
// the peer handlers and the callback wrappers own them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// What a slot binds: a plain function that receives the owner (a member
// slot: the owner moved by the slot's adjustment) and the caller's argument
// words, and answers its result in EDX:EAX, so that a bool, a pointer or a
// 64-bit value reaches the thunk's caller intact. Trampolines must not let
// an exception out.
using Trampoline2 = uint64_t (*)(void* owner, uintptr_t a1, uintptr_t a2);
using Trampoline0 = uint64_t (*)(void* owner);
using Trampoline6 = uint64_t (*)(void* owner, uintptr_t a1, uintptr_t a2, uintptr_t a3,
                                 uintptr_t a4, uintptr_t a5, uintptr_t a6);

// The thunk's bytes: push context; push return routine; jmp entry.
constexpr uint32_t kThunkSize = 15;
constexpr uint32_t kThunkSlots = 32;
// Member slots: code, owner at 16, method at 24, adjustment at 28, offset at 32.
constexpr uint32_t kMemberSlotSize = 40;
constexpr uint32_t kMemberPoolBytes = kMemberSlotSize * kThunkSlots;  // 0x500
// Method slots: code, owner at 16, method at 20.
constexpr uint32_t kMethodSlotSize = 24;
constexpr uint32_t kMethodPoolBytes = kMethodSlotSize * kThunkSlots;  // 0x300
// Where the context points inside a slot.
constexpr uint32_t kSlotContextOffset = 16;

// Writes the 15 thunk bytes at `writable`, to be run at `executable`:
// 0x68 context, 0x68 return routine, 0xE9 (target - executable - 15).
void WriteCallbackThunk(void* writable, const void* executable, const void* context,
                        const void* target) noexcept;
// The fixed routine the thunks return through: drops the context, returns.
const void* ThunkReturnRoutine() noexcept;

// The six entry routines. Each drops the thunk's two words, so that its
// body - a cdecl function realigning the stack, with the context in EAX -
// sees the caller's arguments as the caller pushed them and returns straight
// to the caller (see thunk_pool.cpp for why not through the return routine).
enum class ThunkEntry : uint8_t {
  kMethodCall,       // method slot, two arguments
  kMethodJump,       // method slot, no arguments
  kMethodCall6,      // method slot, six arguments
  kMemberCall,       // member slot, two arguments
  kMemberJump,       // member slot, no arguments
  kMemberCall6,      // member slot, six arguments
};
const void* ThunkEntryRoutine(ThunkEntry entry) noexcept;

// A pool of member slots bound to methods of one owner. Each binding is the
// trampoline and two words that tell bindings apart; the two-argument and
// jump forms are chosen per binding. Owned by its owner object and destroyed
// with it; every thunk address it handed out dies then. Filled on one thread
// at a time (its owner's construction or set-up); the thunks may be called
// from any thread once their address has been handed over.
class ThunkPool {
 public:
  explicit ThunkPool(void* owner) noexcept;
  virtual ~ThunkPool();
  ThunkPool(const ThunkPool&) = delete;
  ThunkPool& operator=(const ThunkPool&) = delete;

  // The executable address of a used slot bound to exactly these three
  // words, or 0.
  uintptr_t Find(uintptr_t method, int32_t adjustment, int32_t offset) const noexcept;
  // The executable address of a thunk that calls `method` with the owner
  // moved by `adjustment`; binding the same words again answers the same
  // thunk. 0 when all 32 slots are used or the pool has no executable memory.
  uintptr_t Allocate(uintptr_t method, int32_t adjustment = 0, int32_t offset = 0,
                     ThunkEntry entry = ThunkEntry::kMemberCall) noexcept;
  uintptr_t Allocate(Trampoline2 method) noexcept {
    return Allocate(reinterpret_cast<uintptr_t>(method), 0, 0, ThunkEntry::kMemberCall);
  }
  uintptr_t AllocateJump(Trampoline0 method) noexcept {
    return Allocate(reinterpret_cast<uintptr_t>(method), 0, 0, ThunkEntry::kMemberJump);
  }
  uintptr_t Allocate6(Trampoline6 method) noexcept {
    return Allocate(reinterpret_cast<uintptr_t>(method), 0, 0, ThunkEntry::kMemberCall6);
  }

  void* Owner() const noexcept { return owner_; }
  uint32_t Count() const noexcept { return count_; }
  bool HasMemory() const noexcept { return block_ != nullptr; }

 private:
  void* owner_;
  void* block_;
  uint32_t count_ = 0;
};

// A pool of method slots bound to plain trampolines over one owner: the
// two-argument form (Bind), the jump form (BindAlt) and the six-argument
// form (Bind6). Ownership and threads as ThunkPool.
class CallbackThunkTable {
 public:
  explicit CallbackThunkTable(void* owner) noexcept;
  virtual ~CallbackThunkTable();
  CallbackThunkTable(const CallbackThunkTable&) = delete;
  CallbackThunkTable& operator=(const CallbackThunkTable&) = delete;

  // The executable address of a thunk for `method`; the same method answers
  // the same thunk. 0 when all 32 slots are used or there is no memory.
  uintptr_t Bind(Trampoline2 method) noexcept;
  uintptr_t BindAlt(Trampoline0 method) noexcept;
  uintptr_t Bind6(Trampoline6 method) noexcept;

  void* Owner() const noexcept { return owner_; }
  uint32_t Count() const noexcept { return count_; }
  bool HasMemory() const noexcept { return block_ != nullptr; }

 private:
  uintptr_t BindWith(uintptr_t method, ThunkEntry entry) noexcept;

  void* owner_;
  void* block_;
  uint32_t count_ = 0;
};

// Trampolines over methods of a class: the owner is cast back to T and the
// method called with the argument words as its parameter types. The method
// must not let an exception out (request handlers answer error replies).
namespace thunk_detail {
template <typename R>
uint64_t Widen(R value) noexcept {
  if constexpr (sizeof(R) == 8) {
    uint64_t word;
    std::memcpy(&word, &value, 8);
    return word;
  } else if constexpr (std::is_pointer_v<R>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<uint64_t>(static_cast<uint32_t>(value));
  }
}
template <typename P>
P Narrow(uintptr_t word) noexcept {
  if constexpr (std::is_pointer_v<P>) {
    return reinterpret_cast<P>(word);
  } else {
    return static_cast<P>(word);
  }
}
// The owner class and the call of a method type; noexcept methods share
// the plain form.
template <auto Method, typename F>
struct MethodCall;
template <auto Method, typename T, typename R, typename A1, typename A2>
struct MethodCall<Method, R (T::*)(A1, A2)> {
  using Owner = T;
  static uint64_t Call(void* owner, uintptr_t a1, uintptr_t a2) noexcept {
    T* self = static_cast<T*>(owner);
    if constexpr (std::is_void_v<R>) {
      (self->*Method)(Narrow<A1>(a1), Narrow<A2>(a2));
      return 0;
    } else {
      return Widen((self->*Method)(Narrow<A1>(a1), Narrow<A2>(a2)));
    }
  }
};
template <auto Method, typename T, typename R>
struct MethodCall<Method, R (T::*)()> {
  using Owner = T;
  static uint64_t Call(void* owner) noexcept {
    T* self = static_cast<T*>(owner);
    if constexpr (std::is_void_v<R>) {
      (self->*Method)();
      return 0;
    } else {
      return Widen((self->*Method)());
    }
  }
};
template <auto Method, typename T, typename R, typename... A>
struct MethodCall<Method, R (T::*)(A...) noexcept> : MethodCall<Method, R (T::*)(A...)> {};
// The class of a pointer to member function.
template <typename F>
struct MemberOwner;
template <typename T, typename R, typename... A>
struct MemberOwner<R (T::*)(A...)> {
  using Type = T;
};
template <typename T, typename R, typename... A>
struct MemberOwner<R (T::*)(A...) noexcept> {
  using Type = T;
};
template <auto Method>
using MethodTraits = MethodCall<Method, decltype(Method)>;
}  // namespace thunk_detail

// The trampoline of a two-argument or argument-less method of the pool's
// owner class: TrampolineOf<&Stub::Invoke>.
template <auto Method>
constexpr auto TrampolineOf = &thunk_detail::MethodTraits<Method>::Call;
