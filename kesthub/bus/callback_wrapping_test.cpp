/*
 * Builds small reply blocks, runs the two rewrites over them and calls the resulting thunks the
 * way a foreign module would. The fake entry functions report through g_log, and Resolve shows
 * whose handler table a handle reaches, so a test can tell which function ran and when pending
 * handles were attached. In the fixture, owner_ registers handles and stub_ is the object they
 * should be attached to. Thunk calls go through CallThunk, which also unpacks and frees an error
 * block.
 */
#include "bus/callback_wrapping.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "boundary/error_block.h"
#include "bus/peer_test_support.h"
#include "boundary/tagged_block_writer.h"

namespace {

using peer_test::RegisteredOwner;
using peer_test::Resolve;
using Processor::ResultRef;

constexpr uint32_t kHandle = 0x0abd0101;
constexpr uint32_t kLater = 0x0abd0202;
constexpr uint32_t kEntryId = 0x0abd0303;

// What the fake entry functions saw and do.
struct Log {
  int calls = 0;
  uintptr_t args[6] = {};
  uint32_t registerOwner = 0;  // registers kLater for this owner while running
  uint32_t probeHandle = 0;    // the table kLater reaches while running
  const KestrumHandlerTable* probed = nullptr;
};
// A plain function pointer carries no state, so the fakes have to use a global. It must be reset
// before each use, or counts from an earlier call would add up.
Log g_log;

// Can register or resolve a handle from inside the call, which is how the tests tell an attachment
// made before the saved function from one made after it.
uint64_t RecordCall(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5,
                    uintptr_t a6) {
  g_log.calls++;
  const uintptr_t args[6] = {a1, a2, a3, a4, a5, a6};
  std::copy(args, args + 6, g_log.args);
  if (g_log.registerOwner != 0) {
    EXPECT_TRUE(KestrumRegisterHandle(g_log.registerOwner, kLater));
  }
  if (g_log.probeHandle != 0) g_log.probed = Resolve(g_log.probeHandle);
  return 0x0000000700000005ull;  // both halves reach the caller
}
// Adds 100 where RecordCall adds 1, so the total alone shows which of the two ran.
uint64_t OtherCall(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  g_log.calls += 100;
  return 9;
}
// The exception is not a Common::Error, so it takes the catch-all path in CallCell.
uint64_t ThrowingCall(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  throw std::runtime_error("a callback that lets a foreign exception out");
}

uint32_t Address(StreamCallback f) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(f)); }

// For an object reference the word is the id; for a function element it is the function's address.
struct Element {
  uint32_t tag;
  uint32_t word;
};
// A reply {44014} with the given elements: object references (16 bytes)
// and function pointers (12 bytes).
std::vector<uint8_t> Reply(const std::vector<Element>& elements) {
  TaggedBlockWriter w(44014);
  for (const Element& e : elements) {
    if (e.tag == KESTRUM_TAG_OBJECT_REF) {
      w.AddObjectRef(e.word, 0);
    } else {
      w.AddFunctionPointer(e.tag, e.word);
    }
  }
  return {w.Data(), w.Data() + w.Size()};
}
// Points into the vector without copying, so a rewrite changes the vector's own bytes and Words
// can read the result from it. The vector must outlive the pointer.
KestrumTaggedBlock* Block(std::vector<uint8_t>& bytes) {
  return reinterpret_cast<KestrumTaggedBlock*>(bytes.data());
}
// The payload words of the elements, in order.
std::vector<uint32_t> Words(std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> words;
  TaggedBlockReader reader(bytes.data());
  TaggedElementView e;
  while (reader.Next(e)) words.push_back(e.PayloadU32());
  return words;
}

struct Outcome {
  uint64_t result;
  uint32_t errorCode;  // of the error block in the sixth argument, 0 for none
};
// Passes 11 to 15 as recognisable arguments and the address of a local as the error pointer. It
// also works on an address that was never wrapped, in which case the fake is called directly.
Outcome CallThunk(uint32_t thunk) {
  KestrumTaggedBlock* error = nullptr;
  auto f = reinterpret_cast<StreamCallback>(static_cast<uintptr_t>(thunk));
  const uint64_t result = f(11, 12, 13, 14, 15, reinterpret_cast<uintptr_t>(&error));
  uint32_t code = 0;
  if (error != nullptr) {
    EXPECT_EQ(error->code, kStreamEntryErrorReply);
    try {
      // Turns the block back into an exception, from which the error code can be read.
      ThrowIfErrorReply(error);
    } catch (const Common::Error& e) {
      code = e.Code();
    }
    // The error block belongs to whoever made the call.
    KestrumFree(error);
  }
  return {result, code};
}

class CallbackWrappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log = Log();
    // Pending handles belong to the thread and not to the fixture, so they are flushed on both
    // sides of a test to keep leftovers out of the next one.
    registry_->FlushThreadHandles(nullptr);
  }
  void TearDown() override { registry_->FlushThreadHandles(nullptr); }
  ResultRef<HandleRegistry> registry_ = HandleRegistry::Instance();
  RegisteredOwner owner_, stub_;
};

// The stub's rewrite, the call through the thunk, and the call once the
// handle has gone.
TEST_F(CallbackWrappingTest, InputFunctionOfAPendingHandle) {
  ASSERT_TRUE(KestrumRegisterHandle(owner_.id, kHandle));
  auto reply = Reply({{KESTRUM_TAG_OBJECT_REF, kHandle},
                      {KESTRUM_TAG_DESCRIPTOR_READ_ENTRY, Address(&RecordCall)}});
  WrapCallbacksAfterCall(stub_.owner.get(), Block(reply));
  // Word 0 is the object reference, so the function is word 1.
  const uint32_t thunk = Words(reply)[1];
  ASSERT_NE(thunk, Address(&RecordCall));
  EXPECT_EQ(Resolve(kHandle), &stub_.owner->table_);  // attached to the stub
  EXPECT_EQ(HandleRegistry::PendingCount(), 0u);

  // Set only after the rewrite, so kLater becomes pending during the thunk call and nothing but
  // the flush after the saved function can attach it.
  g_log.registerOwner = owner_.id;
  const Outcome first = CallThunk(thunk);
  EXPECT_EQ(first.result, 0x0000000700000005ull);
  EXPECT_EQ(first.errorCode, 0u);
  EXPECT_EQ(g_log.calls, 1);
  // The sixth argument is the address of a local in CallThunk, unknown here, so it is compared
  // with itself; the first five are really checked.
  const uintptr_t expected[6] = {11, 12, 13, 14, 15, g_log.args[5]};
  EXPECT_TRUE(std::equal(expected, expected + 6, g_log.args));
  // Registered while the callback ran, attached once it returned.
  EXPECT_EQ(Resolve(kLater), &stub_.owner->table_);

  EXPECT_TRUE(KestrumUnregisterHandle(owner_.id, kHandle));
  EXPECT_TRUE(KestrumUnregisterHandle(owner_.id, kLater));
  // With kHandle unregistered its alias is gone, but the thunk address can still be called. The
  // call count staying at 1 shows that the saved function was not reached.
  const Outcome late = CallThunk(thunk);
  EXPECT_EQ(late.result, 0u);
  EXPECT_EQ(late.errorCode, kErrorCallbackGone);
  EXPECT_EQ(g_log.calls, 1);
}

TEST_F(CallbackWrappingTest, InputFunctionCases) {
  struct Case {
    const char* name;
    bool pending;  // kHandle registered on this thread before the rewrite
    std::vector<Element> elements;
    std::vector<bool> rewritten;  // per element
    // 1 means RecordCall ran and 100 means OtherCall did. It is 0 where the last element is a
    // reference, which is not called.
    int callsOfLast;              // what calling the last element's word adds
  };
  // In the second case the first function is saved in the alias and its word becomes the thunk.
  // The second is then saved over it and gets the same thunk, so one call adds 100, not 1 or 101.
  const Case cases[] = {
      {"an id this thread did not register",
       false,
       {{KESTRUM_TAG_OBJECT_REF, kHandle}, {KESTRUM_TAG_DESCRIPTOR_READ_ENTRY, Address(&RecordCall)}},
       {false, false},
       1},
      {"two input functions share the thunk; the later is called",
       true,
       {{KESTRUM_TAG_OBJECT_REF, kHandle},
        {KESTRUM_TAG_DESCRIPTOR_READ_ENTRY, Address(&RecordCall)},
        {KESTRUM_TAG_DESCRIPTOR_READ_ENTRY, Address(&OtherCall)}},
       {false, true, true},
       100},
      {"an input function before any reference",
       true,
       {{KESTRUM_TAG_DESCRIPTOR_READ_ENTRY, Address(&RecordCall)}, {KESTRUM_TAG_OBJECT_REF, kHandle}},
       {false, false},
       0},
      {"an output function is not the stub's to wrap",
       true,
       {{KESTRUM_TAG_OBJECT_REF, kHandle}, {KESTRUM_TAG_DESCRIPTOR_WRITE_ENTRY, Address(&RecordCall)}},
       {false, false},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so each case has to clear the log itself.
    g_log = Log();
    RegisteredOwner other;
    // Another handle pending here: every reference flushes it to the stub.
    ASSERT_TRUE(KestrumRegisterHandle(other.id, kLater));
    if (c.pending) {
      ASSERT_TRUE(KestrumRegisterHandle(owner_.id, kHandle));
    }
    auto reply = Reply(c.elements);
    const std::vector<uint32_t> before = Words(reply);
    WrapCallbacksAfterCall(stub_.owner.get(), Block(reply));
    const std::vector<uint32_t> after = Words(reply);
    for (size_t i = 0; i < before.size(); i++) {
      EXPECT_EQ(after[i] != before[i], c.rewritten[i]) << "element " << i;
    }
    // Only the case with two functions has three elements; both words must hold the one thunk of
    // the alias.
    if (c.rewritten.size() == 3) {
      EXPECT_EQ(after[1], after[2]);
    }
    EXPECT_EQ(Resolve(kLater), &stub_.owner->table_);
    // A last word equal to kHandle is an id, not an address, and must not be called.
    if (before.back() != kHandle) {
      CallThunk(after.back());
      EXPECT_EQ(g_log.calls, c.callsOfLast);
    }
    // The next case registers the same handles again, so each case removes what it added.
    EXPECT_TRUE(KestrumUnregisterHandle(other.id, kLater));
    if (c.pending) {
      EXPECT_TRUE(KestrumUnregisterHandle(owner_.id, kHandle));
    }
  }
}

// The binder's rewrite: the entry of the referenced id is replaced while
// its output function is wrapped, and the thread's handles are attached
// before the module's function runs.
TEST_F(CallbackWrappingTest, OutputFunctionOfARegisteredId) {
  KestrumTaggedBlock* error = nullptr;
  ASSERT_TRUE(KestrumRegisterObject(owner_.id, kEntryId, &error));
  // Word 0 comes before any reference, so no id is known and it stays. Word 2 follows an id with
  // an entry and is wrapped; the counted flag on that id is masked off before the lookup. Word 4
  // follows an id without an entry and stays.
  auto reply = Reply({{KESTRUM_TAG_DESCRIPTOR_WRITE_ENTRY, Address(&OtherCall)},
                      {KESTRUM_TAG_OBJECT_REF, KESTRUM_OBJECT_ID_COUNTED | kEntryId},
                      {KESTRUM_TAG_DESCRIPTOR_WRITE_ENTRY, Address(&RecordCall)},
                      {KESTRUM_TAG_OBJECT_REF, 0x0abd0404},  // no entry
                      {KESTRUM_TAG_DESCRIPTOR_WRITE_ENTRY, Address(&OtherCall)}});
  const std::vector<uint32_t> before = Words(reply);
  WrapCallbacksBeforeCall(stub_.owner.get(), Block(reply));
  const std::vector<uint32_t> after = Words(reply);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_NE(after[2], before[2]);
  EXPECT_EQ(after[4], before[4]);
  EXPECT_TRUE(Processor::InterfaceCast<CallbackRegistryEntry>(
      ObjectRegistry::Instance()->Find(kEntryId)));
  // The wrapping entry serves the same target as the one it replaced, so the id still reaches the
  // owner's table.
  EXPECT_EQ(Resolve(kEntryId), &owner_.owner->table_);

  // Registered after the rewrite, so kLater is still pending when the thunk is called. RecordCall
  // resolves it while running and finds it attached only if the flush came first.
  ASSERT_TRUE(KestrumRegisterHandle(owner_.id, kLater));
  g_log.probeHandle = kLater;
  const Outcome call = CallThunk(after[2]);
  EXPECT_EQ(call.result, 0x0000000700000005ull);
  EXPECT_EQ(g_log.probed, &stub_.owner->table_);  // attached before the call

  // Unregistering the id releases the wrapping entry and the one it kept.
  EXPECT_TRUE(KestrumUnregisterObject(0, kEntryId, nullptr));
  EXPECT_EQ(Resolve(kEntryId), nullptr);
  EXPECT_EQ(CallThunk(after[2]).errorCode, kErrorCallbackGone);
  EXPECT_TRUE(KestrumUnregisterHandle(owner_.id, kLater));
}

TEST_F(CallbackWrappingTest, ErrorsOfTheSavedFunctionStayInside) {
  ASSERT_TRUE(KestrumRegisterHandle(owner_.id, kHandle));
  auto reply = Reply({{KESTRUM_TAG_OBJECT_REF, kHandle},
                      {KESTRUM_TAG_DESCRIPTOR_READ_ENTRY, Address(&ThrowingCall)}});
  WrapCallbacksAfterCall(stub_.owner.get(), Block(reply));
  const Outcome call = CallThunk(Words(reply)[1]);
  EXPECT_EQ(call.result, 0u);
  // The code comes from the record made for an exception that is not a Common::Error; the
  // exception itself never reaches CallThunk.
  EXPECT_EQ(call.errorCode, kErrorForeignException);
  EXPECT_TRUE(KestrumUnregisterHandle(owner_.id, kHandle));
}

TEST_F(CallbackWrappingTest, MalformedReplyIsRefused) {
  auto reply = Reply({{KESTRUM_TAG_OBJECT_REF, kHandle}});
  reply[12] = 200;  // the element claims more than the block holds
  // Both rewrites use WalkReply, so both must let its error out.
  for (auto wrap : {&WrapCallbacksAfterCall, &WrapCallbacksBeforeCall}) {
    try {
      wrap(stub_.owner.get(), Block(reply));
      // Without this, a rewrite that stopped quietly at the damaged element would pass the test.
      ADD_FAILURE() << "a malformed reply was walked";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), kErrorCorruptedPacket);
    }
  }
}

}  // namespace
