/*
 * Compares the printed block byte for byte and checks the kinds of record and the raise path. Each
 * test prints through a factory of its own instead of Instance(), so a convertor made in one test
 * cannot show up in the next. Records are built directly or through CreateError and Raise, and
 * standard output is captured around the call.
 */
#include "core/rover_error_factory.h"

#include <gtest/gtest.h>

#include <string>

#include "core/trace.h"

namespace {

using Processor::String;

// Keeps the low byte of each unit; `silent` converts everything to nothing.
class LowByteConvertor : public NarrowTextConvertor {
 public:
  explicit LowByteConvertor(bool silent) : silent_(silent) {}
  // One byte for each UTF-16 unit; the 0 of a silent convertor makes Print skip ToNarrow.
  int32_t NarrowLength(const String& text) override { return silent_ ? 0 : text.length(); }
  int32_t ToNarrow(char* out, int32_t capacity, const String& text) override {
    int32_t n = 0;
    for (; n < capacity && n < text.length(); ++n) out[n] = static_cast<char>(text[n]);
    return n;
  }

 private:
  bool silent_;
};

std::string Rule(char c) { return std::string(70, c) + "\n"; }

// Puts the text on a line of its own between the rules, so a text that converts to nothing still
// leaves a blank line.
std::string Block(const char* level, const std::string& text) {
  return Rule('+') + " * PathRover:\n * Trace level: " + level + "\n" + text + "\n" + Rule('-');
}

class RoverErrorFactoryTest : public ::testing::Test {
 protected:
  // The maker is process-wide and outlives the test's factory; left installed, it would break the
  // tests that expect no convertor.
  void TearDown() override { SetRoverConvertorFactory(nullptr); }

  std::string Printed(PathRoverErrorFactory& factory, int32_t level, const ErrorRecordRef& r) {
    testing::internal::CaptureStdout();
    factory.Print(level, r);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(RoverErrorFactoryTest, PrintsTheErrorBlockAtEveryLevel) {
  // The lambda captures nothing, as it must to convert to the plain function pointer the setter
  // takes.
  SetRoverConvertorFactory(
      [](uint32_t type) -> std::unique_ptr<NarrowTextConvertor> {
        EXPECT_EQ(type, 0u);
        return std::make_unique<LowByteConvertor>(false);
      });
  PathRoverErrorFactory factory;
  ErrorRecordRef r = MakeErrorWithText(1, 2, 0xe0037, u"Unexpected constant.");
  // Indexed by level; 0 and 7 lie just outside the named levels 1 to 6, and both print as unknown.
  const char* names[] = {"unknown", "debug", "information", "warning", "error",
                         "critical error", "blocked", "unknown"};
  for (int32_t level = 0; level <= 7; ++level) {
    EXPECT_EQ(Printed(factory, level, r), Block(names[level], "Unexpected constant."))
        << "level " << level;
  }
}

TEST_F(RoverErrorFactoryTest, WithoutAConvertorSaysSo) {
  PathRoverErrorFactory factory;
  ErrorRecordRef r = MakeErrorWithText(1, 2, 0xe0037, u"x");
  EXPECT_EQ(Printed(factory, kTraceError, r), Block("error", "Missed text convertor"));
}

TEST_F(RoverErrorFactoryTest, TextThatConvertsToNothingLeavesOnlyTheHeader) {
  SetRoverConvertorFactory([](uint32_t) -> std::unique_ptr<NarrowTextConvertor> {
    return std::make_unique<LowByteConvertor>(true);
  });
  PathRoverErrorFactory factory;
  ErrorRecordRef r = MakeErrorWithText(1, 2, 0xe0037, u"lost");
  // A convertor exists here, so the "Missed text convertor" line must not appear.
  EXPECT_EQ(Printed(factory, kTraceWarning, r), Block("warning", ""));
}

TEST_F(RoverErrorFactoryTest, CreateErrorKinds) {
  PathRoverErrorFactory factory;
  ErrorRecordRef cause = MakeError(5, 6, 0x40002);
  // The low half of the tag, 1, becomes lineTagA and the high half, 2, becomes lineTagB.
  ErrorRecordRef plain = factory.CreateError(0x0000000200000001ull, 0xe0040, u"t", "", cause.get());
  EXPECT_EQ(plain->kind, &kWideTextErrorKind);
  EXPECT_EQ(plain->lineTagA, 1u);
  EXPECT_EQ(plain->lineTagB, 2u);
  EXPECT_EQ(plain->subError, cause.get());
  ErrorRecordRef token = factory.CreateError(7, 0xe0041, u"t", "near 'x'", nullptr);
  EXPECT_EQ(token->kind, &kNarrowTokenErrorKind);
  EXPECT_STREQ(token->NarrowField("token"), "near 'x'");
  EXPECT_FALSE(factory.CreateError(7, 0, u"t", nullptr, nullptr));
}

TEST_F(RoverErrorFactoryTest, RaisePrintsTracesAndThrows) {
  PathRoverErrorFactory factory;
  // Static so that the captureless listener can reach it, and set to 0 separately so that a
  // repeated run in the same process starts afresh.
  static int traced;
  traced = 0;
  TraceListener l{};
  l.text = [](void*, int32_t level, uint32_t facility, uint32_t number, const String&) {
    EXPECT_EQ(level, kTraceError);
    // The code 0xe0037 reaches the listener in two parts: 0xe above the low 16 bits, and 0x37
    // within them.
    EXPECT_EQ(facility, 0xeu);
    EXPECT_EQ(number, 0x37u);
    ++traced;
  };
  uint32_t id = AddTraceListener(l);
  testing::internal::CaptureStdout();
  try {
    factory.Raise(kTraceError, 9, 0xe0037, u"Bad value.", nullptr, nullptr);
    ADD_FAILURE() << "no throw";
  } catch (const Kestrum::RoverError& e) {
    EXPECT_EQ(e.Code(), 0xe0037u);
  }
  // The capture ends and the listener goes after the try block, so both are undone even when Raise
  // fails to throw.
  const std::string out = testing::internal::GetCapturedStdout();
  RemoveTraceListener(id);
  EXPECT_EQ(out, Block("error", "Missed text convertor"));
  EXPECT_EQ(traced, 1);
  // Stands outside any try block, so an exception here would fail the test.
  factory.Raise(kTraceError, 9, 0, u"none", nullptr, nullptr);  // code 0: nothing to raise
}

}  // namespace
