// The proxy base and the member-call road: request bytes per argument form,
// a proxy over a proxy, the direct dispatch handle (asked for, taken off
// the reply, used, reset, stale), the reply checks, and the lookup that
// keeps one proxy per interface.
#include "remoting/remote_object_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "boundary/error_block.h"
#include "collections/collection_impl.h"
#include "interfaces/interface_variant.h"
#include "remoting/direct_dispatch.h"
#include "remoting/proxy_lookup.h"
#include "remoting/proxy_test_support.h"
#include "remoting/remoting_test_support.h"

namespace Processor::Remoting {
namespace {

using Kestrum::Collection;
using Kestrum::CollectionImpl;
using Kestrum::KeyEnumerator;
using testing::CollectionTestProxy;
using testing::KeyEnumeratorTestProxy;
using testing::RecordingTarget;

using testing::ErrorCodeOf;

// Writes each number as four bytes, lowest first: 44011 is 0xabeb and becomes eb ab 00 00.
constexpr auto Le = &testing::LittleEndian;
constexpr auto Cat = &testing::Joined;

// Five words make 20 bytes and the result adds one, which gives the 21 in the second word. A reply
// whose length changes needs that word changed with it.
std::vector<uint8_t> BoolReply(bool value) {
  std::vector<uint8_t> b = Le({44011, 21, 0, 1, 0});
  b.push_back(value ? 1 : 0);
  return b;
}

// Takes over the reference a new object starts with, so use it once per object, directly on the
// result of `new`.
template <typename T>
ResultRef<T> Own(T* object) {
  return ResultRef<T>::Adopt(object);
}

// A served table holding a collection of one entry and a key enumerator
// over it; targets hand requests to its handler.
class ProxyBase : public ::testing::Test {
 protected:
  // The collection gets its single entry before the enumerator is made, so the enumerator starts
  // valid on "ab" and one Next() takes it past the end.
  void SetUp() override {
    table = testing::FreshServedTable();
    collection = CollectionImpl::Make();
    collection->Add(Variant(u"ab"), Variant());
    enumerator = collection->Enumerator();
    collectionId = table->Register(MakeInterfaceRef<Collection>(collection.get()));
    enumeratorId = table->Register(MakeInterfaceRef<KeyEnumerator>(enumerator.get()));
  }
  // Releases still queued are flushed while the table has its entries; only then is the table
  // emptied and the handler maker unset.
  void TearDown() override {
    FlushRemoteReleases();
    table->Clear();
    SetObjectTableRequestHandlerMaker(nullptr);
  }
  // With `serve` the table's handler answers the requests. Without it a test must queue a reply
  // for each call it makes. The tests use context 0 for this process and 1 for another one.
  ResultRef<RecordingTarget> Target(ObjectTableId id, uint32_t context, bool serve) {
    auto target = Own(new RecordingTarget(id, context));
    if (serve) target->serve = &testing::HandlerOf(table);
    return target;
  }

  ResultRef<ObjectTable> table;
  ResultRef<CollectionImpl> collection;
  ResultRef<KeyEnumerator> enumerator;
  ObjectTableId collectionId{};
  ObjectTableId enumeratorId{};
};

// Sends one request per argument form and compares the whole packet. The second word is the total
// length: "ab" as narrow text gives 32 bytes of head, 4 for the length and 2 of text, so 38. As a
// Variant it gives 32 + 16 + 4 = 52, since each character then takes two bytes. The target's word
// 0x80000007 travels as 7, without its top bit.
TEST_F(ProxyBase, RequestBytesPerArgumentForm) {
  ServingTableScope scope(*table);
  auto target = Target({0x80000007, Collection::kInterfaceId}, 1, false);
  auto proxy = Own(new CollectionTestProxy(target.get()));
  const uint8_t binary[] = {1, 2, 3};
  struct Case {
    const char* what;
    std::function<void()> call;
    std::vector<uint8_t> bytes;  // without the registered id of an interface
    bool carriesId;
  };
  const uint32_t c = 0xc70dcf2f;
  const uint32_t m = CollectionTestProxy::kContains;
  const Case cases[] = {
      {"none", [&] { proxy->WithNothing(m); }, Le({43010, 32, 0, 7, c, m, 0, 0}), false},
      {"narrow text", [&] { proxy->WithText(m, "ab"); },
       Cat(Le({43010, 38, 0, 7, c, m, 4, 0, 2}), {'a', 'b'}), false},
      {"Variant TString", [&] { proxy->Contains(Variant(u"ab")); },
       Cat(Le({43010, 52, 0, 7, c, m, 16, 0, 3, 0, 2, 0}), {'a', 0, 'b', 0}), false},
      {"Variant TBinary",
       [&] { proxy->Contains(Variant(BinaryBuffer::Copy(binary, 3))); },
       Cat(Le({43010, 51, 0, 7, c, m, 16, 0, 10, 0, 3, 0}), {1, 2, 3}), false},
      {"Variant TInterface",
       [&] { proxy->Contains(MakeInterfaceVariant(MakeInterfaceRef<Collection>(collection.get()))); },
       Le({43010, 56, 0, 7, c, m, 0x01000010, 0, 5, 0, 0, 0}), true},
      {"interface",
       [&] { proxy->WithInterface(m, MakeInterfaceRef<Collection>(collection.get())); },
       Cat(Le({43010, 41, 0, 7, c, m, 0x01000001, 0}), {0}), true},
  };
  for (const Case& k : cases) {
    target->requests.clear();
    // Queued before the call, because this target has no handler that could produce a reply.
    target->replies.push_back(BoolReply(true));
    k.call();
    ASSERT_EQ(target->requests.size(), 1u) << k.what;
    std::vector<uint8_t> sent = target->requests[0].bytes;
    // The id of an interface argument depends on the table, so it cannot be spelled out in the
    // cases. Its 8 bytes are checked on their own and cut off before the rest is compared: the
    // "interface" case lists 33 bytes and sends 41.
    if (k.carriesId) {
      ASSERT_EQ(sent.size(), k.bytes.size() + 8) << k.what;
      const uint32_t word = LoadU32(sent.data() + k.bytes.size());
      EXPECT_EQ(word & 0x80000000u, 0x80000000u) << k.what << ": one reference goes with it";
      EXPECT_EQ(LoadU32(sent.data() + k.bytes.size() + 4), Collection::kInterfaceId) << k.what;
      sent.resize(k.bytes.size());
    }
    EXPECT_EQ(sent, k.bytes) << k.what;
  }
}

TEST_F(ProxyBase, ARequestNoBlockCanHoldIsTheOutOfMemoryError) {
  // The two sizes are each one past a limit: 1 << 32 does not fit in 32 bits, and 0x10000 does not
  // fit in 16.
  EXPECT_EQ(ErrorCodeOf([] { FastRequest request(7, 1, 2, 4, 0, uint64_t{1} << 32); }), 0xfff2u);
  EXPECT_EQ(ErrorCodeOf([] { FastRequest request(7, 1, 2, 0x10000, 0, 0); }), 0xfff2u);
  // Four fixed bytes, one 8-byte interface id and three variable bytes follow the 32-byte head.
  // That makes 47 in all, with the variable part starting at 32 + 4 + 8 = 44.
  FastRequest exact(7, 1, 2, 4, 1, 3);
  EXPECT_EQ(exact.Size(), 32u + 4 + 8 + 3);
  EXPECT_EQ(exact.VariableData() - exact.Data(), 44);
}

TEST_F(ProxyBase, AProxyOverAProxySendsTheInnerLowWordAndItsOwnInterface) {
  auto target = Target({0x80000007, KeyEnumerator::kInterfaceId}, 1, false);
  auto inner = Own(new KeyEnumeratorTestProxy(target.get()));
  // The outer proxy takes the inner one as its target: it copies the object word from the inner id
  // but keeps the Collection interface id, and its calls pass through the inner proxy to the
  // recording target.
  auto outer = Own(new CollectionTestProxy(static_cast<Surrogate*>(inner.get())));
  EXPECT_EQ(outer->GetObjectId().objectWord, 0x80000007u);
  EXPECT_EQ(outer->GetObjectId().interfaceId, Collection::kInterfaceId);
  EXPECT_EQ(outer->GetHandlerTable(), target->GetHandlerTable());
  // The length 24 is the 20-byte head plus the four bytes of the count, 5.
  target->replies.push_back(Cat(Le({44011, 24, 0, 4, 0}), Le({5})));
  EXPECT_EQ(outer->Count(), 5u);
  ASSERT_EQ(target->requests.size(), 1u);
  EXPECT_EQ(target->requests[0].bytes,
            Le({43010, 32, 0, 7, Collection::kInterfaceId, CollectionTestProxy::kCount, 0, 0}));
  // Its bound face is itself.
  const InterfaceRef bound = outer->GetInterface(kSurrogateId);
  // Both sides are compared as the Surrogate part of the object, because with two base classes the
  // address of the whole proxy may differ from it.
  EXPECT_EQ(bound.Object(), static_cast<void*>(static_cast<Surrogate*>(outer.get())));
  EXPECT_EQ(bound.Id(), kSurrogateId);
}

TEST_F(ProxyBase, InThisProcessTheReplyHandsOutAHandleThatLaterCallsUse) {
  auto target = Target(enumeratorId, 0, true);
  auto proxy = Own(new KeyEnumeratorTestProxy(target.get()));
  EXPECT_TRUE(proxy->IsValid());
  ASSERT_EQ(target->InvokeCount(), 1u);
  // Byte 28 begins the last word of the 32-byte head, where the request says whether it wants a
  // handle.
  EXPECT_EQ(target->requests[0].bytes[28], 1) << "the first call asks for a handle";
  const uint32_t handle = proxy->DirectHandle();
  EXPECT_NE(handle, 0u);
  EXPECT_TRUE(IsLiveDirectDispatchHandle(handle));

  // Every member now runs in place: no packet.
  EXPECT_EQ(proxy->Value().ToString(), String(u"ab"));
  // The collection has one entry, so a single step ends the enumeration.
  proxy->Next();
  EXPECT_FALSE(proxy->IsValid());
  EXPECT_EQ(target->InvokeCount(), 1u);
  EXPECT_EQ(ErrorCodeOf([&] { proxy->Unknown(); }), 0x12002au);
  EXPECT_EQ(proxy->DirectHandle(), handle) << "a missing member keeps the handle";

  // The entry goes: the handle is stale, the call goes the ordinary way,
  // and a reply without a handle leaves the cell empty.
  const ObjectTableId id = enumeratorId;
  // The export is released under the word without its top three bits; 0x80000007, for example,
  // would become 7.
  EXPECT_TRUE(table->ReleaseExport({id.objectWord & 0x1fffffff, id.interfaceId}, -1));
  EXPECT_FALSE(IsLiveDirectDispatchHandle(handle));
  target->replies.push_back(BoolReply(true));
  // The enumerator itself is already past its end, so a true result can only come from the queued
  // reply and not from a call made in place.
  EXPECT_TRUE(proxy->IsValid());
  EXPECT_EQ(target->InvokeCount(), 2u);
  EXPECT_EQ(target->requests.back().bytes[28], 1);
  EXPECT_EQ(proxy->DirectHandle(), 0u);
}

// A reply may claim to carry a handle, but the proxy stores it only if it names a live entry. Both
// cases must leave the cell at 0, whether the call itself fails or succeeds.
TEST_F(ProxyBase, AReplyWordThatNamesNoLiveEntryIsNeverKept) {
  auto target = Target(enumeratorId, 0, false);
  auto proxy = Own(new KeyEnumeratorTestProxy(target.get()));
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    bool result;
  };
  // A 20-byte reply with the flag: the "word" would be header bytes.
  std::vector<uint8_t> headOnly = Le({44011, 20, 0, 1, 2});
  // The length 25 is 20 bytes of head, one result byte and the four bytes of the word 0x1234,
  // which the table never handed out.
  std::vector<uint8_t> unknown = Cat(Le({44011, 25, 0, 1, 2}), {1});
  unknown.insert(unknown.end(), {0x34, 0x12, 0, 0});
  const Case cases[] = {
      {"20 bytes with the flag", headOnly, false},
      {"a word the table never gave", unknown, true},
  };
  for (const Case& c : cases) {
    target->replies.push_back(c.reply);
    // A bool reply needs at least 21 bytes, the head and one result byte, so the shorter case must
    // raise an error instead of returning a value.
    if (c.reply.size() < 21) {
      EXPECT_EQ(ErrorCodeOf([&] { proxy->IsValid(); }), 0x120018u) << c.what;
    } else {
      EXPECT_EQ(proxy->IsValid(), c.result) << c.what;
    }
    EXPECT_EQ(proxy->DirectHandle(), 0u) << c.what;
  }
}

// The same served enumerator as in the handle tests, but under context 1: both calls travel as
// packets and neither asks for a handle.
TEST_F(ProxyBase, AnotherProcessNeverAsksForAHandle) {
  auto target = Target(enumeratorId, 1, true);
  auto proxy = Own(new KeyEnumeratorTestProxy(target.get()));
  EXPECT_TRUE(proxy->IsValid());
  EXPECT_TRUE(proxy->IsValid());
  ASSERT_EQ(target->InvokeCount(), 2u);
  EXPECT_EQ(target->requests[0].bytes[28], 0);
  EXPECT_EQ(proxy->DirectHandle(), 0u);
}

TEST_F(ProxyBase, RepliesAreCheckedAndFreed) {
  auto target = Target(enumeratorId, 1, false);
  auto proxy = Own(new KeyEnumeratorTestProxy(target.get()));
  const std::vector<uint8_t> errorReply = testing::ErrorReplyBytes(44010, 0x4711);
  struct Case {
    const char* what;
    std::vector<uint8_t> reply;
    uint32_t code;
  };
  // Code 0 stands for a call that raised nothing. The 20-byte reply is one byte short of a bool
  // and fails, while an empty reply counts as false.
  const Case cases[] = {
      {"an error reply raises its error", errorReply, 0x4711},
      {"another code", Le({44005, 12, 0}), 0x120019},
      {"a short reply", Le({44011, 20, 0, 1, 0}), 0x120018},
      {"no reply is the empty result", {}, 0},
  };
  for (const Case& c : cases) {
    target->replies.push_back(c.reply);
    // The inner check runs only when IsValid() returns; for the failing cases the error leaves the
    // lambda first and only the code is compared.
    EXPECT_EQ(ErrorCodeOf([&] { EXPECT_FALSE(proxy->IsValid()); }), c.code) << c.what;
  }
}

// A call that fails before its request was delivered gives the ids it
// registered back.
TEST_F(ProxyBase, ARefusedCallGivesItsArgumentsBack) {
  ServingTableScope scope(*table);
  auto target = Target(collectionId, 0, true);
  auto proxy = Own(new CollectionTestProxy(target.get()));
  // This first call fetches the handle, so the refused call below starts with a direct handle in
  // place.
  EXPECT_TRUE(proxy->Contains(Variant(u"ab")));
  ASSERT_NE(proxy->DirectHandle(), 0u);
  // A collection of its own, which no other part of the test registers, so a registration left
  // over from the refused call would show up below.
  auto other = CollectionImpl::Make();
  const uint32_t code = ErrorCodeOf(
      [&] { proxy->WithInterface(0x7fff0002, MakeInterfaceRef<Collection>(other.get())); });
  EXPECT_EQ(code, 0x12002au);
  // Registers `other` once more and releases it once. Had the refused call kept its registration,
  // this would not be the only one.
  const ObjectTableId again = table->Register(MakeInterfaceRef<Collection>(other.get()));
  EXPECT_TRUE(table->ReleaseExport({again.objectWord & 0x1fffffff, again.interfaceId}, -1))
      << "only the registration just made is left";
}

TEST_F(ProxyBase, OneProxyPerInterfaceKeptInTheContext) {
  auto target = Target(enumeratorId, 0, true);
  const InterfaceRef first =
      LookUpProxy(KeyEnumerator::kInterfaceId, target.get(), &KeyEnumeratorTestProxy::Make);
  const InterfaceRef second =
      LookUpProxy(KeyEnumerator::kInterfaceId, target.get(), &KeyEnumeratorTestProxy::Make);
  ASSERT_FALSE(first.Empty());
  EXPECT_EQ(first.Object(), second.Object());
  EXPECT_EQ(first.Id(), KeyEnumerator::kInterfaceId);

  // Eight threads at once still find or make one.
  auto fresh = Target(enumeratorId, 0, true);
  // Each thread writes only its own slot and the slots are read after the joins, so the vector
  // needs no lock.
  std::vector<InterfaceRef> found(8);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // Spins until all eight threads have started, so that their lookups overlap as much as
      // possible.
      while (ready.load() < 8) {
      }
      found[i] =
          LookUpProxy(KeyEnumerator::kInterfaceId, fresh.get(), &KeyEnumeratorTestProxy::Make);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const InterfaceRef& f : found) EXPECT_EQ(f.Object(), found[0].Object());
}

TEST_F(ProxyBase, AParkedProxyComesBackWithItsHandle) {
  auto target = Target(enumeratorId, 0, true);
  void* was = nullptr;
  uint32_t handle = 0;
  // A plain pointer that holds no reference. It outlives the block below only because the target's
  // context keeps the parked proxy, so `target` must stay alive as long as `base` is used.
  KeyEnumeratorTestProxy* base = nullptr;
  {
    const InterfaceRef proxy =
        LookUpProxy(KeyEnumerator::kInterfaceId, target.get(), &KeyEnumeratorTestProxy::Make);
    const ResultRef<KeyEnumerator> typed = QueryInterface<KeyEnumerator>(proxy);
    ASSERT_TRUE(typed);
    EXPECT_TRUE(typed->IsValid());
    base = dynamic_cast<KeyEnumeratorTestProxy*>(typed.get());
    ASSERT_NE(base, nullptr);
    handle = base->DirectHandle();
    ASSERT_NE(handle, 0u);
    was = proxy.Object();
  }
  // Parked in the target's context now; the next lookup revives it.
  const InterfaceRef back =
      LookUpProxy(KeyEnumerator::kInterfaceId, target.get(), &KeyEnumeratorTestProxy::Make);
  EXPECT_EQ(back.Object(), was);
  // Parking drops the target but leaves the handle cell alone, so the cached handle comes back
  // unchanged.
  EXPECT_EQ(base->DirectHandle(), handle);
  const ResultRef<KeyEnumerator> again = QueryInterface<KeyEnumerator>(back);
  EXPECT_TRUE(again->IsValid()) << "a revived proxy reaches its target again";
  // The only packet is the one from the first IsValid(); the call after the revival ran through
  // the kept handle.
  EXPECT_EQ(target->InvokeCount(), 1u);
}

TEST_F(ProxyBase, CastsWrapBoundAnswersInTheRegisteredProxy) {
  // The cast below finds its proxy type through this registration, so it has to come first.
  RegisterProxyMaker(KeyEnumerator::kInterfaceId, &KeyEnumeratorTestProxy::Make);
  auto target = Target(enumeratorId, 0, true);
  const InterfaceRef cast =
      CastInterface<KeyEnumerator>(static_cast<RefObject*>(static_cast<Surrogate*>(target.get())));
  ASSERT_FALSE(cast.Empty());
  EXPECT_EQ(cast.Id(), KeyEnumerator::kInterfaceId);
  const ResultRef<KeyEnumerator> typed = QueryInterface<KeyEnumerator>(cast);
  EXPECT_TRUE(typed->IsValid());
  EXPECT_TRUE(WrapWithProxy(0x7fff0003, cast).Empty()) << "no maker, no proxy";
}

}  // namespace
}  // namespace Processor::Remoting
