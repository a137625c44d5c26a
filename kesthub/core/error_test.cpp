/*
 * Checks that exceptions thrown by the error classes and the raiser functions can be caught
 * through their base classes and still carry their record. Most tests throw, catch by const
 * reference and read code, line tags, text or token back from the record. The record is reference
 * counted, so its count shows who shares it. The message table is global state, which the test
 * that fills a slot clears again.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/message_table.h"
#include "core/variant_error.h"

namespace {

// Copies by length into a standard string, so the text compares directly with a u"" literal and
// needs no terminator.
std::u16string Text(const ErrorRecord* r) {
  Processor::String s = r->Text();
  return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

TEST(Error, EveryClassIsCaughtByCommonErrorWithItsRecord) {
  struct Case {
    const char* name;
    void (*raise)();
    uint32_t code;
  };
  const Case cases[] = {
      {"Common::Error", [] { throw Common::Error(1, 2, 0x470001, u"Enumerator is invalid."); },
       0x470001},
      {"Processor::Error", [] { throw Processor::Error(1, 2, 0x10001, "x"); }, 0x10001},
      {"PluginError", [] { throw PluginError(MakeTokenError(1, 2, 0x1b0003, u"p", "name")); },
       0x1b0003},
      {"Kestrum::RoverError", [] { throw Kestrum::RoverError(1, 2, 0xe0037, u"r"); }, 0xe0037},
      {"Processor::VariantError", [] { throw Processor::VariantError(1, 2, 0xf0001); }, 0xf0001},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      // Reached only when raise() returns. It records the failure without leaving the loop, so the
      // remaining classes are still checked.
      ADD_FAILURE() << c.name << " did not throw";
    } catch (const Common::Error& e) {
      // ASSERT rather than EXPECT, because the next lines dereference the record.
      ASSERT_TRUE(e.Record()) << c.name;
      EXPECT_EQ(e.Code(), c.code) << c.name;
      EXPECT_EQ(e.get()->count, 1u) << c.name;
    }
  }
}

TEST(Error, CopyingSharesTheRecord) {
  try {
    throw PluginError(MakeTokenError(1, 2, 0x1b0004, u"Unable to connect.", "plug"));
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.get()->count, 1u);
    // Copying by value adds a reference instead of a second record, so the count seen through the
    // original goes from 1 to 2.
    Common::Error copy = e;
    EXPECT_EQ(copy.get(), e.get());
    EXPECT_EQ(e.get()->count, 2u);
    EXPECT_STREQ(copy.get()->NarrowField("token"), "plug");
  }
}

TEST(Error, PluginErrorIsAProcessorError) {
  EXPECT_THROW(throw PluginError(1, 2, 0x1b0005), Processor::Error);
  EXPECT_THROW(throw Kestrum::RoverError(1, 2, 0xe0033), Processor::Error);
}

TEST(Error, NullReference) {
  try {
    ThrowNullReference();
  } catch (const Processor::Error& e) {
    EXPECT_EQ(e.Code(), 0x10001u);
    // Kinds are compared by address: a record points at one shared kind object.
    EXPECT_EQ(e.get()->kind, &kNarrowTextErrorKind);
    EXPECT_EQ(e.get()->lineTagA, 0x7fd2d90au);
    EXPECT_EQ(e.get()->lineTagB, 0xa05c4c82u);
    EXPECT_EQ(Text(e.get()), u"Attempt to use null reference.");
    return;
  }
  FAIL();
}

TEST(Error, RequireReference) {
  int value = 0;
  int* out = nullptr;
  RequireReference(out, &value);
  EXPECT_EQ(out, &value);
  // The throw must come from the null argument, since the call above has shown that a valid
  // pointer is accepted.
  EXPECT_THROW(RequireReference(out, static_cast<int*>(nullptr)), Processor::Error);
}

TEST(Error, SharedRaiserHasNoToken) {
  try {
    ThrowError(0x120018, u"Corrupted packet has been received.");
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x120018u);
    // A field the record does not have reads as null, not as an empty string.
    EXPECT_EQ(e.get()->NarrowField("token"), nullptr);
    EXPECT_EQ(e.get()->lineTagA, 0xbc31b601u);
    EXPECT_EQ(e.get()->lineTagB, 0x32f3bb16u);
    EXPECT_EQ(Text(e.get()), u"Corrupted packet has been received.");
    return;
  }
  FAIL();
}

TEST(Error, MessageTableTexts) {
  SetMessageText(424, u"Enumerator is invalid.");
  try {
    ThrowErrorMessage(0x470001, 424);
  } catch (const Common::Error& e) {
    EXPECT_EQ(Text(e.get()), u"Enumerator is invalid.");
  }
  EXPECT_EQ(std::u16string(MessageText(983)), u"") << "an empty slot";
  // The table size is the first index past the end, so this tests the boundary itself, and 100000
  // an index far beyond.
  EXPECT_EQ(std::u16string(MessageText(kMessageTableSize)), u"") << "out of range";
  EXPECT_STREQ(MessageNarrowText(100000), "");
  // Empties the slot so that tests run later in the same process do not see this text.
  SetMessageText(424, nullptr);
}

TEST(Error, StorageHandleRaiserNamesTheModule) {
  try {
    ThrowStorageHandleNotRegistered();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), 0x120024u);
    EXPECT_EQ(e.get()->lineTagA, 0x6ff6aa5cu);
    EXPECT_EQ(e.get()->lineTagB, 0xbd830256u);
    EXPECT_STREQ(e.get()->NarrowField("token"), "[core_test]");
    return;
  }
  FAIL();
}

}  // namespace
