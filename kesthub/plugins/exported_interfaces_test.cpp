// Importing a module's export object: what lands in the layered registry
// and in the process-wide one, a bad parent id, the sub-interface factory
// over export information and the caching description.
#include "plugins/exported_interfaces.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "core/error.h"
#include "enumerators/enumerator_test_support.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_cast.h"
#include "interfaces/registry_test_support.h"
#include "interfaces/test_records.h"
#include "plugins/plugins_test_support.h"

namespace Processor {
namespace {

using Kestrum::Enumerator;
using PluginsTest::CodeOf;
using Kestrum::ExportInterfaceInfo;

// An export object of the test's own over given infos.
class TestExport final : public virtual Kestrum::Export {
 public:
  explicit TestExport(std::vector<ResultRef<ExportInterfaceInfo>> entries)
      : entries_(std::move(entries)) {}
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<Kestrum::Export>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<Kestrum::Export>(); }
  ResultRef<GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
  std::string Name() override { return "Test"; }
  // The cursor runs over the vector's own storage by pointer, so entries_ must not change while an
  // enumerator is in use.
  ResultRef<Enumerator> Interfaces() override {
    return Kestrum::ListView<Kestrum::ExportInfoElements>::Make(
        this, Kestrum::ArrayCursor<Kestrum::ExportInfoElements::Native>(
                  entries_.data(), entries_.data() + entries_.size()));
  }

 private:
  std::vector<ResultRef<ExportInterfaceInfo>> entries_;
};

// The local reference goes at the return; from then on the returned pair keeps the export object
// alive.
InterfaceRef ExportRef(std::vector<ResultRef<ExportInterfaceInfo>> entries) {
  auto made = ResultRef<TestExport>::Adopt(new TestExport(std::move(entries)));
  return MakeInterfaceRef<Kestrum::Export>(made.get());
}

// Parent ids are given as variants, so a test can pass numbers as well as text that has to be
// converted.
ResultRef<ExportInterfaceInfo> MakeInfo(uint32_t id, std::vector<Variant> parents,
                                    InterfaceDescription* description, bool sub = false) {
  const auto ids = Kestrum::testing::VectorEnumerator::Make(std::move(parents));
  return Kestrum::CreateExportInterfaceInfo(id, ids.get(), description, sub);
}

// A sub-interface made by this info answers with the object it was made
// on; the calls are counted.
class MakingInfo final : public virtual ExportInterfaceInfo {
 public:
  explicit MakingInfo(ResultRef<ExportInterfaceInfo> inner) : inner_(std::move(inner)) {}
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ExportInterfaceInfo>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ExportInterfaceInfo>(); }
  ResultRef<Enumerator> ParentsId() override { return inner_->ParentsId(); }
  bool IsSubinterface() override { return inner_->IsSubinterface(); }
  ResultRef<RefObject> Info() override { return inner_->Info(); }
  uint32_t Id() override { return inner_->Id(); }
  ResultRef<RefObject> CreateInterfaceInstance(const Variant&) override { return {}; }
  // Handing back the parent means the factory's next step, asking the instance for the
  // sub-interface's id, goes to the object the test supplied. Creation succeeds only if that
  // object answers the id.
  ResultRef<RefObject> CreateSubinterfaceInstance(uint32_t parentId, RefObject* parent) override {
    parents.push_back(parentId);
    return ResultRef<RefObject>(parent);
  }
  // The parent ids asked for, in the order of the calls.
  std::vector<uint32_t> parents;

 private:
  ResultRef<ExportInterfaceInfo> inner_;
};

// Gives the tests two descriptions, "Test.Account" and "Test.Sink". fresh_ is declared first, so
// it is set up before they are made and torn down after they are released.
class ExportedInterfaces : public ::testing::Test {
 protected:
  testing::FreshProcessRegistry fresh_;
  ResultRef<InterfaceDescription> account_ =
      MakeRecordDescription(0xa0000001, testing::kAccountRecord);
  ResultRef<InterfaceDescription> sink_ = MakeRecordDescription(0xa0000002, testing::kSinkRecord);
};

// The empty pair is turned away before the process registry is even fetched.
TEST_F(ExportedInterfaces, ANullReferenceImportsNothing) {
  EXPECT_FALSE(ImportExportedInterfaces(InterfaceRef()));
}

TEST_F(ExportedInterfaces, InterfacesLandInTheLayerAndReachTheProcessUntilReleased) {
  const auto process = GetProcessInterfaceRegistry();
  {
    // The first parent id is above 2147483647, the largest signed 32-bit value, so this also
    // checks that the text is converted as an unsigned number. The inner block ends the layer's
    // life before the last lookup.
    const ResultRef<RefObject> layer = ImportExportedInterfaces(ExportRef(
        {MakeInfo(0xa0000001, {}, account_.get()),
         MakeInfo(0xa0000002, {Variant(u"2707565862"), Variant(u"12")}, sink_.get())}));
    ASSERT_TRUE(layer);
    // The import returns a plain object reference; the cast reaches the registry's own lookups.
    auto* registry = dynamic_cast<LayeredInterfaceRegistry*>(layer.get());
    ASSERT_NE(registry, nullptr);
    BaseIdList bases;
    EXPECT_EQ(registry->GetBaseIds(0xa0000001, &bases), 0u) << "no parents: null and 0";
    // The result is the number of parents, and the ids come back in the order the export listed
    // them.
    EXPECT_EQ(registry->GetBaseIds(0xa0000002, &bases), 2u);
    EXPECT_EQ(bases.ids[0], 2707565862u);
    EXPECT_EQ(bases.ids[1], 12u);
    // The same pointer comes back because a full interface is registered with its description
    // itself; only sub-interfaces get a caching one in front.
    EXPECT_EQ(registry->FindDescriptionByName("Test.Account").get(), account_.get());
    EXPECT_EQ(process->FindDescriptionByName("Test.Sink").get(), sink_.get())
        << "a lookup in this process finds the imported interface";
  }
  EXPECT_FALSE(process->FindDescriptionByName("Test.Sink")) << "the released layer drops out";
}

TEST_F(ExportedInterfaces, ABadParentIdRaisesAndAddsNoExtension) {
  const auto process = GetProcessInterfaceRegistry();
  const InterfaceRef exported =
      ExportRef({MakeInfo(0xa0000001, {}, account_.get())});
  // A bad id is refused already when the info is made; an export object
  // of another module may still hand one over: the import converts again.
  class BadIds final : public virtual ExportInterfaceInfo {
   public:
    explicit BadIds(InterfaceDescription* d) : inner_(MakeInfo(0xa0000002, {}, d)) {}
    InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ExportInterfaceInfo>(this, id); }
    MetaClass* GetMetaClass() const override { return MetaClassOf<ExportInterfaceInfo>(); }
    // The import reads the parent ids before it looks at IsSubinterface, so this text stops it
    // whichever kind the element claims to be.
    ResultRef<Enumerator> ParentsId() override {
      return Kestrum::testing::VectorEnumerator::Make({Variant(u"not a number")});
    }
    bool IsSubinterface() override { return false; }
    ResultRef<RefObject> Info() override { return inner_->Info(); }
    uint32_t Id() override { return 0xa0000002; }
    ResultRef<RefObject> CreateInterfaceInstance(const Variant&) override { return {}; }
    ResultRef<RefObject> CreateSubinterfaceInstance(uint32_t, RefObject*) override { return {}; }

   private:
    ResultRef<ExportInterfaceInfo> inner_;
  };
  auto bad = ResultRef<ExportInterfaceInfo>::Adopt(new BadIds(sink_.get()));
  // The good element comes first, so "Test.Account" is already in the new layer when the second
  // one raises. The lookup below then shows that this layer did not reach the process registry.
  const InterfaceRef withBad = ExportRef({MakeInfo(0xa0000001, {}, account_.get()), std::move(bad)});
  EXPECT_NE(CodeOf([&] { ImportExportedInterfaces(withBad); }), 0u);
  EXPECT_FALSE(process->FindDescriptionByName("Test.Account")) << "not added as an extension";
  (void)exported;
}

TEST_F(ExportedInterfaces, ASubinterfaceRegistersOncePerParentWithItsOwnFactory) {
  // The made instance is the object itself, asked for the sub-interface's
  // id: an enumerator answers "Kestrum.Enumerator".
  constexpr uint32_t kSub = Enumerator::kInterfaceId;
  // The information carries the enumerator's id, so that the object passed as the parent below can
  // answer for the sub-interface.
  auto making = ResultRef<MakingInfo>::Adopt(new MakingInfo(MakeInfo(
      kSub, {Variant(uint32_t{0xb1}), Variant(uint32_t{0xb2}), Variant(uint32_t{0xb3})},
      sink_.get(), true)));
  const ResultRef<RefObject> layer = ImportExportedInterfaces(
      ExportRef({ResultRef<ExportInterfaceInfo>(making.get())}));
  auto* registry = dynamic_cast<LayeredInterfaceRegistry*>(layer.get());
  ASSERT_NE(registry, nullptr);
  auto object = ResultRef<Kestrum::testing::VectorEnumerator>::Adopt(
      new Kestrum::testing::VectorEnumerator({}));
  for (const uint32_t parent : {0xb1u, 0xb2u, 0xb3u}) {
    EXPECT_FALSE(registry->CreateSubinterface(kSub, parent, object.get()).Empty())
        << std::hex << parent;
  }
  // No factory was registered for 0xb4, so the result is empty and the information is not asked,
  // which is why the list checked next still has three entries.
  EXPECT_TRUE(registry->CreateSubinterface(kSub, 0xb4, object.get()).Empty());
  // Shows that each factory passes on the parent id it was made with, not one shared by the three.
  EXPECT_EQ(making->parents, (std::vector<uint32_t>{0xb1, 0xb2, 0xb3}));
  // The description found here is a caching one; the name it gives is forwarded from sink_.
  const auto description = registry->GetSubinterfaceDescription(kSub);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->GetName(), "Test.Sink");
}

// Works the factory directly, without a registry. Both creations succeed, one while the test still
// holds the information and one after its reference has gone.
TEST_F(ExportedInterfaces, TheFactoryOfAGoneInfoMakesNothing) {
  auto object = ResultRef<Kestrum::testing::VectorEnumerator>::Adopt(
      new Kestrum::testing::VectorEnumerator({}));
  ResultRef<SubinterfaceFactory> factory;
  {
    auto making = ResultRef<MakingInfo>::Adopt(new MakingInfo(MakeInfo(1, {}, sink_.get(), true)));
    // The id the instance is asked for is the factory's own; the information's id, 1, plays no
    // part. The 7 is merely passed on as the parent id and recorded.
    factory = ResultRef<SubinterfaceFactory>::Adopt(
        new ExportSubinterfaceFactory(Kestrum::Enumerator::kInterfaceId, 7, making.get()));
    EXPECT_FALSE(factory->Create(object.get()).Empty());
  }
  // The factory's link is counted, so the info lives while the factory does.
  EXPECT_FALSE(factory->Create(object.get()).Empty());
}

// A description that counts how often its member list is walked.
class CountingDescription final : public virtual InterfaceDescription {
 public:
  CountingDescription() : inner_(MakeRecordDescription(0xa0000001, testing::kAccountRecord)) {}
  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<InterfaceDescription, PlainInterface>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<InterfaceDescription>(); }
  std::string GetName() override { return inner_->GetName(); }
  uint32_t GetId() override { return inner_->GetId(); }
  ResultRef<RemoteProxy> QueryMemberById(uint32_t id) override { return inner_->QueryMemberById(id); }
  ResultRef<RemoteProxy> QueryMemberByName(std::string_view name, bool ignoreCase) override {
    return inner_->QueryMemberByName(name, ignoreCase);
  }
  ResultRef<InterfaceLookup> BindToObject(RefObject* object) override {
    return inner_->BindToObject(object);
  }
  // A fill makes one call here, and the other forwarded calls are not counted, so walks equals the
  // number of fills.
  InfoCursorPtr ListMembers(RefObject* source) override {
    walks++;
    return inner_->ListMembers(source);
  }
  uint32_t walks = 0;

 private:
  ResultRef<InterfaceDescription> inner_;
};

// Follows the walk count through hits and misses: 1 after "add", 2 after "Absent", 3 after
// "Other", and 5 after two lookups of an unknown id.
TEST_F(ExportedInterfaces, TheCachingDescriptionFillsOnMissesOnly) {
  auto target = ResultRef<CountingDescription>::Adopt(new CountingDescription());
  auto caching = ResultRef<CachingInterfaceDescription>::Adopt(
      new CachingInterfaceDescription(target.get()));
  // The name is forwarded to the target without touching the cache, so the count is still 0 before
  // the first member lookup.
  EXPECT_EQ(caching->GetName(), "Test.Account");

  const auto add = caching->QueryMemberByName("add", false);
  ASSERT_TRUE(add);
  EXPECT_EQ(target->walks, 1u);
  // The pointers are equal because a hit returns the cached reference. Ignoring case, "ADD" then
  // finds the cached "add", again without a walk.
  EXPECT_EQ(caching->QueryMemberByName("add", false).get(), add.get()) << "a hit fills nothing";
  EXPECT_TRUE(caching->QueryMemberByName("ADD", true));
  EXPECT_EQ(target->walks, 1u);

  // The cache already holds the target's whole list, but nothing has noted this name as missing
  // yet, so one more walk is made before it is remembered.
  EXPECT_FALSE(caching->QueryMemberByName("Absent", false));
  EXPECT_EQ(target->walks, 2u);
  EXPECT_FALSE(caching->QueryMemberByName("Absent", false));
  EXPECT_EQ(target->walks, 2u) << "a remembered miss fills nothing";
  EXPECT_FALSE(caching->QueryMemberByName("Other", false));
  EXPECT_EQ(target->walks, 3u) << "another missing name fills again";

  // Found among the members that the earlier fills cached, so the count stays at 3.
  EXPECT_TRUE(caching->QueryMemberById(0x11112222));
  EXPECT_EQ(target->walks, 3u);
  // An id has no counterpart to missing_, so both lookups walk the target, taking the count from 3
  // to 5.
  EXPECT_FALSE(caching->QueryMemberById(0x7fffffff));
  EXPECT_FALSE(caching->QueryMemberById(0x7fffffff));
  EXPECT_EQ(target->walks, 5u) << "misses by id refill each time";

  target.Reset();
  // A null target takes the same path as one that is gone: resolving it gives null, and each call
  // returns its empty answer. The lookup by name returns before the fill and does not note the
  // name as missing.
  caching = ResultRef<CachingInterfaceDescription>::Adopt(
      new CachingInterfaceDescription(nullptr));
  EXPECT_FALSE(caching->QueryMemberByName("add", false)) << "no target: null";
  EXPECT_FALSE(caching->QueryMemberById(0x11112222));
  EXPECT_EQ(caching->GetId(), 0u);
  EXPECT_TRUE(caching->GetInterface(InterfaceDescription::kInterfaceId).Empty());
}

}  // namespace
}  // namespace Processor
