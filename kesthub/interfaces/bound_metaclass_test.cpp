/*
 * Checks how the bound metaclass casts and counts, and how surrogates are turned into proxies. The
 * first tests call the metaclass directly on fake surrogates and read reference counts to see
 * which object was counted. The later ones go through CastInterface and QueryInterface with a
 * wrapper function set, which receives the bound reference and supplies a local object for the
 * wanted interface. A test that sets the wrapper or the registry provider clears it again before
 * it ends.
 */
#include "interfaces/bound_metaclass.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_test_support.h"

namespace Processor {
namespace {

using testing::FakeRegistryScope;
using testing::TestOther;
using testing::TestThing;

// A surrogate that would also answer the description ids, to show that the
// bound metaclass never asks it for them.
class FakeSurrogate final : public Surrogate {
 public:
  // Counting the calls lets a test tell a refusal by the metaclass from an empty answer by the
  // surrogate.
  InterfaceRef GetInterface(uint32_t id) override {
    asked++;
    if (id == kSurrogateId) return MakeInterfaceRef<Surrogate>(this);
    if (id == kInterfaceLookupId || id == kInterfaceDescriptionId || id == kMemberDispatcherId ||
        id == TestOther::kInterfaceId) {
      return MakeInterfaceRef<RefObject>(this);
    }
    return {};
  }
  ObjectTableId GetObjectId() override { return {7, 9}; }
  uint32_t TakeReference() override { return 0; }
  void AddReference() override {}
  uint32_t GetContext() override { return 0; }
  const KestrumHandlerTable* GetHandlerTable() override { return nullptr; }
  ResultRef<RefObject> GetChunkOwner() override { return {}; }
  int asked = 0;
};

TEST(BoundMetaClass, CastByIdNeverGivesDescriptionsLookupsOrDispatchers) {
  auto surrogate = ResultRef<FakeSurrogate>::Adopt(new FakeSurrogate());
  BoundMetaClass* meta = BoundMetaClass::Instance();
  for (uint32_t id : {kInterfaceLookupId, kInterfaceDescriptionId, kMemberDispatcherId}) {
    // The cast to Surrogate comes first because the metaclass turns the void pointer straight back
    // into a Surrogate pointer.
    EXPECT_TRUE(meta->CastById(id, static_cast<Surrogate*>(surrogate.get())).Empty()) << id;
  }
  EXPECT_EQ(surrogate->asked, 0);
  EXPECT_TRUE(meta->CastById(kSurrogateId, nullptr).Empty());
}

TEST(BoundMetaClass, CastByIdOwnIdGivesTheObjectWithAReference) {
  auto surrogate = ResultRef<FakeSurrogate>::Adopt(new FakeSurrogate());
  Surrogate* face = surrogate.get();
  BoundMetaClass* meta = BoundMetaClass::Instance();
  InterfaceRef answer = meta->CastById(kSurrogateId, face);
  EXPECT_EQ(answer.Object(), static_cast<void*>(face));
  EXPECT_EQ(answer.Meta(), meta);
  // One reference from the creation and one owned by the answer, which is still alive here.
  EXPECT_EQ(surrogate->RefCount(), 2u);
}

TEST(BoundMetaClass, CastByIdOwnIdOfAHoldingInstanceCountsOnTheHeldObject) {
  auto held = ResultRef<FakeSurrogate>::Adopt(new FakeSurrogate());
  auto carried = ResultRef<FakeSurrogate>::Adopt(new FakeSurrogate());
  BoundMetaClass* meta = BoundMetaClass::MakeHolding(held.get());
  Surrogate* face = carried.get();
  {
    InterfaceRef answer = meta->CastById(kSurrogateId, face);
    EXPECT_EQ(answer.Object(), static_cast<void*>(face));
    // Creation gives 1, MakeHolding adds 1 and the cast adds 1, all on the held object; the
    // carried one keeps just its first reference.
    EXPECT_EQ(held->RefCount(), 3u);
    EXPECT_EQ(carried->RefCount(), 1u);
  }
  // The dropped answer released through the same metaclass, so the held count falls from 3 to 2.
  EXPECT_EQ(held->RefCount(), 2u) << "the metaclass keeps its own reference";
  EXPECT_EQ(carried->RefCount(), 1u);
}

TEST(BoundMetaClass, OtherIdsGoToTheRegistryUnderTheBoundParent) {
  FakeRegistryScope registry;
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  registry->entries.push_back({0x82320c89, kSurrogateId, MakeInterfaceRef<TestOther>(thing.get())});
  auto surrogate = ResultRef<FakeSurrogate>::Adopt(new FakeSurrogate());
  Surrogate* face = surrogate.get();
  InterfaceRef answer = BoundMetaClass::Instance()->CastById(0x82320c89, face);
  EXPECT_EQ(answer.Id(), TestOther::kInterfaceId);
  EXPECT_EQ(registry->lastObject, static_cast<RefObject*>(face));
  EXPECT_TRUE(BoundMetaClass::Instance()->CastById(0x1234, face).Empty());
  // Back to 1: the reference that CastById took on the target for the query is gone.
  EXPECT_EQ(surrogate->RefCount(), 1u);
}

ResultRef<InterfaceRegistryAccess> NoRegistry() { return {}; }

TEST(BoundMetaClass, WithoutARegistryCastByIdRaisesNullReference) {
  auto surrogate = ResultRef<FakeSurrogate>::Adopt(new FakeSurrogate());
  Surrogate* face = surrogate.get();
  SetInterfaceRegistryProvider(&NoRegistry);
  try {
    BoundMetaClass::Instance()->CastById(0x1234, face);
    // ADD_FAILURE lets the test run on to the line that clears the provider; FAIL would return
    // here and leave it set.
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), kErrorNullReference);
  }
  SetInterfaceRegistryProvider(nullptr);
}

TEST(BoundMetaClass, AddRefThenReleaseLeavesTheCount) {
  auto surrogate = ResultRef<FakeSurrogate>::Adopt(new FakeSurrogate());
  Surrogate* face = surrogate.get();
  BoundMetaClass* meta = BoundMetaClass::Instance();
  meta->AddRef(face);
  EXPECT_EQ(surrogate->RefCount(), 2u);
  meta->Release(face);
  EXPECT_EQ(surrogate->RefCount(), 1u);
  EXPECT_TRUE(meta->TryAddRef(face));
  meta->Release(face);
}

// Counting on a null object does nothing, so the pair in the inner block can be dropped although
// its destructor releases through the metaclass. Cast has no such quiet answer and raises.
TEST(BoundMetaClass, NullPairAddsAndReleasesNothing) {
  BoundMetaClass* meta = BoundMetaClass::Instance();
  meta->AddRef(nullptr);
  meta->Release(nullptr);
  EXPECT_FALSE(meta->TryAddRef(nullptr));
  { InterfaceRef dropped = InterfaceRef::Adopt(nullptr, meta); }
  EXPECT_EQ(meta->ResolveTarget(nullptr), nullptr);
  try {
    meta->Cast(kSurrogateId, nullptr);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), kErrorNullReference);
  }
}

// Passes in one surrogate while another is held: the held count goes 2, 3, 2 and the carried count
// stays at 1.
TEST(BoundMetaClass, HoldingInstanceActsOnTheHeldObject) {
  auto held = ResultRef<FakeSurrogate>::Adopt(new FakeSurrogate());
  auto carried = ResultRef<FakeSurrogate>::Adopt(new FakeSurrogate());
  BoundMetaClass* meta = BoundMetaClass::MakeHolding(held.get());
  EXPECT_EQ(held->RefCount(), 2u);
  Surrogate* carriedFace = carried.get();
  meta->AddRef(carriedFace);
  EXPECT_EQ(held->RefCount(), 3u);
  meta->Release(carriedFace);
  EXPECT_EQ(held->RefCount(), 2u);
  EXPECT_EQ(carried->RefCount(), 1u);
  EXPECT_EQ(meta->ResolveTarget(carriedFace), static_cast<RefObject*>(held.get()));
  // GetRefObject doesn't go through Target, so it gives the carried object where ResolveTarget
  // gives the held one.
  EXPECT_EQ(meta->GetRefObject(carriedFace), static_cast<RefObject*>(carried.get()));
  EXPECT_EQ(meta->GetHeldInterface(kSurrogateId).Object(),
            static_cast<void*>(static_cast<Surrogate*>(held.get())));
}

TEST(BoundMetaClass, GetHeldInterfaceOnTheProcessWideInstanceRaises) {
  try {
    BoundMetaClass::Instance()->GetHeldInterface(kSurrogateId);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Code(), kErrorNullReference);
  }
}

TEST(BoundMetaClass, SurrogateReportsTheBoundMetaClassAndQueryInterfaceFindsIt) {
  auto surrogate = ResultRef<FakeSurrogate>::Adopt(new FakeSurrogate());
  EXPECT_EQ(surrogate->GetMetaClass(), BoundMetaClass::Instance());
  InterfaceRef plain = MakeInterfaceRef<RefObject>(surrogate.get());
  // Starts from a reference typed as RefObject, so the query has to find the bound view. The word
  // 7 comes from the fake's {7, 9} id, which shows that the call reached it.
  ResultRef<Surrogate> bound = QueryInterface<Surrogate>(plain);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->GetObjectId().objectWord, 7u);
  // A local object has no bound view.
  auto thing = ResultRef<TestThing>::Adopt(new TestThing());
  EXPECT_FALSE(QueryInterface<Surrogate>(MakeInterfaceRef<TestOther>(thing.get())));
}

// A wrapper that stands in for the client proxies of a later folder.
InterfaceRef WrapWithThing(uint32_t id, const InterfaceRef& bound) {
  // One proxy serves every call and is kept for the life of the process, so its answers stay valid
  // after the test.
  static TestThing* proxy = new TestThing();
  EXPECT_EQ(bound.Id(), kSurrogateId);
  return proxy->GetInterface(id);
}

// The proxied cast form marks an interface that a query on a bound object gets through the
// wrapper, as the tests below show.
class ProxiedFace : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x44440002;
  static constexpr CastForm kCastForm = CastForm::kProxied;
};

// The client proxy a later folder would make for an object held elsewhere.
class FaceProxy final : public ProxiedFace {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ProxiedFace>(this, id); }
};

InterfaceRef WrapWithFaceProxy(uint32_t id, const InterfaceRef& bound) {
  if (id != ProxiedFace::kInterfaceId || bound.Id() != kSurrogateId) return {};
  auto proxy = ResultRef<FaceProxy>::Adopt(new FaceProxy());
  // The returned reference adds its own count, so the proxy lives on when the local one is
  // dropped.
  return MakeInterfaceRef<ProxiedFace>(proxy.get());
}

// A surrogate that answers every id with its bound self.
class Everywhere final : public Surrogate {
 public:
  // Whatever id is asked for, the answer carries the surrogate id, so it has to be wrapped to give
  // the interface the caller wanted.
  InterfaceRef GetInterface(uint32_t) override { return MakeInterfaceRef<Surrogate>(this); }
  ObjectTableId GetObjectId() override { return {}; }
  uint32_t TakeReference() override { return 0; }
  void AddReference() override {}
  uint32_t GetContext() override { return 0; }
  const KestrumHandlerTable* GetHandlerTable() override { return nullptr; }
  ResultRef<RefObject> GetChunkOwner() override { return {}; }
};

TEST(InterfaceCasts, CastInterfaceWrapsAnObjectHeldElsewhere) {
  auto surrogate = ResultRef<Everywhere>::Adopt(new Everywhere());
  // No wrapper is set yet, so the bound answer can't become a TestOther and the cast comes back
  // empty.
  EXPECT_TRUE(CastInterface<TestOther>(surrogate.get()).Empty());
  SetBoundReferenceWrapper(&WrapWithThing);
  InterfaceRef wrapped = CastInterface<TestOther>(surrogate.get());
  SetBoundReferenceWrapper(nullptr);
  EXPECT_EQ(wrapped.Id(), TestOther::kInterfaceId);
  EXPECT_EQ(surrogate->RefCount(), 1u);
}

TEST(InterfaceCasts, QueryInterfaceOfAProxiedInterfaceGoesThroughTheWrapper) {
  auto surrogate = ResultRef<Everywhere>::Adopt(new Everywhere());
  InterfaceRef bound = MakeInterfaceRef<Surrogate>(surrogate.get());
  EXPECT_FALSE(QueryInterface<ProxiedFace>(bound)) << "no proxy without a wrapper";
  SetBoundReferenceWrapper(&WrapWithFaceProxy);
  ResultRef<ProxiedFace> face = QueryInterface<ProxiedFace>(bound);
  // Cleared before ASSERT_TRUE, which returns on failure and would leave the wrapper set for later
  // tests.
  SetBoundReferenceWrapper(nullptr);
  ASSERT_TRUE(face);
  EXPECT_EQ(face->RefCount(), 1u);
  // The creation and `bound` hold one each; the proxy adds none because WrapWithFaceProxy doesn't
  // keep the surrogate.
  EXPECT_EQ(surrogate->RefCount(), 2u);
}

// The client proxy of "Kestrum.Global" a later folder would make.
class GlobalProxy final : public Global {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<Global>(this, id); }
  ResultRef<GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
};

// Refuses any id but Global's and any reference that isn't bound, so a wrong request shows up as
// an empty query result.
InterfaceRef WrapWithGlobalProxy(uint32_t id, const InterfaceRef& bound) {
  if (id != Global::kInterfaceId || bound.Id() != kSurrogateId) return {};
  auto proxy = ResultRef<GlobalProxy>::Adopt(new GlobalProxy());
  return MakeInterfaceRef<Global>(proxy.get());
}

TEST(InterfaceCasts, AGlobalObjectHeldElsewhereIsWrappedIntoItsProxy) {
  auto surrogate = ResultRef<Everywhere>::Adopt(new Everywhere());
  InterfaceRef bound = MakeInterfaceRef<Surrogate>(surrogate.get());
  SetBoundReferenceWrapper(&WrapWithGlobalProxy);
  ResultRef<Global> global = QueryInterface<Global>(bound);
  SetBoundReferenceWrapper(nullptr);
  ASSERT_TRUE(global);
  // The two classes are unrelated, so both pointers are cast to their common base to show that the
  // query gave the proxy and not the surrogate.
  EXPECT_NE(static_cast<RefObject*>(global.get()), static_cast<RefObject*>(surrogate.get()));
  EXPECT_EQ(global->RefCount(), 1u);
}

}  // namespace
}  // namespace Processor
