/*
 * Tests how a LinkedMemberRef counts its target and how its key roots the owning object for the
 * collector. Node gives the tests two kinds of edge, `next` and `linked`, and reports its deletion
 * through an int on the test's stack. The first test follows reference counts; the other two build
 * two-node cycles, drop the outside references and check what GCCleanup deletes.
 */
#include "interfaces/linked_member_ref.h"

#include <gtest/gtest.h>

#include "core/member_ref.h"
#include "interfaces/interface_cast.h"

namespace Processor {
namespace {

class Linkable : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x11110010;
};

// Counts its deletions; holds a counted member and a linked one.
class Node final : public Linkable {
 public:
  explicit Node(int* deletions) : deletions_(deletions), next(this), linked(this, {}, 0) {}
  ~Node() override { ++*deletions_; }
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<Linkable>(this, id); }

  int* deletions_;
  MemberRefPtr<Node> next;
  LinkedMemberRef linked;
};

TEST(LinkedMemberRef, HoldsTheTargetsInterfaceAndLetsItGo) {
  int deletions = 0;
  auto owner = ResultRef<Node>::Adopt(new Node(&deletions));
  auto target = ResultRef<Node>::Adopt(new Node(&deletions));
  {
    // The temporary interface reference is gone after this statement, so the count of 2 is the
    // test's own reference plus the link's.
    LinkedMemberRef link(owner.get(), MakeInterfaceRef<Linkable>(target.get()), 7);
    EXPECT_EQ(target->RefCount(), 2u);
    InterfaceRef resolved = link.Resolve();
    EXPECT_EQ(resolved.Id(), Linkable::kInterfaceId);
    EXPECT_EQ(resolved.Object(), static_cast<void*>(static_cast<Linkable*>(target.get())));
    EXPECT_EQ(target->RefCount(), 3u);
    resolved.Reset();
    link.Reset();
    EXPECT_EQ(target->RefCount(), 1u);
    EXPECT_TRUE(link.Resolve().Empty());
    link.Assign(MakeInterfaceRef<Linkable>(target.get()));
    EXPECT_EQ(target->RefCount(), 2u);
  }
  EXPECT_EQ(target->RefCount(), 1u) << "the destructor released the target";
  EXPECT_EQ(deletions, 0);
}

TEST(LinkedMemberRef, ACycleThroughItIsReclaimedUnlessItsKeyRootsTheOwner) {
  struct Case {
    const char* name;
    uint32_t key;
    int deletedAfterCleanup;
  };
  const Case cases[] = {{"plain cycle", 0, 2}, {"cycle rooted by the key", 7, 0}};
  for (const Case& c : cases) {
    int deletions = 0;
    auto* a = new Node(&deletions);
    auto* b = new Node(&deletions);
    a->linked.Assign(MakeInterfaceRef<Linkable>(b));
    a->linked.SetKey(c.key);
    b->next.Assign(a);
    // After these two releases the nodes are held by the cycle and, with key 7, by the root.
    a->Release();
    b->Release();
    GCCleanup();
    EXPECT_EQ(deletions, c.deletedAfterCleanup) << c.name;
    // `a` may be used here because nothing was deleted; once the plain cycle is reclaimed it
    // dangles.
    if (deletions == 0) {
      a->linked.SetKey(0);
      GCCleanup();
      EXPECT_EQ(deletions, 2) << c.name << ": un-rooted";
    }
  }
}

TEST(LinkedMemberRef, ALinkBoundToNothingStillRootsItsOwner) {
  int deletions = 0;
  auto* a = new Node(&deletions);
  auto* b = new Node(&deletions);
  // The cycle runs through `next` both ways and `linked` stays unbound, so the key alone can root
  // it.
  a->next.Assign(b);
  b->next.Assign(a);
  EXPECT_EQ(a->linked.LinkHandle(), 0u) << "never rooted: no link yet";
  a->linked.SetKey(9);
  const GCHandle link = a->linked.LinkHandle();
  EXPECT_NE(link, 0u);
  a->linked.SetKey(0);
  a->linked.SetKey(9);
  EXPECT_EQ(a->linked.LinkHandle(), link) << "made once, then keyed again";
  a->Release();
  b->Release();
  GCCleanup();
  EXPECT_EQ(deletions, 0) << "rooted under its key";
  a->linked.SetKey(0);
  GCCleanup();
  EXPECT_EQ(deletions, 2);
}

}  // namespace
}  // namespace Processor
