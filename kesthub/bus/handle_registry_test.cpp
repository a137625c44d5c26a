/*
 * Exercises the handle exports, the flush of pending handles and the alias reference adapters
 * against the process-wide registries. A test makes owners, registers handles for them and checks
 * the result mainly through Resolve, which answers the handler table a handle leads to, and
 * through the registry's entry and pending counts. Since those counts are shared by the whole
 * process, each test unregisters what it registered, and a helper thread flushes its own pending
 * handles before it ends. The last two tests go below the exports, to the alias object and to the
 * adapters that take raw request blocks.
 */
#include "bus/handle_registry.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "boundary/error_block.h"
#include "bus/peer_test_support.h"
#include "boundary/tagged_block_writer.h"

namespace {

using peer_test::RegisteredOwner;
using peer_test::Resolve;
using Processor::ResultRef;

// Handles well away from the ids memhost hands out.
constexpr uint32_t kH1 = 0x0abc0101;
constexpr uint32_t kH2 = 0x0abc0201;  // the same low byte as kH1: one bucket
// Its low byte is 0x02, so it falls in another bucket than the two above.
constexpr uint32_t kH3 = 0x0abc0302;

// Each test starts and ends with nothing pending on its thread.
class HandleRegistryTest : public ::testing::Test {
 protected:
  // A null target empties this thread's list without re-pointing an alias, so a leftover of an
  // earlier test cannot follow an object that this test hands over.
  void SetUp() override { HandleRegistry::Instance()->FlushThreadHandles(nullptr); }
  void TearDown() override {
    HandleRegistry::Instance()->FlushThreadHandles(nullptr);
    // The count covers all threads but the flush above only this one, so a helper thread that
    // ended with handles still pending would show up here.
    EXPECT_EQ(HandleRegistry::PendingCount(), 0u);
  }
  // Keeps the registry (and its entries) alive while aliases come and go.
  ResultRef<HandleRegistry> registry_ = HandleRegistry::Instance();
};

// The search runs from a handle to its original, not the other way. For a and kH2 it finds no
// entry of a's own, follows b's entry to kH1 and stops there, since a registered kH1. Asked for
// kH1, b gets nothing, although it derived kH2 from that handle.
TEST_F(HandleRegistryTest, OriginalHandleDerivations) {
  RegisteredOwner a, b, c;
  ASSERT_TRUE(KestrumRegisterHandle(a.id, kH1));
  ASSERT_TRUE(KestrumRegisterDependentHandle(b.id, kH2, kH1));
  // Nobody registers 0x777: the original is recorded as given and need not be a live handle.
  ASSERT_TRUE(KestrumRegisterDependentHandle(a.id, kH3, 0x777));
  struct Case {
    const char* name;
    uint32_t owner, handle;
    bool found;
    uint32_t original;
  };
  const Case cases[] = {
      {"own plain handle is itself", a.id, kH1, true, kH1},
      {"own dependent handle gives its original", a.id, kH3, true, 0x777},
      {"another owner's derivation leads back", a.id, kH2, true, kH1},
      {"the deriving owner gets its original", b.id, kH2, true, kH1},
      {"a third owner has none", c.id, kH2, false, 0},
      {"a handle of another owner, underived", b.id, kH1, false, 0},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    // A value no case expects, so that a failed search which still wrote to the output would be
    // noticed.
    uint32_t out = 0xdead;
    EXPECT_EQ(KestrumGetOriginalHandle(t.owner, t.handle, &out), t.found);
    EXPECT_EQ(out, t.found ? t.original : 0xdeadu);
    EXPECT_EQ(KestrumGetOriginalHandle(t.owner, t.handle, nullptr), t.found);
  }
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH1));
  EXPECT_TRUE(KestrumUnregisterHandle(b.id, kH2));
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH3));
}

// The two entries point at each other, kH1 to kH3 and kH3 to kH1. Owner a has neither, so its
// search comes back to where it began and must end with false instead of looping.
TEST_F(HandleRegistryTest, CycleOfOriginalsEnds) {
  RegisteredOwner a, b, c;
  ASSERT_TRUE(KestrumRegisterDependentHandle(b.id, kH1, kH3));
  ASSERT_TRUE(KestrumRegisterDependentHandle(c.id, kH3, kH1));
  uint32_t out = 0;
  EXPECT_FALSE(KestrumGetOriginalHandle(a.id, kH1, &out));
  EXPECT_FALSE(KestrumGetOriginalHandle(a.id, kH3, &out));
  // The step to kH3 reaches an entry of c's own, whose original is kH1, so the handle asked about
  // comes back as its own original.
  EXPECT_TRUE(KestrumGetOriginalHandle(c.id, kH1, &out));  // through b's entry
  EXPECT_EQ(out, kH1);
  EXPECT_TRUE(KestrumUnregisterHandle(b.id, kH1));
  EXPECT_TRUE(KestrumUnregisterHandle(c.id, kH3));
}

TEST_F(HandleRegistryTest, RequestsToTheHandleReachTheOwner) {
  RegisteredOwner a;
  ASSERT_TRUE(KestrumRegisterHandle(a.id, kH1));
  // Comparing addresses shows that the handle leads to the owner's own table, not to a copy of it.
  EXPECT_EQ(Resolve(kH1), &a.owner->table_);
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH1));
  EXPECT_EQ(Resolve(kH1), nullptr);
}

TEST_F(HandleRegistryTest, WrongOwnerUnregisterChangesNothing) {
  RegisteredOwner a, b;
  ASSERT_TRUE(KestrumRegisterHandle(a.id, kH1));
  EXPECT_FALSE(KestrumUnregisterHandle(b.id, kH1));
  EXPECT_EQ(Resolve(kH1), &a.owner->table_);
  uint32_t out = 0;
  // The refused call must leave the registration in place as well as the alias, and this lookup
  // reads the registration.
  EXPECT_TRUE(KestrumGetOriginalHandle(a.id, kH1, &out));
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH1));
  EXPECT_FALSE(KestrumUnregisterHandle(a.id, kH1));
}

// Another owner's live handle is refused: an alias stacked over it would
// make the first owner's unregistration remove the second's.
TEST_F(HandleRegistryTest, AnotherOwnersLiveHandleIsRefused) {
  RegisteredOwner a, b;
  ASSERT_TRUE(KestrumRegisterHandle(a.id, kH1));
  const uint32_t entries = registry_->EntryCount();
  EXPECT_FALSE(KestrumRegisterHandle(b.id, kH1));
  EXPECT_FALSE(KestrumRegisterDependentHandle(b.id, kH1, kH3));
  EXPECT_EQ(registry_->EntryCount(), entries);
  EXPECT_EQ(Resolve(kH1), &a.owner->table_);
  // The two refused attempts recorded nothing for b, so b has nothing to remove and a's alias
  // stays.
  EXPECT_FALSE(KestrumUnregisterHandle(b.id, kH1));
  EXPECT_EQ(Resolve(kH1), &a.owner->table_);
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH1));
  EXPECT_EQ(Resolve(kH1), nullptr);
  // Once it is gone, the handle is free for the other owner.
  ASSERT_TRUE(KestrumRegisterHandle(b.id, kH1));
  EXPECT_EQ(Resolve(kH1), &b.owner->table_);
  EXPECT_TRUE(KestrumUnregisterHandle(b.id, kH1));
  EXPECT_EQ(registry_->EntryCount(), 0u);
}

// Registrations of one pair stack, and each unregistration takes one away. The handle must keep
// resolving until the second is gone.
TEST_F(HandleRegistryTest, SamePairTwiceNeedsTwoUnregisters) {
  RegisteredOwner a;
  ASSERT_TRUE(KestrumRegisterHandle(a.id, kH1));
  ASSERT_TRUE(KestrumRegisterHandle(a.id, kH1));
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH1));
  EXPECT_EQ(Resolve(kH1), &a.owner->table_);
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH1));
  EXPECT_EQ(Resolve(kH1), nullptr);
  EXPECT_EQ(registry_->EntryCount(), 0u);
}

TEST_F(HandleRegistryTest, RefusedRegistrationsChangeNothing) {
  RegisteredOwner a;
  constexpr uint32_t kEntryId = 0x0abc0477;
  KestrumTaggedBlock* error = nullptr;
  // Puts a plain registry entry over a under kEntryId. The table below uses that id both as an
  // unfit owner and as a handle that is already taken.
  ASSERT_TRUE(KestrumRegisterObject(a.id, kEntryId, &error));
  struct Case {
    const char* name;
    uint32_t owner, handle;
  };
  // The first two cases fail because of the owner, the last two because the handle is already a
  // live id that an alias would shadow.
  const Case cases[] = {
      {"an owner id nobody registered", 0x0abcffff, kH1},
      {"an owner that is a registry entry, not an exported object", kEntryId, kH1},
      {"a handle that is a live object id", a.id, kEntryId},
      {"a handle that is an owner id", a.id, a.id},
  };
  const uint32_t entries = registry_->EntryCount();
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_FALSE(KestrumRegisterHandle(t.owner, t.handle));
    EXPECT_FALSE(KestrumRegisterDependentHandle(t.owner, t.handle, kH2));
    EXPECT_EQ(registry_->EntryCount(), entries);
  }
  EXPECT_EQ(Resolve(kH1), nullptr);
  EXPECT_EQ(Resolve(kEntryId), &a.owner->table_);
  // A refused registration must not raise the pending count either, or later boundary crossings
  // would go on flushing for nothing.
  EXPECT_EQ(HandleRegistry::PendingCount(), 0u);
  EXPECT_TRUE(KestrumUnregisterObject(0, kEntryId, nullptr));
}

// Two threads register; one hands an object over: only its own handles
// follow that object.
TEST_F(HandleRegistryTest, PendingHandlesAttachOnTheirOwnThread) {
  RegisteredOwner a, handed;
  // The first promise makes sure kH2 is pending before this thread flushes. The second keeps the
  // other thread waiting, its handle still pending, until the checks here are done.
  std::promise<void> registered, flush;
  std::thread other([&] {
    EXPECT_TRUE(KestrumRegisterHandle(a.id, kH2));
    registered.set_value();
    flush.get_future().wait();
    // Without a target: the list empties, no alias changes.
    HandleRegistry::FlushThreadHandlesIfEnabled(nullptr);
  });
  registered.get_future().wait();
  ASSERT_TRUE(KestrumRegisterHandle(a.id, kH1));
  EXPECT_EQ(HandleRegistry::PendingCount(), 2u);

  // With the counted bit set the id is passed through unchanged, which leaves the flush as the
  // only effect to observe.
  uint32_t id = KESTRUM_OBJECT_ID_COUNTED | 5;  // marshalled as it stands
  MarshalObjectId(id, static_cast<ExportedObject*>(handed.owner.get()));
  EXPECT_EQ(id, KESTRUM_OBJECT_ID_COUNTED | 5);
  EXPECT_EQ(Resolve(kH1), &handed.owner->table_);
  EXPECT_EQ(Resolve(kH2), &a.owner->table_);
  // Of the two pending handles only kH1 left a list; kH2 waits for its own thread.
  EXPECT_EQ(HandleRegistry::PendingCount(), 1u);

  flush.set_value();
  other.join();
  EXPECT_EQ(HandleRegistry::PendingCount(), 0u);
  EXPECT_EQ(Resolve(kH2), &a.owner->table_);
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH1));
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH2));
}

// Removed by another thread while pending here: the pending list lets go
// of it, so the next flush here reads nothing freed or reused.
TEST_F(HandleRegistryTest, RemovalOnAnotherThreadUnpends) {
  RegisteredOwner a, handed;
  ASSERT_TRUE(KestrumRegisterHandle(a.id, kH1));
  ASSERT_TRUE(KestrumRegisterHandle(a.id, kH3));
  std::promise<void> done, flush;
  std::thread other([&] {
    EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH1));
    EXPECT_TRUE(KestrumRegisterHandle(a.id, kH2));  // may reuse the freed entry
    done.set_value();
    flush.get_future().wait();
    HandleRegistry::FlushThreadHandlesIfEnabled(nullptr);
  });
  done.get_future().wait();
  // The count went from 2 to 1 when kH1 was removed and back to 2 with kH2, so kH3 is pending here
  // and kH2 on the other thread.
  EXPECT_EQ(HandleRegistry::PendingCount(), 2u);
  HandleRegistry::FlushThreadHandlesIfEnabled(handed.owner.get());
  EXPECT_EQ(HandleRegistry::PendingCount(), 1u);  // the other thread's kH2
  EXPECT_EQ(Resolve(kH3), &handed.owner->table_);
  EXPECT_EQ(Resolve(kH2), &a.owner->table_);
  flush.set_value();
  other.join();
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH2));
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH3));
}

// An alias removed from the object registry behind the handle registry's
// back: the flush attaches the others and the count comes back to 0.
TEST_F(HandleRegistryTest, FlushPastAGoneAliasKeepsTheCountRight) {
  RegisteredOwner a, handed;
  ASSERT_TRUE(KestrumRegisterHandle(a.id, kH1));
  ASSERT_TRUE(KestrumRegisterHandle(a.id, kH3));
  // Takes away only the alias. The handle registry still has the registration and still lists it
  // as pending.
  ASSERT_TRUE(KestrumUnregisterObject(0, kH3, nullptr));
  HandleRegistry::FlushThreadHandlesIfEnabled(handed.owner.get());
  EXPECT_EQ(HandleRegistry::PendingCount(), 0u);
  EXPECT_EQ(Resolve(kH1), &handed.owner->table_);
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH1));
  // Succeeds although the alias is long gone, because the answer depends on the registration
  // alone.
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH3));
}

// Adding i << 8 leaves the low byte at 0x01, so all 50 handles share one bucket chain; the last is
// 0x0abc3201. Of the 50 entries freed, 43 are kept for reuse and 7 are not.
TEST_F(HandleRegistryTest, FreedEntriesAreCachedUpToTheLimit) {
  RegisteredOwner a;
  for (uint32_t i = 0; i < 50; i++) ASSERT_TRUE(KestrumRegisterHandle(a.id, kH1 + (i << 8)));
  for (uint32_t i = 0; i < 50; i++) ASSERT_TRUE(KestrumUnregisterHandle(a.id, kH1 + (i << 8)));
  EXPECT_EQ(registry_->CachedEntryCount(), kMaxCachedHandleEntries);
  EXPECT_EQ(registry_->EntryCount(), 0u);
}

TEST_F(HandleRegistryTest, ExternalReferencesAreAbsorbedByTheAlias) {
  RegisteredOwner a;
  ASSERT_TRUE(KestrumRegisterHandle(a.id, kH1));
  // The cast gives a null reference if the entry under kH1 is not a handle alias. The reference
  // held here also keeps the alias alive past the unregistration below.
  ResultRef<HandleAlias> alias =
      Processor::InterfaceCast<HandleAlias>(ObjectRegistry::Instance()->Find(kH1));
  ASSERT_TRUE(alias);
  // With no external reference held, a release is refused and the count stays at 0 instead of
  // wrapping around.
  EXPECT_FALSE(alias->ReleaseExternalReference());
  alias->AddExternalReference();
  alias->AddExternalReference();
  EXPECT_TRUE(alias->ReleaseExternalReference());
  EXPECT_TRUE(alias->ReleaseExternalReference());
  EXPECT_FALSE(alias->ReleaseExternalReference());
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH1));
}

}  // namespace

namespace {

// Copies the finished block out, since the writer and its buffer end with this function.
std::vector<uint8_t> AliasRequest(uint32_t code, uint32_t id) {
  TaggedBlockWriter w(code);
  w.AddObjectRef(id, 0);
  return {w.Data(), w.Data() + w.Size()};
}

// AddReference is absorbed by the alias; a release is absorbed while the
// alias holds some, then reaches entry 4 of the owner's table.
TEST_F(HandleRegistryTest, AliasReferenceAdapters) {
  RegisteredOwner a;
  // Static, so that the lambda below can use it without a capture and still convert to a plain
  // function pointer. It is reset by hand because it outlives a run of the test.
  static int forwarded = 0;
  forwarded = 0;
  a.owner->table_.forwardRelease = [](const KestrumTaggedBlock*, KestrumTaggedBlock**) {
    ++forwarded;
  };
  ASSERT_TRUE(KestrumRegisterHandle(a.id, kH1));
  // One request carries the counted bit and the other does not, yet both must find the alias of
  // kH1.
  const auto add = AliasRequest(KESTRUM_REQUEST_ADD_REFERENCE, kH1 | KESTRUM_OBJECT_ID_COUNTED);
  const auto release = AliasRequest(KESTRUM_REQUEST_RELEASE_REFERENCE, kH1);
  auto block = [](const std::vector<uint8_t>& b) {
    return reinterpret_cast<const KestrumTaggedBlock*>(b.data());
  };
  KestrumTaggedBlock* reply = nullptr;
  EXPECT_TRUE(HandleAliasAddReference(block(add), &reply));
  // A wrong code must not touch the count: it stays at 1, which the next release uses up.
  EXPECT_FALSE(HandleAliasAddReference(block(release), &reply));  // another code
  EXPECT_FALSE(HandleAliasReleaseEntry(block(release), &reply));
  EXPECT_EQ(forwarded, 0);
  // Now the count is 0, so the release goes on to the owner. The answer is false in both cases,
  // since true from entry 12 would make the caller unregister the id; only the counter tells them
  // apart.
  EXPECT_FALSE(HandleAliasReleaseEntry(block(release), &reply));
  EXPECT_EQ(forwarded, 1);
  EXPECT_EQ(reply, nullptr);
  EXPECT_FALSE(HandleAliasAddReference(nullptr, &reply));
  EXPECT_EQ(reply, nullptr);

  // No alias exists under this id, so the failure comes back as an error reply, which the caller
  // has to free.
  const auto stranger = AliasRequest(KESTRUM_REQUEST_ADD_REFERENCE, 0x0abc0999);
  EXPECT_FALSE(HandleAliasAddReference(block(stranger), &reply));
  ASSERT_NE(reply, nullptr);
  try {
    ThrowIfErrorReply(reply);
    ADD_FAILURE();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorUnknownObjectId);
  }
  KestrumFree(reply);
  EXPECT_TRUE(KestrumUnregisterHandle(a.id, kH1));
}

}  // namespace
