#include "remoting/direct_dispatch.h"

#include <gtest/gtest.h>

#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "remoting/remoting_test_support.h"
#include "streams/exported_object_entry.h"

namespace Processor {
namespace {

// Answers every member with a reply whose code is its mark, so a call shows
// which object it reached.
class MarkingDispatcher final : public MemberDispatcher {
 public:
  explicit MarkingDispatcher(uint32_t mark) : mark_(mark) {}
  bool Dispatch(uint32_t, const void*, uint32_t, KestrumTaggedBlock** reply) noexcept override {
    *reply = static_cast<KestrumTaggedBlock*>(KestrumAlloc(sizeof(KestrumTaggedBlock)));
    if (*reply == nullptr) return false;
    **reply = {mark_, static_cast<uint32_t>(sizeof(KestrumTaggedBlock)), 0};
    return true;
  }
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<MemberDispatcher>(this, id); }

 private:
  uint32_t mark_;
};

// An entry of the bus's plain kind (not a table's exported entry).
class PlainEntry final : public ExtensibleObject {
 public:
  explicit PlainEntry(uint32_t mark)
      : dispatcher_(ResultRef<MarkingDispatcher>::Adopt(new MarkingDispatcher(mark))) {}
  InterfaceRef GetObject() override {
    return MakeInterfaceRef<MemberDispatcher>(dispatcher_.get());
  }
  bool AdjustCount(int32_t) override { return false; }

 private:
  ResultRef<MarkingDispatcher> dispatcher_;
};

// The mark of the object a call through `handle` reached; 0 when none.
uint32_t MarkThrough(uint32_t handle) {
  KestrumTaggedBlock* reply = nullptr;
  const uint32_t words[8] = {};
  if (!CallDirectDispatch(handle, 0x61000001, words, sizeof(words), &reply)) return 0;
  const uint32_t mark = reply->code;
  KestrumFree(reply);
  return mark;
}

class DirectDispatchSlots : public ::testing::Test {
 protected:
  ~DirectDispatchSlots() override {
    table->Clear();
    SetObjectTableRequestHandlerMaker(nullptr);
  }

  ResultRef<ExtensibleObject> Make(bool exported, uint32_t mark) {
    if (!exported) return ResultRef<ExtensibleObject>::Adopt(new PlainEntry(mark));
    auto object = ResultRef<MarkingDispatcher>::Adopt(new MarkingDispatcher(mark));
    return ResultRef<ExtensibleObject>::Adopt(
        new ExportedObjectEntry(*table, MakeInterfaceRef<MemberDispatcher>(object.get())));
  }

  ResultRef<ObjectTable> table = testing::FreshServedTable();
};

// A slot that an entry of one kind left is taken by an entry of the other:
// calls through the new handle reach the new entry's object, and the old
// handle stays stale.
TEST_F(DirectDispatchSlots, AReusedSlotServesItsNewEntryWhateverItsKind) {
  const bool orders[][2] = {{true, false}, {false, true}, {true, true}, {false, false}};
  for (const auto& order : orders) {
    ResultRef<ExtensibleObject> first = Make(order[0], 11);
    const uint32_t old = DirectDispatchHandleFor(first.get());
    ASSERT_NE(old, 0u);
    EXPECT_EQ(MarkThrough(old), 11u);
    first = {};
    EXPECT_FALSE(IsLiveDirectDispatchHandle(old));

    ResultRef<ExtensibleObject> second = Make(order[1], 22);
    const uint32_t handle = DirectDispatchHandleFor(second.get());
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(handle & 0xffff, old & 0xffff) << "the lowest free slot is the one just left";
    EXPECT_NE(handle, old);
    EXPECT_EQ(MarkThrough(handle), 22u) << order[0] << order[1];
    EXPECT_EQ(MarkThrough(old), 0u);
  }
}

}  // namespace
}  // namespace Processor
