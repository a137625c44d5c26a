/*
 * Exercises how facets and bindings answer interface requests and how they let go of and regain
 * the object they serve, then how the enumerator interfaces order their answers, cast and describe
 * themselves. Answers carry an integer tag, so the object that comes back shows whether the owner
 * or a given registry entry supplied it. Where a test uses FakeRegistryScope, it is created before
 * the objects under test and therefore destroyed after them. Two tests install hooks through Set
 * functions and take them out again at the end, so that later tests do not run with them.
 */
#include "enumerators/enumerator_binding.h"

#include <gtest/gtest.h>

#include "enumerators/enumerator_base.h"
#include "enumerators/enumerator_records.h"
#include "enumerators/enumerator_test_support.h"
#include "interfaces/bound_metaclass.h"
#include "interfaces/bound_test_support.h"
#include "interfaces/interface_impl.h"
#include "interfaces/registry_test_support.h"

namespace Kestrum::testing {
namespace {

using Processor::ChunkContainer;
using Processor::ContextChunkLink;
using Processor::InterfaceRef;
using Processor::MakeInterfaceRef;
using Processor::ResultRef;
using Processor::Variant;
using Processor::testing::FakeRegistryScope;
using Processor::testing::SubThing;
using Processor::testing::TagOf;
using Processor::testing::TestOther;

constexpr uint32_t kOwnerAnswers = 0x70000001;    // the owner answers it (tag 1)
constexpr uint32_t kRegistryAnswers = 0x70000002;  // only the registry does (tag 2)

// The new object's first reference passes straight to the result, which is then its only owner.
// The cast to TestOther makes the stored pointer match the metaclass given with it.
InterfaceRef Tagged(int tag) {
  return InterfaceRef::Adopt(static_cast<TestOther*>(new SubThing(tag)),
                             Processor::MetaClassOf<TestOther>());
}

// An owner that answers more than a facet may pass on.
class OwnerEnumerator final : public VectorEnumerator {
 public:
  OwnerEnumerator() : VectorEnumerator({Variant(int32_t{10}), Variant(int32_t{20})}) {}
  // The surrogate and chunk holder ids get a real answer here, so an empty answer from the facet
  // proves a refusal and not merely an owner with nothing to give. A dispatcher request is only
  // counted and then goes on to the base class like any other id.
  InterfaceRef GetInterface(uint32_t id) override {
    switch (id) {
      case Processor::kMemberDispatcherId:
        dispatcherRequests++;
        break;
      case Processor::kSurrogateId:
      case ChunkContainer::kInterfaceId:
      case kOwnerAnswers:
        return Tagged(1);
      default:
        break;
    }
    return VectorEnumerator::GetInterface(id);
  }
  int dispatcherRequests = 0;
};

class Facet final : public EnumeratorFacet {
 public:
  // EnumeratorBinding is a virtual base, so this most-derived class has to construct it with the
  // bound owner. The initializer for the same base inside EnumeratorFacet's constructor is skipped
  // by the language when a derived class is built.
  explicit Facet(Enumerator* owner)
      : EnumeratorBinding(owner, Enumerator::kInterfaceId), EnumeratorFacet(owner) {}
};

TEST(EnumeratorFacet, AnswersInTheFacetOrder) {
  FakeRegistryScope registry;
  registry->entries.push_back({kRegistryAnswers, Enumerator::kInterfaceId, Tagged(2)});
  // This entry competes with the owner for the same id. The owner gives tag 1 and the registry tag
  // 3, so a 3 in the table below would mean that the registry was asked first.
  registry->entries.push_back({kOwnerAnswers, Enumerator::kInterfaceId, Tagged(3)});
  auto owner = ResultRef<OwnerEnumerator>::Adopt(new OwnerEnumerator());
  auto facet = ResultRef<Facet>::Adopt(new Facet(owner.get()));
  Processor::RefObject* root = static_cast<Enumerator*>(facet.get());

  InterfaceRef link = root->GetInterface(ContextChunkLink::kInterfaceId);
  EXPECT_EQ(link.Object(), static_cast<void*>(static_cast<ContextChunkLink*>(facet.get())));
  EXPECT_EQ(link.Id(), ContextChunkLink::kInterfaceId);

  // Its own forwarding part, not the owner, with the owner's values.
  InterfaceRef own = root->GetInterface(Enumerator::kInterfaceId);
  EXPECT_EQ(own.Object(), static_cast<void*>(static_cast<Enumerator*>(facet.get())));
  ResultRef<Enumerator> forwarding = Processor::QueryInterface<Enumerator>(own);
  EXPECT_EQ(forwarding->Value().ToLong(), 10);
  // The facet keeps no position of its own: stepping it moves the owner from 10 to 20, which is
  // why the next check reads the owner directly.
  forwarding->Next();
  EXPECT_EQ(owner->Value().ToLong(), 20);

  EXPECT_FALSE(root->GetInterface(Processor::kMemberDispatcherId).Empty());
  // The owner's counter shows that the dispatcher came from the owner, asked exactly once, and was
  // not made by the facet for itself.
  EXPECT_EQ(owner->dispatcherRequests, 1);

  struct Case {
    const char* name;
    uint32_t id;
    int tag;
  };
  // Tag 0 stands for an empty answer. The unknown id has to stay last: the owner gives nothing for
  // it, so the facet's own registry query is the latest one made, and the lastObject check after
  // the loop depends on that.
  const Case cases[] = {
      {"the object-bound view is refused though the owner answers", Processor::kSurrogateId, 0},
      {"the chunk holder is refused though the owner answers", ChunkContainer::kInterfaceId, 0},
      {"the owner's answer comes before the registry's", kOwnerAnswers, 1},
      {"the registry answers what the owner does not", kRegistryAnswers, 2},
      {"an id nobody knows", 0x70000003, 0},
  };
  for (const Case& c : cases) {
    InterfaceRef answer = root->GetInterface(c.id);
    EXPECT_EQ(answer.Empty(), c.tag == 0) << c.name;
    if (c.tag != 0) {
      EXPECT_EQ(TagOf(answer), c.tag) << c.name;
    }
  }
  // The registry is asked for the facet, under "Kestrum.Enumerator".
  EXPECT_EQ(registry->lastObject, root);
}

// An enumerator that is its own chunk holder, as a context's objects are.
class HolderEnumerator final : public VectorEnumerator, public ChunkContainer {
 public:
  HolderEnumerator() : VectorEnumerator({Variant(int32_t{7})}) {}
  // Answering the chunk holder id with itself is what gives a binding over this object a holder,
  // and so something for Revive to start from.
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == ChunkContainer::kInterfaceId) return MakeInterfaceRef<ChunkContainer>(this);
    return VectorEnumerator::GetInterface(id);
  }
  Processor::MetaClass* GetMetaClass() const override { return VectorEnumerator::GetMetaClass(); }
  InterfaceRef GetChunk(uint32_t) override { return {}; }
  void AddChunk(uint32_t, const InterfaceRef&) override {}
};

TEST(EnumeratorBinding, ReviveThroughTheHolderRepointsTheFacetAtItsOwner) {
  FakeRegistryScope registry;
  auto owner = ResultRef<HolderEnumerator>::Adopt(new HolderEnumerator());
  auto facet = ResultRef<Facet>::Adopt(new Facet(owner.get()));
  EXPECT_EQ(facet->ChunkValue(), Enumerator::kInterfaceId);
  EXPECT_EQ(facet->GetOwner().get(), static_cast<ChunkContainer*>(owner.get()));

  // Detach drops both the bound enumerator and the holder, leaving the binding with its weak link.
  // The test's own reference keeps the object alive meanwhile; without it the holder would be gone
  // and Revive would answer null.
  facet->Detach();
  EXPECT_EQ(facet->Owner(), nullptr);
  try {
    // The call has to raise before it returns. If it comes back normally, the next line records
    // the failure, since the catch block alone would let a missing error go unnoticed.
    facet->IsValid();
    ADD_FAILURE() << "a detached facet forwarded";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.Record().Code(), 0x10001u);
  }

  ResultRef<Processor::RefObject> revived = facet->Revive();
  // Revive answers the binding and not the owner. The expected pointer is converted by way of
  // ContextChunkLink, the face under which the binding is revived.
  EXPECT_EQ(revived.get(), static_cast<Processor::RefObject*>(static_cast<ContextChunkLink*>(facet.get())));
  // Revive starts from the ChunkContainer face and looks for the Enumerator on it. Both faces
  // belong to one object here, so the facet ends up at the owner it had before.
  EXPECT_EQ(facet->Owner(), static_cast<Enumerator*>(owner.get()));
  EXPECT_TRUE(facet->IsValid());
  EXPECT_EQ(facet->Value().ToLong(), 7);
}

TEST(EnumeratorBinding, ReviveWithoutAHolderLeavesTheBindingAsItWas) {
  FakeRegistryScope registry;
  auto owner = VectorEnumerator::Make({Variant(int32_t{1})});
  auto facet = ResultRef<Facet>::Adopt(new Facet(owner.get()));
  // A plain VectorEnumerator offers no chunk holder, so Revive has nothing to go through and
  // answers null. The facet was not detached, and the failed attempt must not clear its owner.
  EXPECT_FALSE(facet->Revive());
  EXPECT_EQ(facet->Owner(), static_cast<Enumerator*>(owner.get()));
  // Attach links a holder where none is; the bound enumerator stays.
  auto holder = ResultRef<HolderEnumerator>::Adopt(new HolderEnumerator());
  // The holder is itself an enumerator, and a different one from the owner. If Attach re-pointed
  // the binding as Revive does, Owner would change to it and the last check would fail.
  facet->Attach(holder.get());
  EXPECT_EQ(facet->GetOwner().get(), static_cast<ChunkContainer*>(holder.get()));
  EXPECT_EQ(facet->Owner(), static_cast<Enumerator*>(owner.get()));
}

TEST(EnumeratorBinding, TheObjectFormBindsTheObjectsEnumeratorPart) {
  FakeRegistryScope registry;
  auto owner = VectorEnumerator::Make({});
  Processor::RefObject* object = owner.get();
  // The argument is a bare RefObject pointer, so the constructor finds the Enumerator part by
  // dynamic_cast; the tag argument selects that overload.
  auto binding = ResultRef<EnumeratorBinding>::Adopt(
      new EnumeratorBinding(object, Enumerator::kInterfaceId, BindEnumeratorPart{}));
  EXPECT_EQ(binding->Bound(), static_cast<Enumerator*>(owner.get()));
  // The binding answers only the chunk link.
  Processor::RefObject* root = binding.get();
  EXPECT_FALSE(root->GetInterface(ContextChunkLink::kInterfaceId).Empty());
  // Here the binding differs from a facet, which answers this id with its forwarding part. The
  // bare binding does not reveal what it is bound to.
  EXPECT_TRUE(root->GetInterface(Enumerator::kInterfaceId).Empty());
}

// A receiver that is its own chunk holder.
class HolderReceiver final : public ObjectReceiver, public ChunkContainer {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == ChunkContainer::kInterfaceId) return MakeInterfaceRef<ChunkContainer>(this);
    return Processor::OwnCast<ObjectReceiver>(this, id);
  }
  void ReceiveObject(Processor::RefObject*) override { received++; }
  void Eof() override {}
  InterfaceRef GetChunk(uint32_t) override { return {}; }
  void AddChunk(uint32_t, const InterfaceRef&) override {}
  int received = 0;
};

TEST(EnumeratorBinding, AReceiverIsBoundTheSameWay) {
  auto receiver = ResultRef<HolderReceiver>::Adopt(new HolderReceiver());
  auto binding = ResultRef<ObjectReceiverBinding>::Adopt(new ObjectReceiverBinding(receiver.get()));
  EXPECT_EQ(binding->ChunkValue(), ObjectReceiver::kInterfaceId);
  EXPECT_EQ(binding->Bound(), static_cast<ObjectReceiver*>(receiver.get()));
  binding->Detach();
  EXPECT_EQ(binding->Bound(), nullptr);
  EXPECT_TRUE(binding->Revive());
  // BoundOrThrow turns a binding still without an object into an error instead of a call through
  // null. The count of 1 on the receiver shows that the revived pointer leads back to the same
  // object.
  binding->BoundOrThrow()->ReceiveObject(nullptr);
  EXPECT_EQ(receiver->received, 1);
}

TEST(EnumeratorBase, AnswersInTheCommonBaseOrder) {
  FakeRegistryScope registry;
  registry->entries.push_back({kRegistryAnswers, Enumerator::kInterfaceId, Tagged(2)});
  registry->entries.push_back({Processor::kInterfaceLookupId, Enumerator::kInterfaceId, Tagged(4)});
  auto enumerator = VectorEnumerator::Make({});
  Processor::RefObject* root = enumerator.get();

  // A new plain adaptor per request.
  InterfaceRef plain1 = root->GetInterface(Processor::kPlainInterfaceId);
  InterfaceRef plain2 = root->GetInterface(Processor::kPlainInterfaceId);
  ASSERT_FALSE(plain1.Empty());
  // Both references are held at once, so different addresses prove two objects. Had the first been
  // released before the second request, the allocator could have reused its address. The
  // dispatcher check below works the same way.
  EXPECT_NE(plain1.Object(), plain2.Object());
  EXPECT_EQ(plain1.Id(), Processor::kPlainInterfaceId);

  // Two dispatcher requests give two dispatchers.
  InterfaceRef d1 = root->GetInterface(Processor::kMemberDispatcherId);
  InterfaceRef d2 = root->GetInterface(Processor::kMemberDispatcherId);
  ASSERT_FALSE(d1.Empty());
  EXPECT_NE(d1.Object(), d2.Object());

  struct Case {
    const char* name;
    uint32_t id;
    int tag;  // -1: the enumerator itself
  };
  const Case cases[] = {
      {"a registry sub-interface", kRegistryAnswers, 2},
      {"the lookup through the registry", Processor::kInterfaceLookupId, 4},
      {"the own id", Enumerator::kInterfaceId, -1},
      {"the object-bound view is refused", Processor::kSurrogateId, 0},
      {"an unknown id", 0x70000003, 0},
  };
  for (const Case& c : cases) {
    InterfaceRef answer = root->GetInterface(c.id);
    if (c.tag == -1) {
      EXPECT_EQ(answer.Object(), static_cast<void*>(static_cast<Enumerator*>(enumerator.get())))
          << c.name;
    } else {
      EXPECT_EQ(answer.Empty(), c.tag == 0) << c.name;
      // A tag is read only where one is expected, because an empty answer has no object to read it
      // from.
      if (c.tag > 0) {
        EXPECT_EQ(TagOf(answer), c.tag) << c.name;
      }
    }
  }
}

TEST(EnumeratorBase, TheBaseInterfaceFaceNamesTheElementType) {
  FakeRegistryScope registry;
  class Typed final : public VectorEnumerator, public BaseInterface {
   public:
    Typed() : VectorEnumerator({}) {}
    // The object passes itself for both arguments, and BaseInterfaceAnswer decides each request.
    // It must still serve ids other than BaseInterface, which the plain interface check at the end
    // confirms.
    InterfaceRef GetInterface(uint32_t id) override { return BaseInterfaceAnswer(this, this, id); }
    Processor::MetaClass* GetMetaClass() const override { return VectorEnumerator::GetMetaClass(); }
    Processor::ValueDescriptor GetType() override { return {Processor::TString, 0}; }
  };
  auto typed = ResultRef<Typed>::Adopt(new Typed());
  Processor::RefObject* root = static_cast<Enumerator*>(typed.get());
  ResultRef<BaseInterface> face =
      Processor::InterfaceCast<BaseInterface>(root->GetInterface(BaseInterface::kInterfaceId));
  ASSERT_TRUE(face);
  EXPECT_EQ(face->GetType().type, static_cast<uint32_t>(Processor::TString));
  EXPECT_FALSE(root->GetInterface(Processor::kPlainInterfaceId).Empty());
}

// A marshaller, which is no Enumerator.
class TestMarshaller final : public Processor::InterfaceImpl<EnumeratorMarshaller> {
 public:
  void Marshal(const Processor::BinaryRef&, const InterfaceRef&) override {}
  void Restart() override {}
  void Finish() override {}
  InterfaceRef QueryRaw(const InterfaceRef&) override { return {}; }
  InterfaceRef SortRaw(const InterfaceRef&) override { return {}; }
  InterfaceRef SliceRaw(uint32_t, OptionalULong, OptionalULong) override { return {}; }
};

TEST(EnumeratorInterfaces, AMarshallerAskedForTheEnumeratorGoesToTheRegistry) {
  FakeRegistryScope registry;
  // The entry is kept under the marshaller's id, not the enumerator's, because the registry is
  // searched with the interface of the object that asks. Tag 5 can come from this entry only.
  registry->entries.push_back(
      {Enumerator::kInterfaceId, EnumeratorMarshaller::kInterfaceId, Tagged(5)});
  auto marshaller = ResultRef<TestMarshaller>::Adopt(new TestMarshaller());
  Processor::RefObject* root = marshaller.get();
  EXPECT_EQ(TagOf(root->GetInterface(Enumerator::kInterfaceId)), 5);
  EXPECT_EQ(registry->lastObject, root);
  EXPECT_TRUE(root->GetInterface(Processor::kSurrogateId).Empty());
  EXPECT_EQ(root->GetInterface(EnumeratorMarshaller::kInterfaceId).Object(),
            static_cast<void*>(static_cast<EnumeratorMarshaller*>(marshaller.get())));
}

TEST(EnumeratorInterfaces, AFacetCastsToItsEnumeratorPart) {
  class Slicer final : public EmptyEnumeratorOf<EnumeratorSlicer> {
   public:
    ResultRef<Enumerator> Slice(uint32_t, OptionalULong, OptionalULong) override { return {}; }
  };
  FakeRegistryScope registry;
  auto slicer = ResultRef<Slicer>::Adopt(new Slicer());
  Processor::RefObject* root = slicer.get();
  InterfaceRef part = root->GetInterface(Enumerator::kInterfaceId);
  EXPECT_EQ(part.Object(), static_cast<void*>(static_cast<Enumerator*>(slicer.get())));
  EXPECT_EQ(part.Id(), Enumerator::kInterfaceId);
  // Unlike the marshaller above, a slicer is an Enumerator itself, so it must find that part
  // without a single registry query.
  EXPECT_EQ(registry->queries, 0);
  // The metaclass visits the Enumerator base.
  ResultRef<Enumerator> viaCast =
      Processor::QueryInterface<Enumerator>(MakeInterfaceRef<EnumeratorSlicer>(slicer.get()));
  EXPECT_EQ(viaCast.get(), static_cast<Enumerator*>(slicer.get()));
}

using RemoteStandIn = Processor::testing::BoundStandIn;

class ProxySorter final : public EmptyEnumeratorOf<EnumeratorSorter> {
 public:
  ResultRef<Enumerator> Sort(const InterfaceRef&) override { return {}; }
};
// The wrapper lambda captures nothing and reaches the proxy through this uncounted pointer. The
// test's local reference keeps the proxy alive while the hook is installed.
ProxySorter* g_proxy = nullptr;

TEST(EnumeratorInterfaces, CastReferenceWrapsAnObjectHeldElsewhereInItsClientProxy) {
  auto proxy = ResultRef<ProxySorter>::Adopt(new ProxySorter());
  g_proxy = proxy.get();
  Processor::SetBoundReferenceWrapper([](uint32_t id, const InterfaceRef&) -> InterfaceRef {
    if (id != EnumeratorSorter::kInterfaceId) return {};
    return MakeInterfaceRef<EnumeratorSorter>(g_proxy);
  });
  auto remote = ResultRef<RemoteStandIn>::Adopt(new RemoteStandIn());
  // The remote object is no EnumeratorSorter, so the cast can succeed only by way of the wrapper,
  // and the result is the proxy itself.
  EXPECT_EQ(CastReference<EnumeratorSorter>(remote.get()).get(),
            static_cast<EnumeratorSorter*>(proxy.get()));
  EXPECT_FALSE(CastReference<EnumeratorSorter>(static_cast<Processor::RefObject*>(nullptr)));
  // Through a collector link to the object.
  Processor::MemberRefPtr<RemoteStandIn> link(nullptr, remote.get());
  EXPECT_EQ(CastReference<EnumeratorSorter>(link).get(),
            static_cast<EnumeratorSorter*>(proxy.get()));
  // The wrapper goes first and the pointer after it; in the other order an installed wrapper could
  // build a reference from null.
  Processor::SetBoundReferenceWrapper(nullptr);
  g_proxy = nullptr;
}

ResultRef<Processor::InterfaceDescription> g_remoteDescription;

TEST(EnumeratorBase, TheClassDescriptionJoinsTheRegistrysAndTheSystems) {
  FakeRegistryScope registry;
  auto enumerator = VectorEnumerator::Make({});
  auto own = Processor::MakeRecordDescription(Enumerator::kInterfaceId, kEnumeratorRecord);
  // The system's description uses the slicer's record under the enumerator's id. The two sources
  // thus differ in their members: Slice, looked up below, can come only from this one.
  g_remoteDescription = Processor::MakeRecordDescription(Enumerator::kInterfaceId,
                                                         kEnumeratorSlicerRecord);
  Processor::SetRemoteInfoSource([](uint32_t id) -> ResultRef<Processor::InterfaceDescription> {
    return id == Enumerator::kInterfaceId ? g_remoteDescription
                                          : ResultRef<Processor::InterfaceDescription>();
  });

  // The system's alone, then joined behind the registry's.
  InterfaceRef remoteOnly = EnumeratorClassDescription(enumerator.get());
  // With no registry entry there is nothing to join, and the system's description comes back as
  // the same object, not a copy.
  EXPECT_EQ(remoteOnly.Object(), static_cast<void*>(g_remoteDescription.get()));
  registry->entries.push_back({Processor::kInterfaceDescriptionId, Enumerator::kInterfaceId,
                               MakeInterfaceRef<Processor::InterfaceDescription>(own.get())});
  ResultRef<Processor::InterfaceDescription> joined =
      Processor::InterfaceCast<Processor::InterfaceDescription>(
          EnumeratorClassDescription(enumerator.get()));
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->GetName(), "Kestrum.Enumerator");
  EXPECT_TRUE(joined->QueryMemberByName("Reset", false));  // the registry's
  EXPECT_TRUE(joined->QueryMemberByName("Slice", false));  // the system's

  Processor::SetRemoteInfoSource(nullptr);
  g_remoteDescription.Reset();
  registry->entries.clear();
  // With the system's source removed and the registry emptied, neither side has a description, and
  // the answer is empty instead of an error.
  EXPECT_TRUE(EnumeratorClassDescription(enumerator.get()).Empty());
}

}  // namespace
}  // namespace Kestrum::testing
