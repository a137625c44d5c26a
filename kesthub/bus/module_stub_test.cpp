/*
 * Runs a stub over a fake module table whose handlers count their calls in globals. The single
 * test follows a module's life in order: a handle waits before the connection, requests are
 * forwarded, a stream reply comes back with its function wrapped, and detach reaches the module.
 * Handles are registered just before the step expected to attach them, so that order matters.
 */
#include "bus/module_stub.h"

#include <gtest/gtest.h>

#include <vector>

#include "bus/callback_wrapping.h"
#include "bus/handle_registry.h"
#include "bus/peer_test_support.h"
#include "boundary/tagged_block_writer.h"

namespace {

using Processor::ResultRef;

// Indexed by table entry number, 0 to 12. Handlers are plain function pointers with no context
// argument, so their results have to live in globals.
int g_calls[13];
uint32_t g_streamHandle = 0;
int g_detached = 0;

// The fixed answer 4 lets the test recognise that a call through the wrapping thunk arrived here.
uint64_t StreamFunction(uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return 4;
}

// Each N yields a separate function with its own counter. The reply pointer is left alone, which
// the null check on the reply later relies on.
template <int N>
void Count(const KestrumTaggedBlock*, KestrumTaggedBlock**) {
  g_calls[N]++;
}

// The module's QueryStream: a reply naming a handle and an input function.
void ModuleQueryStream(const KestrumTaggedBlock*, KestrumTaggedBlock** replyOut) {
  g_calls[9]++;
  TaggedBlockWriter w(44014);
  w.AddObjectRef(g_streamHandle, 0);
  // The element holds a 32-bit address. That loses nothing here: the 13 pointers of HandlerTable
  // are asserted to take 52 bytes, 4 each.
  w.AddFunctionPointer(KESTRUM_TAG_DESCRIPTOR_READ_ENTRY,
                       static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&StreamFunction)));
  *replyOut = TaggedBlock::Copy(w.Data());
}

HandlerTable ModuleTable() {
  HandlerTable t = DefaultHandlerTable();
  t.queryClassInfo = &Count<1>;
  t.queryInterface = &Count<3>;
  t.forwardRelease = &Count<4>;
  t.invoke = &Count<8>;
  t.queryStream = &ModuleQueryStream;
  t.detach = [] { g_detached++; };
  return t;
}

std::vector<uint8_t> RequestFor(uint32_t code, uint32_t id) {
  TaggedBlockWriter w(code);
  w.AddObjectRef(id, 0);
  return {w.Data(), w.Data() + w.Size()};
}
// The result points into the vector. A temporary passed in a call's argument lives until that full
// expression ends, so the block stays valid through the call.
const KestrumTaggedBlock* AsBlock(const std::vector<uint8_t>& b) {
  return reinterpret_cast<const KestrumTaggedBlock*>(b.data());
}

TEST(ForeignTableStubTest, ServesTheModulesTableAndWrapsItsStreams) {
  for (int& c : g_calls) c = 0;
  ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
  peer_test::RegisteredOwner owner;
  ResultRef<HandleRegistry> handles = HandleRegistry::Instance();
  handles->FlushThreadHandles(nullptr);

  // A handle registered before the module connects follows its stub.
  constexpr uint32_t kEarly = 0x0adf0101;
  // Has to precede CreateObjectStub, whose flush attaches the handles this thread has pending.
  ASSERT_TRUE(KestrumRegisterHandle(owner.id, kEarly));
  ResultRef<ForeignTableStub> stub = CreateObjectStub(ModuleTable());
  EXPECT_EQ(peer_test::Resolve(kEarly), stub->GetHandlerTable());
  EXPECT_FALSE(stub->GetInterface(ForeignObjectStub::kInterfaceId).Empty());
  EXPECT_FALSE(stub->GetInterface(ExportableObject::kInterfaceId).Empty());

  const HandlerTable* table = stub->GetHandlerTable();
  KestrumTaggedBlock* reply = nullptr;
  table->queryInterface(AsBlock(RequestFor(43004, 7)), &reply);
  table->invoke(AsBlock(RequestFor(43009, 7)), &reply);
  // This one passes through ForwardReleaseEntry, so a count of 1 in slot 4 also shows that the
  // thunk found its stub.
  table->forwardRelease(AsBlock(RequestFor(43011, 7)), &reply);
  EXPECT_EQ(g_calls[3], 1);
  EXPECT_EQ(g_calls[8], 1);
  EXPECT_EQ(g_calls[4], 1);
  EXPECT_EQ(reply, nullptr);

  constexpr uint32_t kStreamHandle = 0x0adf0202;
  g_streamHandle = kStreamHandle;
  // No new stub is made after this, so the handle can reach the stub's table only through the
  // wrapping step of queryStream.
  ASSERT_TRUE(KestrumRegisterHandle(owner.id, kStreamHandle));
  table->queryStream(AsBlock(RequestFor(43012, 7)), &reply);
  ASSERT_NE(reply, nullptr);
  TaggedBlockReader reader(reply);
  TaggedElementView e;
  uint32_t function = 0;
  while (reader.Next(e)) {
    if (e.tag == KESTRUM_TAG_DESCRIPTOR_READ_ENTRY) function = e.PayloadU32();
  }
  // The function value was copied out of the block above, so the block can go before the thunk is
  // called.
  KestrumFree(reply);
  EXPECT_NE(function, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&StreamFunction)));
  EXPECT_EQ(peer_test::Resolve(kStreamHandle), stub->GetHandlerTable());
  auto thunk = reinterpret_cast<StreamCallback>(static_cast<uintptr_t>(function));
  EXPECT_EQ(thunk(0, 0, 0, 0, 0, 0), 4u);

  stub->OnDetach();
  EXPECT_EQ(g_detached, 1);
  EXPECT_TRUE(KestrumUnregisterHandle(owner.id, kEarly));
  EXPECT_TRUE(KestrumUnregisterHandle(owner.id, kStreamHandle));
}

}  // namespace
