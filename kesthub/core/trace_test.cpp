/*
 * Drives the trace through its public functions and compares what the registered listeners receive
 * with what was sent. The fixture's listeners append each callback to one vector, so a test can
 * check the arrival order across listeners as well as the content. The listener list, the
 * threshold and the error formatter belong to the process, not to a test, so whatever a test
 * changes has to be put back before the next one runs. Two tests register listeners of their own,
 * to change the list from inside a callback and from a second thread.
 */
#include "core/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/variant.h"

namespace {

using Processor::String;
using Processor::Variant;

// The trace delivers UTF-16; as UTF-8 the texts compare with plain literals, so U+00E9 is expected
// as its two-byte form.
std::string Narrow(const String& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// One callback as it arrived. The fields are copied as structs only: their names and text pointers
// still point at the caller's data, so they are good only while the test's own array and literals
// live. The record is held by reference and may be compared by address.
struct Delivery {
  std::string callback;
  int32_t level;
  uint32_t facility;
  uint32_t number;
  std::string text;
  std::vector<TraceField> fields;
  ErrorRecordRef record;
};

// Records what reaches it; removes its listeners and restores the threshold.
class TraceTest : public ::testing::Test {
 public:
  void TearDown() override {
    // The listeners' context is this fixture, so they have to be gone before it is destroyed. An
    // id already removed would merely answer false here.
    for (uint32_t id : ids_) RemoveTraceListener(id);
    SetTraceLevel(kDefaultTraceLevel);
  }

  // Registers a listener that always takes texts and takes fields or error records only on
  // request. A callback not asked for stays null from the empty initializer, which is what makes
  // the trace fall back to the composed text. The lambdas capture nothing, as they must convert to
  // plain function pointers; the fixture reaches them through the context.
  uint32_t Listen(bool withFields, bool withError) {
    TraceListener l{};
    l.context = this;
    l.text = [](void* c, int32_t level, uint32_t facility, uint32_t number, const String& text) {
      static_cast<TraceTest*>(c)->got_.push_back(
          {"text", level, facility, number, Narrow(text), {}, {}});
    };
    if (withFields) {
      l.fields = [](void* c, int32_t level, uint32_t facility, uint32_t number, const String& text,
                    const TraceField* fields, uint32_t count) {
        static_cast<TraceTest*>(c)->got_.push_back(
            {"fields", level, facility, number, Narrow(text),
             std::vector<TraceField>(fields, fields + count), {}});
      };
    }
    if (withError) {
      l.error = [](void* c, int32_t level, const ErrorRecordRef& record) {
        // This callback is given no facility or number, so zeros stand in; the tests look at the
        // record instead.
        static_cast<TraceTest*>(c)->got_.push_back({"error", level, 0, 0, "", {}, record});
      };
    }
    ids_.push_back(AddTraceListener(l));
    return ids_.back();
  }

  std::vector<uint32_t> ids_;
  std::vector<Delivery> got_;
};

TEST_F(TraceTest, DefaultThresholdDropsDebug) {
  Listen(false, false);
  EXPECT_EQ(GetTraceLevel(), 2);
  // Level 1 is below the default threshold of 2.
  TraceText(kTraceDebug, 1, 2, u"dropped");
  EXPECT_TRUE(got_.empty());
  TraceText(kTraceInformation, 1, 2, u"kept");
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].text, "kept");
  EXPECT_EQ(got_[0].facility, 1u);
  EXPECT_EQ(got_[0].number, 2u);
  // With the threshold at 6 even a critical error, level 5, is dropped, so the count stays at 1.
  SetTraceLevel(6);
  TraceText(kTraceCriticalError, 0, 0, u"below 6");
  EXPECT_EQ(got_.size(), 1u);
}

TEST_F(TraceTest, LevelNames) {
  // The index is the level; 0 and 7 lie just outside the named range on either side.
  const char* names[] = {"unknown", "debug", "information", "warning", "error",
                         "critical error", "blocked", "unknown"};
  for (int32_t level = 0; level <= 7; ++level) {
    EXPECT_STREQ(TraceLevelName(level), names[level]) << "level " << level;
  }
  EXPECT_STREQ(TraceLevelName(-1), "unknown");
}

TEST_F(TraceTest, ListenerWithoutFieldsCallbackGetsTheComposedText) {
  Listen(false, false);
  Listen(true, false);
  const TraceField fields[] = {
      {"count", {kTraceFieldLong, {.long32 = -7}}},
      {"name", {kTraceFieldNarrowText, {.narrowText = "caf\xe9"}}},
  };
  TraceFields(kTraceWarning, 0x12, 3, u"Lookup failed", fields, 2);
  ASSERT_EQ(got_.size(), 2u);
  EXPECT_EQ(got_[0].callback, "text");
  EXPECT_EQ(got_[0].text, "Lookup failed; count=\"-7\", name=\"caf\u00e9\"");
  EXPECT_EQ(got_[1].callback, "fields") << "delivery keeps the order of registration";
  EXPECT_EQ(got_[1].text, "Lookup failed");
  ASSERT_EQ(got_[1].fields.size(), 2u);
  EXPECT_EQ(got_[1].fields[0].value.long32, -7);
}

TEST_F(TraceTest, SecretsNeverReachTheTrace) {
  Listen(false, false);
  Listen(true, false);
  const TraceField fields[] = {
      {"user", {kTraceFieldWideText, {.wideText = u"ann"}}},
      {"password", {kTraceFieldWideText | kTraceFieldSecret, {.wideText = u"hunter2"}}},
  };
  TraceFields(kTraceError, 0, 0, u"Logon failed", fields, 2);
  ASSERT_EQ(got_.size(), 2u);
  EXPECT_EQ(got_[0].text, "Logon failed; user=\"ann\", password=\"***\"");
  ASSERT_EQ(got_[1].fields.size(), 2u);
  // An open value passes through with the caller's own pointer, while the secret beside it is
  // replaced by an empty value: type 13 with the mark still set, and a null pointer.
  EXPECT_EQ(got_[1].fields[0].value.wideText, fields[0].value.wideText);
  EXPECT_EQ(got_[1].fields[1].value.type, kTraceFieldEmpty | kTraceFieldSecret);
  EXPECT_EQ(got_[1].fields[1].value.wideText, nullptr);
  // Composing masks secrets by itself, also when it is called without any delivery.
  EXPECT_EQ(Narrow(ComposeTraceText(u"x", fields, 2)).find("hunter2"), std::string::npos);
}

TEST_F(TraceTest, FieldValueTexts) {
  // In base64 the first three bytes fill one group, "TWFu"; the fourth starts a second group that
  // needs two padding signs, "eQ==".
  const uint8_t bytes[] = {'M', 'a', 'n', 'y'};
  struct Case {
    const char* name;
    TraceValue value;
    std::string text;
  };
  // The date counts milliseconds from the start of 1970: 90500 is 1 minute 30.5 seconds, shown as
  // 12:01:30 without the fraction. The binary with a null pointer claims 4 bytes, and must give
  // the empty text without reading them.
  const Case cases[] = {
      {"long", {kTraceFieldLong, {.long32 = 42}}, "42"},
      {"negative long", {kTraceFieldLong, {.long32 = -7}}, "-7"},
      {"double", {kTraceFieldDouble, {.number = 2.5}}, "2.5"},
      {"date", {kTraceFieldDate, {.number = 90500.0}}, "Jan 1, 1970, 12:01:30 AM"},
      {"date 0 has no text", {kTraceFieldDate, {.number = 0.0}}, ""},
      {"long64", {kTraceFieldLong64, {.long64 = -5000000000}}, "-5000000000"},
      {"ulong64", {kTraceFieldULong64, {.ulong64 = 18446744073709551615ull}},
       "18446744073709551615"},
      {"wide", {kTraceFieldWideText, {.wideText = u"\u20ac"}}, "\u20ac"},
      {"wide null", {kTraceFieldWideText, {.wideText = nullptr}}, ""},
      {"narrow is widened byte by byte", {kTraceFieldNarrowText, {.narrowText = "caf\xe9"}},
       "caf\u00e9"},
      {"narrow null", {kTraceFieldNarrowText, {.narrowText = nullptr}}, ""},
      {"bool", {kTraceFieldBool, {.boolean = 1}}, "true"},
      {"binary", {kTraceFieldBinary, {.binary = {bytes, 4}}}, "TWFueQ=="},
      {"binary of 3", {kTraceFieldBinary, {.binary = {bytes, 3}}}, "TWFu"},
      {"binary without bytes", {kTraceFieldBinary, {.binary = {nullptr, 4}}}, ""},
      {"type 1 is empty", {1, {.long32 = 9}}, ""},
      {"type 9 is empty", {9, {.long32 = 9}}, ""},
      {"unknown type is empty", {77, {.long32 = 9}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Narrow(TraceFieldText(c.value)), c.text) << c.name;
}

TEST_F(TraceTest, FieldValuesAreVariants) {
  const uint8_t bytes[] = {1, 2};
  struct Case {
    const char* name;
    TraceValue value;
    uint32_t tag;
  };
  const Case cases[] = {
      {"long", {kTraceFieldLong, {.long32 = 1}}, Processor::TLong},
      {"date", {kTraceFieldDate, {.number = 1.0}}, Processor::TDate},
      {"double", {kTraceFieldDouble, {.number = 1.0}}, Processor::TDouble},
      {"wide", {kTraceFieldWideText, {.wideText = u"a"}}, Processor::TString},
      {"long64", {kTraceFieldLong64, {.long64 = 1}}, Processor::TLong64},
      {"ulong64", {kTraceFieldULong64, {.ulong64 = 1}}, Processor::TULong64},
      {"narrow", {kTraceFieldNarrowText, {.narrowText = "a"}}, Processor::TString},
      {"bool", {kTraceFieldBool, {.boolean = 2}}, Processor::TBool},
      {"binary", {kTraceFieldBinary, {.binary = {bytes, 2}}}, Processor::TBinary},
      {"secret mark ignored", {kTraceFieldLong | kTraceFieldSecret, {.long32 = 1}},
       Processor::TLong},
      {"empty marker", {kTraceFieldEmpty, {.long32 = 1}}, Processor::TEmpty},
  };
  for (const Case& c : cases) EXPECT_EQ(TraceFieldValue(c.value).Tag(), c.tag) << c.name;
  // Any nonzero byte counts as true, not just 1.
  EXPECT_TRUE(TraceFieldValue({kTraceFieldBool, {.boolean = 2}}).GetBool());
}

TEST_F(TraceTest, SecretDateAndNumberFieldsStayMasked) {
  Listen(false, false);
  // Values that are not texts take another way through formatting, so the mask is checked for them
  // too; neither the type nor the length may show.
  const TraceField fields[] = {
      {"expires", {kTraceFieldDate | kTraceFieldSecret, {.number = 90500.0}}},
      {"pin", {kTraceFieldLong | kTraceFieldSecret, {.long32 = 4711}}},
  };
  TraceFields(kTraceError, 0, 0, u"Key rejected", fields, 2);
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].text, "Key rejected; expires=\"***\", pin=\"***\"");
}

TEST_F(TraceTest, ErrorRecordWithoutErrorCallbackArrivesAsText) {
  Listen(false, false);
  Listen(false, true);
  // The code splits at bit 16: 0x120024 gives facility 0x12 and number 0x24.
  ErrorRecordRef record = MakeErrorWithText(1, 2, 0x120024, u"Storage handle is not registered.");
  TraceMessage(kTraceError, record);
  ASSERT_EQ(got_.size(), 2u);
  EXPECT_EQ(got_[0].callback, "text");
  EXPECT_EQ(got_[0].facility, 0x12u);
  EXPECT_EQ(got_[0].number, 0x24u);
  EXPECT_EQ(got_[0].text, "Storage handle is not registered.");
  EXPECT_EQ(got_[1].callback, "error");
  // The listener gets the very same record, not a copy.
  EXPECT_EQ(got_[1].record.get(), record.get());
  TraceMessage(kTraceError, ErrorRecordRef());
  // The third delivery is the text listener's, since it was registered before the error listener.
  EXPECT_EQ(got_[2].facility, 0u) << "no record: code 0";
}

TEST_F(TraceTest, FormattedText) {
  Listen(false, false);
  ErrorRecordRef record = MakeErrorWithText(1, 2, 0x120024, u"Storage handle is not registered.");
  // The cases share these arguments and pass only the first `count` of them, so a pattern may use
  // indexes below its count. The date is 2006-01-02 15:04:05.123 UTC in milliseconds, and 255
  // shows as "ff" in hex.
  const Variant args[] = {Variant(u"Run"), Variant(int32_t{255}), Variant(record),
                          Variant::FromDate(1136214245123.0),
                          Variant(std::string("Kestrum.Global"))};
  struct Case {
    const char* name;
    const char16_t* pattern;
    uint32_t count;
    std::string text;
  };
  const Case cases[] = {
      {"text", u"Too many parameters for method '{0}'.", 1,
       "Too many parameters for method 'Run'."},
      {"no arguments keeps the pattern", u"Kept '{0}'.", 0, "Kept '{0}'."},
      {"number in hex", u"Handle {1,number,hex} of {0}", 2, "Handle ff of Run"},
      {"error argument", u"Failed: {2}", 3, "Failed: Storage handle is not registered."},
      {"date", u"At {3,date,4}", 4, "At 2006-01-02T15:04:05.123Z"},
      {"identifier", u"{4}", 5, "Kestrum.Global"},
      {"index past the count stays", u"{0} {7}", 1, "Run {7}"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty list, so the first entry is its own delivery.
    got_.clear();
    TraceFormatted(kTraceWarning, 0, 0, c.pattern, args, c.count);
    ASSERT_EQ(got_.size(), 1u) << c.name;
    EXPECT_EQ(got_[0].text, c.text) << c.name;
  }
}

TEST_F(TraceTest, ListenersMayChangeTheListDuringDelivery) {
  static TraceTest* self;
  static uint32_t selfId;
  // The callback captures nothing and reaches the fixture and its own id through these statics,
  // which are set anew on each run of the test.
  self = this;
  TraceListener remover{};
  remover.text = [](void*, int32_t, uint32_t, uint32_t, const String&) {
    self->got_.push_back({"remover", 0, 0, 0, "", {}, {}});
    RemoveTraceListener(selfId);  // itself, from inside its own callback
    self->Listen(false, false);   // joins for later messages only
  };
  selfId = AddTraceListener(remover);
  TraceText(kTraceError, 0, 0, u"first");
  // Only the remover saw "first"; the listener it added during that delivery did not. "second"
  // then reaches the new listener alone.
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].callback, "remover");
  TraceText(kTraceError, 0, 0, u"second");
  ASSERT_EQ(got_.size(), 2u);
  EXPECT_EQ(got_[1].text, "second");
  EXPECT_FALSE(RemoveTraceListener(selfId)) << "already gone";
}

// After RemoveTraceListener returns, no delivery is inside the removed
// listener and none enters it.
TEST_F(TraceTest, RemovalWaitsForDeliveriesOnOtherThreads) {
  struct State {
    std::atomic<bool> removed{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
  };
  // Static, so that the callback can use it without a capture. Its members are atomic because the
  // callback runs on the tracer thread while this thread reads and resets them.
  static State state;
  std::atomic<bool> stop{false};
  std::thread tracer([&] {
    while (!stop.load()) TraceText(kTraceError, 0, 0, u"m");
  });
  for (int round = 0; round < 200; ++round) {
    // Cleared before the new listener is added, or its first calls would count as late ones.
    state.removed = false;
    TraceListener l{};
    l.text = [](void*, int32_t, uint32_t, uint32_t, const String&) {
      state.calls.fetch_add(1);
      // Giving up the processor between entry and the check widens the window in which a removal
      // that did not wait would be caught.
      std::this_thread::yield();
      if (state.removed.load()) state.lateCalls.fetch_add(1);
    };
    uint32_t id = AddTraceListener(l);
    // Waits for a call made after this point, so the removal meets a listener that deliveries are
    // already reaching.
    const int before = state.calls.load();
    while (state.calls.load() == before) std::this_thread::yield();
    ASSERT_TRUE(RemoveTraceListener(id));
    state.removed = true;
  }
  // The tracer loops until it sees this, so it must be set before the join. The late calls are
  // read after the join, when no more can come.
  stop = true;
  tracer.join();
  EXPECT_EQ(state.lateCalls.load(), 0);
}

TEST_F(TraceTest, ErrorTextFormatterIsUsedWhenInstalled) {
  Listen(false, false);
  SetErrorTextFormatter([](const ErrorRecord* r) {
    return String(r == nullptr ? u"none" : u"formatted");
  });
  TraceMessage(kTraceError, MakeError(1, 2, 3));
  // Taken out before the assertions: a failing ASSERT_EQ leaves the test at once, and TearDown
  // does not reset the formatter.
  SetErrorTextFormatter(nullptr);
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].text, "formatted");
}

}  // namespace
