/*
 * Checks when GetOrCreateSubinterface runs its creator and when it gives back a kept object. A
 * table drives two identical calls per case against an object with or without a chunk container,
 * while the creator records its run count and the parent view it saw in two globals. Those globals
 * carry over between cases, so the loop resets them before each one.
 */
#include "interfaces/subinterface_cache.h"

#include <gtest/gtest.h>

#include <map>

#include "interfaces/registry_test_support.h"

namespace Processor::testing {
namespace {

constexpr uint32_t kSub = 0x60000001;

// A sub-interface object that a chunk container may keep.
class ChunkThing final : public TestOther, public ContextChunkLink {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    InterfaceRef answer = OwnCast<TestOther>(this, id);
    // Answering the chunk link is what lets the container keep this object; without it both
    // container cases would create twice.
    if (answer.Empty()) answer = OwnCast<ContextChunkLink>(this, id);
    return answer;
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<TestOther>(); }
  int OtherValue() override { return 11; }
};

// An object with a chunk container of its own (the fake of the
// context-chunk machinery) that implements TestBase.
class ContainerThing final : public TestBase, public ChunkContainer {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    InterfaceRef answer = OwnCast<TestBase>(this, id);
    if (answer.Empty()) answer = OwnCast<ChunkContainer>(this, id);
    return answer;
  }
  int BaseValue() override { return 1; }
  InterfaceRef GetChunk(uint32_t id) override {
    auto found = chunks_.find(id);
    return found == chunks_.end() ? InterfaceRef() : found->second;
  }
  // The stored InterfaceRef keeps the chunk alive after the caller drops its own, until the
  // container goes.
  void AddChunk(uint32_t id, const InterfaceRef& chunk) override { chunks_[id] = chunk; }
  ~ContainerThing() override { chunks_.clear(); }

 private:
  std::map<uint32_t, InterfaceRef> chunks_;
};

int g_created = 0;
// Holds 0xffffffff until the creator runs, so a case that still reads that value afterwards proves
// the creator was not called.
uint32_t g_parentViewId = 0xffffffff;

InterfaceRef MakeChunkThing(const InterfaceRef& parent) {
  ++g_created;
  g_parentViewId = parent.Id();
  auto made = ResultRef<TestOther>::Adopt(new ChunkThing());
  return InterfaceRef::Adopt(made.Detach(), MetaClassOf<TestOther>());
}

TEST(SubinterfaceCache, CasesTable) {
  struct Case {
    const char* name;
    bool container;
    uint32_t parent;
    int createdAfterTwoCalls;
    bool sameObject;
    bool empty;
    uint32_t parentViewId;
  };
  // In the second case the first call finds no chunk under kSub, creates one and stores it, and
  // the second call finds it: one creation, same object. In the third, the parent view is empty,
  // so both calls return before the creator and the count stays 0.
  const Case cases[] = {
      {"no container: new each call", false, TestBase::kInterfaceId, 2, false, false,
       TestBase::kInterfaceId},
      {"container: kept after the first", true, TestBase::kInterfaceId, 1, true, false,
       TestBase::kInterfaceId},
      {"unsupported parent view: creator not called", false, 0x6000ffff, 0, false, true,
       0xffffffff},
      {"root parent with container: the RefObject view", true, kRootInterfaceId, 1, true, false,
       kRootInterfaceId},
  };
  for (const Case& c : cases) {
    g_created = 0;
    g_parentViewId = 0xffffffff;
    ResultRef<RefObject> object;
    if (c.container) {
      object = ResultRef<RefObject>::Adopt(new ContainerThing());
    } else {
      object = ResultRef<RefObject>::Adopt(new TestThing());
    }
    InterfaceRef first = GetOrCreateSubinterface(kSub, c.parent, object.get(), &MakeChunkThing);
    InterfaceRef second = GetOrCreateSubinterface(kSub, c.parent, object.get(), &MakeChunkThing);
    EXPECT_EQ(g_created, c.createdAfterTwoCalls) << c.name;
    EXPECT_EQ(first.Empty(), c.empty) << c.name;
    if (!c.empty) {
      // Both references are still held here, so a second object cannot reuse the first one's
      // address and pass for it.
      EXPECT_EQ(first.Object() == second.Object(), c.sameObject) << c.name;
    }
    EXPECT_EQ(g_parentViewId, c.parentViewId) << c.name;
  }
}

}  // namespace
}  // namespace Processor::testing
