/*
 * Runs the machine code that CallbackThunkTable and ThunkPool generate, and checks both the
 * emitted bytes and how calls through them behave. A test binds a trampoline to an owner object,
 * then calls the returned address through a cast function pointer or the assembly helper and
 * compares the result with what the owner computes. Everything here assumes 32-bit x86: addresses
 * are cut to 32 bits and the helper reads its arguments from cdecl stack slots. The last test
 * works in a forked child, because the memory limit it sets would otherwise stay with the whole
 * test process.
 */
#include "bus/thunk_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <utility>

#include "siblings/memhost/memhost.h"

namespace {

// Calls fn(a1, a2) the way a foreign cdecl caller does and reports how ESP
// and the callee-saved registers came back: the thunk and its routines must
// leave the caller's stack exactly as it was once the caller removes its
// two arguments.
struct CallOutcome {
  // The assembly below stores at byte offsets 0, 4, 8 and 12 of this struct, so the order and
  // sizes of the fields must change together with it.
  uint64_t result;   // EDX:EAX
  int32_t espDelta;  // ESP after the call and the caller's add, minus before
  uint32_t savedOk;  // 1 when EBX, ESI and EDI survived
};
extern "C" void ThunkTestCall2(const void* fn, uint32_t a1, uint32_t a2, CallOutcome* out);
// EBX and EDI hold marker values and ESI holds ESP from before the pushes. ESI is not compared by
// itself: a changed ESI shows up as a nonzero espDelta. The second argument is pushed first, so a1
// ends up next to the return address. EAX and EDX are stored before EAX is reused for the checks.
// The closing pops take the saved registers relative to ESP, so they rely on the call having left
// the stack balanced.
asm(R"(
  .text
  .globl ThunkTestCall2
  .hidden ThunkTestCall2
  .type ThunkTestCall2, @function
ThunkTestCall2:
  pushl %ebp
  movl %esp, %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  movl $0x11111111, %ebx
  movl $0x22222222, %edi
  movl %esp, %esi
  pushl 16(%ebp)
  pushl 12(%ebp)
  call *8(%ebp)
  addl $8, %esp
  movl 20(%ebp), %ecx
  movl %eax, 0(%ecx)
  movl %edx, 4(%ecx)
  movl %esp, %eax
  subl %esi, %eax
  movl %eax, 8(%ecx)
  xorl %eax, %eax
  cmpl $0x11111111, %ebx
  jne 1f
  cmpl $0x22222222, %edi
  jne 1f
  movl $1, %eax
1:
  movl %eax, 12(%ecx)
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
  .size ThunkTestCall2, .-ThunkTestCall2
)");

struct Owner {
  uint32_t base = 0;
  uint32_t lastA = 0;
  uint32_t lastB = 0;
  int calls = 0;

  uint32_t Add(uint32_t a, uint32_t b) noexcept {
    lastA = a;
    lastB = b;
    ++calls;
    return base + a + b;
  }
  uint64_t Wide(uint32_t a, uint32_t b) noexcept {
    ++calls;
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
    return (uint64_t{a} << 32) | b;
  }
  uint32_t Ping() noexcept {
    ++calls;
    return base;
  }
};

// Gives each argument its own decimal place, so a swapped or lost argument changes the sum: base 5
// with 1 to 6 gives 123456 + 5 = 123461.
uint64_t Six(void* owner, uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
             uintptr_t a6) {
  return static_cast<Owner*>(owner)->base + a1 * 100000 + a2 * 10000 + a3 * 1000 + a4 * 100 +
         a5 * 10 + a6;
}

uint64_t Throws(void*, uintptr_t, uintptr_t) { throw std::runtime_error("escapes"); }

// Each N is a separate function and so a separate binding, and its return value tells which one a
// thunk reached.
template <int N>
uint64_t Distinct(void*, uintptr_t, uintptr_t) {
  return N;
}

// The comma fold binds N = 0, 1, 2 and so on in that order. `out` needs room for as many entries
// as the sequence has.
template <int... N>
void BindDistinct(CallbackThunkTable& table, std::integer_sequence<int, N...>, uintptr_t* out) {
  ((out[N] = table.Bind(&Distinct<N>)), ...);
}

template <int... N>
void AllocateDistinct(ThunkPool& pool, std::integer_sequence<int, N...>, uintptr_t* out) {
  ((out[N] = pool.Allocate(&Distinct<N>)), ...);
}

TEST(WriteCallbackThunk, WritesPushPushJumpWithTheDisplacementFromTheExecutableAddress) {
  uint8_t code[kThunkSize];
  // The bytes go into the local buffer while the jump is computed for `executable`. These three
  // addresses are made-up numbers, and the test never calls the code.
  const auto* executable = reinterpret_cast<const void*>(uintptr_t{0x40001000});
  const auto* context = reinterpret_cast<const void*>(uintptr_t{0x12345678});
  const auto* target = reinterpret_cast<const void*>(uintptr_t{0x40000000});
  WriteCallbackThunk(code, executable, context, target);
  const uint32_t ret = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ThunkReturnRoutine()));
  // Operands are little-endian, so 0x12345678 becomes 78 56 34 12. The jump counts from the end of
  // the 15-byte thunk, and -0x100f is 0xFFFFEFF1, stored as F1 EF FF FF.
  const uint8_t expected[kThunkSize] = {
      0x68, 0x78, 0x56, 0x34, 0x12,  // push context
      0x68, static_cast<uint8_t>(ret), static_cast<uint8_t>(ret >> 8),
      static_cast<uint8_t>(ret >> 16), static_cast<uint8_t>(ret >> 24),  // push return routine
      0xE9, 0xF1, 0xEF, 0xFF, 0xFF,  // jmp: 0x40000000 - 0x40001000 - 15 = -0x100f
  };
  EXPECT_EQ(std::memcmp(code, expected, kThunkSize), 0);
}

TEST(CallbackThunkTable, TwoArgumentThunkCallsTheMethodAndLeavesTheStackAsItWas) {
  Owner owner;
  owner.base = 1000;
  CallbackThunkTable table(&owner);
  ASSERT_TRUE(table.HasMemory());
  const uintptr_t add = table.Bind(TrampolineOf<&Owner::Add>);
  ASSERT_NE(add, 0u);
  CallOutcome out{};
  ThunkTestCall2(reinterpret_cast<const void*>(add), 7, 35, &out);
  // 1000 + 7 + 35. Add returns 32 bits, so only the EAX half is compared.
  EXPECT_EQ(static_cast<uint32_t>(out.result), 1042u);
  EXPECT_EQ(out.espDelta, 0);
  EXPECT_EQ(out.savedOk, 1u);
  EXPECT_EQ(owner.lastA, 7u);
  EXPECT_EQ(owner.lastB, 35u);

  // A 64-bit result comes back whole in EDX:EAX.
  const uintptr_t wide = table.Bind(TrampolineOf<&Owner::Wide>);
  ThunkTestCall2(reinterpret_cast<const void*>(wide), 0xdeadbeef, 0x01234567, &out);
  EXPECT_EQ(out.result, 0xdeadbeef01234567ull);
  EXPECT_EQ(out.espDelta, 0);

  // Called through an ordinary function pointer as a table entry would be.
  auto* plain = reinterpret_cast<uint32_t (*)(uint32_t, uint32_t)>(add);
  EXPECT_EQ(plain(1, 2), 1003u);
}

TEST(CallbackThunkTable, JumpAndSixArgumentForms) {
  Owner owner;
  owner.base = 5;
  CallbackThunkTable table(&owner);
  auto* ping = reinterpret_cast<uint32_t (*)()>(table.BindAlt(TrampolineOf<&Owner::Ping>));
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping(), 5u);
  auto* six = reinterpret_cast<uint64_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                            uint32_t)>(table.Bind6(&Six));
  ASSERT_NE(six, nullptr);
  EXPECT_EQ(six(1, 2, 3, 4, 5, 6), 123461u);
  // The one call counted is Ping's; Six reads `base` and leaves the counter alone.
  EXPECT_EQ(owner.calls, 1);
}

TEST(CallbackThunkTable, TheSameMethodBindsOnceAndThe33rdDistinctBindingAnswers0) {
  Owner owner;
  CallbackThunkTable table(&owner);
  const uintptr_t first = table.Bind(TrampolineOf<&Owner::Add>);
  EXPECT_EQ(table.Bind(TrampolineOf<&Owner::Add>), first);
  EXPECT_EQ(table.Count(), 1u);

  // A fresh table, because `table` already holds one binding and would have room for only 31 more.
  CallbackThunkTable full(&owner);
  uintptr_t thunks[32];
  BindDistinct(full, std::make_integer_sequence<int, 32>{}, thunks);
  for (int i = 0; i < 32; ++i) {
    ASSERT_NE(thunks[i], 0u) << i;
    EXPECT_EQ(reinterpret_cast<uint32_t (*)(uint32_t, uint32_t)>(thunks[i])(0, 0),
              static_cast<uint32_t>(i));
  }
  EXPECT_EQ(full.Count(), 32u);
  // Add is new to this table and would need a 33rd slot. The refusal must leave the count
  // unchanged.
  EXPECT_EQ(full.Bind(TrampolineOf<&Owner::Add>), 0u);
  EXPECT_EQ(full.Count(), 32u);
  EXPECT_EQ(full.Bind(&Distinct<3>), thunks[3]) << "a bound method is still found";
}

TEST(CallbackThunkTable, AnExceptionFromABoundMethodIsAnswered0) {
  Owner owner;
  CallbackThunkTable table(&owner);
  auto* entry = reinterpret_cast<uint32_t (*)(uint32_t, uint32_t)>(table.Bind(&Throws));
  EXPECT_EQ(entry(1, 2), 0u);
}

// A member slot's adjustment moves the owner before the trampoline sees it.
struct Base1 {
  uint32_t one = 1;
};
// Base1 comes first and is not empty, so the Owner part lies 4 bytes in, and a skipped adjustment
// would read the wrong `base`.
struct Derived : Base1, Owner {};

uint64_t OwnerBase(void* owner, uintptr_t a, uintptr_t) { return static_cast<Owner*>(owner)->base + a; }

TEST(ThunkPool, MemberSlotsFindTheirBindingAndApplyTheAdjustment) {
  Derived derived;
  derived.base = 40;
  // The pool is given the Base1 address on purpose; `adjustment` is the distance from there to the
  // Owner part that OwnerBase expects.
  ThunkPool pool(static_cast<Base1*>(&derived));
  const int32_t adjustment = static_cast<int32_t>(reinterpret_cast<char*>(static_cast<Owner*>(&derived)) -
                                                  reinterpret_cast<char*>(static_cast<Base1*>(&derived)));
  const uintptr_t method = reinterpret_cast<uintptr_t>(&OwnerBase);
  const uintptr_t thunk = pool.Allocate(method, adjustment, 0);
  ASSERT_NE(thunk, 0u);
  CallOutcome out{};
  ThunkTestCall2(reinterpret_cast<const void*>(thunk), 2, 0, &out);
  EXPECT_EQ(static_cast<uint32_t>(out.result), 42u);
  EXPECT_EQ(out.espDelta, 0);
  EXPECT_EQ(out.savedOk, 1u);

  // A binding is identified by method, adjustment and offset together. Find with offset 4 answers
  // 0 until Allocate adds that binding, which is the second one counted below.
  EXPECT_EQ(pool.Find(method, adjustment, 0), thunk);
  EXPECT_EQ(pool.Find(method, adjustment, 4), 0u);
  EXPECT_EQ(pool.Allocate(method, adjustment, 0), thunk);
  EXPECT_NE(pool.Allocate(method, adjustment, 4), thunk) << "another offset is another binding";
  EXPECT_EQ(pool.Count(), 2u);

  ThunkPool plain(static_cast<Owner*>(&derived));
  auto* ping = reinterpret_cast<uint32_t (*)()>(plain.AllocateJump(TrampolineOf<&Owner::Ping>));
  EXPECT_EQ(ping(), 40u);

  // The unadjusted address will do here, because Distinct ignores its owner and the binding of Add
  // is refused, never called.
  ThunkPool full(&derived);
  uintptr_t thunks[32];
  AllocateDistinct(full, std::make_integer_sequence<int, 32>{}, thunks);
  EXPECT_NE(thunks[31], 0u);
  EXPECT_EQ(full.Allocate(TrampolineOf<&Owner::Add>), 0u);
  EXPECT_EQ(full.Count(), 32u);
}

}  // namespace

namespace {

// A pool whose executable memory the system refused writes nothing and
// answers 0 for every binding. In a child whose address space is capped, so
// that the double mapping cannot be made (not under the sanitizers, which
// reserve their shadow up front).
TEST(CallbackThunkTable, APoolWithoutExecutableMemoryAnswers0) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space cap cannot be combined with asan";
#else
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int owner = 0;
    const rlimit cap{0, 0};  // every new mapping is refused
    setrlimit(RLIMIT_AS, &cap);
    // Fill what the arenas mapped before still hold.
    for (int i = 0; i < 100000 && ExecutableMemoryAlloc(1) != nullptr; ++i) {
    }
    CallbackThunkTable table(&owner);
    ThunkPool pool(&owner);
    // A failed expectation in the child would not reach the parent's test result, so the checks
    // are folded into one flag that travels back as the exit status.
    const bool ok = !table.HasMemory() && table.Bind(&Distinct<1>) == 0 && table.Count() == 0 &&
                    !pool.HasMemory() && pool.Allocate(&Distinct<1>) == 0;
    // _exit skips the exit handlers and stdio flush inherited from the parent, which would
    // otherwise run a second time in the child.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit; a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

}  // namespace
