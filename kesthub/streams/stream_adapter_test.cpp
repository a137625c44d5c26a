/*
 * Checks how the adapter answers interface requests with and without a target, and which error an
 * ended transfer raises. The test adapter's Read and Write do nothing but raise that error, and
 * the target behind it has one settable error record for each direction. The last test covers the
 * built-in registration of the error accessor interface.
 */
#include "streams/stream_adapter.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "interfaces/registry_test_support.h"

namespace Processor {
namespace {

// A target that reports an error for each direction when told to.
class ErrorTarget final : public Kestrum::StreamErrorAccessor {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<Kestrum::StreamErrorAccessor>(this, id);
  }
  // A null record becomes an empty Variant, so a field that was not set reads as no error.
  Variant LastInputError() override { return input_ ? Variant(input_) : Variant(); }
  Variant LastOutputError() override { return output_ ? Variant(output_) : Variant(); }
  ErrorRecordRef input_;
  ErrorRecordRef output_;
};

class TestAdapter final : public StreamAdapter {
 public:
  using StreamAdapter::StreamAdapter;
  // The arguments are ignored, so the tests may pass a null buffer. No return is needed because
  // ThrowTransferEnded does not come back.
  uint64_t Read(void*, uint64_t, uint64_t) override { ThrowTransferEnded(true); }
  uint64_t Write(const void*, uint64_t, uint64_t) override { ThrowTransferEnded(false); }
};

uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

TEST(StreamAdapterTest, FacesOnlyAsTheFlagsAllow) {
  struct Case {
    bool readable, writable;
  };
  // All four flag combinations run without a target, so each answer comes from the adapter itself.
  // The root id is answered even when both flags are off.
  for (const Case c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
    ResultRef<TestAdapter> adapter =
        ResultRef<TestAdapter>::Adopt(new TestAdapter(c.readable, c.writable, nullptr));
    EXPECT_EQ(!adapter->GetInterface(RawInputStream::kInterfaceId).Empty(), c.readable);
    EXPECT_EQ(!adapter->GetInterface(RawOutputStream::kInterfaceId).Empty(), c.writable);
    EXPECT_FALSE(adapter->GetInterface(kRootInterfaceId).Empty());
    EXPECT_TRUE(adapter->GetInterface(Kestrum::StreamErrorAccessor::kInterfaceId).Empty())
        << "no target: nothing else";
  }
}

TEST(StreamAdapterTest, OtherIdsAreTheTargetsAnswer) {
  ResultRef<ErrorTarget> target = ResultRef<ErrorTarget>::Adopt(new ErrorTarget);
  ResultRef<TestAdapter> adapter =
      ResultRef<TestAdapter>::Adopt(new TestAdapter(true, true, target.get()));
  EXPECT_FALSE(adapter->GetInterface(Kestrum::StreamErrorAccessor::kInterfaceId).Empty());
  EXPECT_EQ(adapter->GetTarget().get(), static_cast<RefObject*>(target.get()));
  // The target object still lives in this test. Only the link is cleared, and the id answered
  // above must now come back empty.
  adapter->SetTarget(nullptr);
  EXPECT_FALSE(adapter->GetTarget());
  EXPECT_TRUE(adapter->GetInterface(Kestrum::StreamErrorAccessor::kInterfaceId).Empty());
}

TEST(StreamAdapterTest, AnEndedTransferRaisesTheTargetsErrorOrEndOfFile) {
  ResultRef<ErrorTarget> target = ResultRef<ErrorTarget>::Adopt(new ErrorTarget);
  ResultRef<TestAdapter> adapter =
      ResultRef<TestAdapter>::Adopt(new TestAdapter(true, true, target.get()));
  // Neither record is set yet, so the accessor is found but reports nothing and the end-of-file
  // code is raised.
  EXPECT_EQ(CodeOf([&] { adapter->Read(nullptr, 1, 1); }), kErrorUnexpectedEnd);
  // Only the input record is set: the read now raises 0x5151, while the write still falls back to
  // end of file.
  target->input_ = MakeError(1, 2, 0x5151);
  EXPECT_EQ(CodeOf([&] { adapter->Read(nullptr, 1, 1); }), 0x5151u);
  EXPECT_EQ(CodeOf([&] { adapter->Write(nullptr, 1, 1); }), kErrorUnexpectedEnd)
      << "the input's error is not the output's";
  target->output_ = MakeError(1, 2, 0x5252);
  EXPECT_EQ(CodeOf([&] { adapter->Write(nullptr, 1, 1); }), 0x5252u);
}

TEST(StreamErrorAccessorTest, RegisteredLastWithItsTwoProperties) {
  std::span<const BuiltinRow> rows = StreamBuiltinRows();
  // Stops the test before rows[0] is read if the list is empty.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, Kestrum::StreamErrorAccessor::kInterfaceId);
  EXPECT_EQ(rows[0].describe()->GetName(), "Kestrum.StreamErrorAccessor");
  // Has to precede the registration, so that the description found below comes from the call that
  // follows.
  testing::FreshProcessRegistry fresh;
  ASSERT_TRUE(RegisterBuiltinInterfaces());
  ResultRef<GlobalInterfaceRegistry> registry = GetProcessInterfaceRegistry();
  ResultRef<InterfaceDescription> described =
      registry->GetDescriptionChain(Kestrum::StreamErrorAccessor::kInterfaceId);
  ASSERT_TRUE(described);
  EXPECT_EQ(described->GetName(), "Kestrum.StreamErrorAccessor");
}

}  // namespace
}  // namespace Processor
