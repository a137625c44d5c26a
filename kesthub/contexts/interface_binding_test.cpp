#include "contexts/interface_binding.h"

#include <gtest/gtest.h>

#include "interfaces/interface_cast.h"
#include "contexts/chunk_context.h"

namespace Processor {
namespace {

// An object with a chunk holder of its own: a context whose chunks it
// keeps, as a composite object keeps its facets.
class HolderObject final : public ChunkContextImpl {};

// A binding that binds its holder again when revived, as derived bindings
// do with their interface.
class RebindingBinding final : public InterfaceBinding {
 public:
  using InterfaceBinding::InterfaceBinding;
  ~RebindingBinding() override { ++deleted; }
  static inline int deleted = 0;

 protected:
  void Rebind(ChunkContainer* owner) override {
    Repoint(MakeInterfaceRef<ChunkContainer>(owner));
  }
};

class PlainBinding final : public InterfaceBinding {
 public:
  using InterfaceBinding::InterfaceBinding;
};

constexpr uint32_t kValue = 0x6000b1d0;

TEST(InterfaceBinding, KeepsItsBoundObjectAndKnowsItsHolder) {
  auto holder = ResultRef<HolderObject>::Adopt(new HolderObject());
  const InterfaceRef view = MakeInterfaceRef<ChunkContainer>(holder.get());
  auto binding = ResultRef<PlainBinding>::Adopt(new PlainBinding(view, kValue));
  EXPECT_EQ(binding->ChunkId(), kValue);
  EXPECT_EQ(binding->StrongOwner().get(), holder.get());
  EXPECT_EQ(binding->Bound().Object(), view.Object());
  // Only the chunk link answers.
  EXPECT_FALSE(binding->GetInterface(kValue));
  EXPECT_EQ(binding->GetInterface(ContextChunkLink::kInterfaceId).Id(),
            ContextChunkLink::kInterfaceId);
}

TEST(InterfaceBinding, AnObjectWithoutHolderGivesNoOwnerAndTheBindingGoesAtItsLastRelease) {
  RebindingBinding::deleted = 0;
  // A chunk link itself answers no 0xadab0610.
  auto other = ResultRef<PlainBinding>::Adopt(new PlainBinding(InterfaceRef(), 1));
  const InterfaceRef view = MakeInterfaceRef<ContextChunkLink>(other.get());
  auto* binding = new RebindingBinding(view, kValue);
  EXPECT_FALSE(binding->StrongOwner());
  const uint32_t before = other->RefCount();
  binding->Release();
  EXPECT_EQ(RebindingBinding::deleted, 1);
  EXPECT_EQ(other->RefCount(), before - 1);
}

// Parked in its holder, the binding keeps nothing of the bound object;
// revived, it binds again what Rebind gives.
TEST(InterfaceBinding, ParkedItLetsTheBoundObjectGoAndRevivedItRebinds) {
  struct Case {
    const char* name;
    bool rebinds;
  };
  for (const Case c : {Case{"plain: nothing bound after revival", false},
                       Case{"derived: the holder bound again", true}}) {
    SCOPED_TRACE(c.name);
    auto holder = ResultRef<HolderObject>::Adopt(new HolderObject());
    const InterfaceRef view = MakeInterfaceRef<ChunkContainer>(holder.get());
    InterfaceBinding* binding = c.rebinds
                                    ? static_cast<InterfaceBinding*>(new RebindingBinding(view, kValue))
                                    : new PlainBinding(view, kValue);
    holder->AddChunk(kValue, MakeInterfaceRef<ContextChunkLink>(binding));
    binding->Release();  // the last client reference: parked
    EXPECT_FALSE(binding->Live());
    EXPECT_TRUE(binding->Bound().Empty());
    InterfaceRef again = holder->GetChunk(kValue);
    ASSERT_FALSE(again.Empty());
    EXPECT_TRUE(binding->Live());
    EXPECT_EQ(binding->Bound().Empty(), !c.rebinds);
    again.Reset();
    holder->Clear();
  }
}

}  // namespace
}  // namespace Processor
