/*
 * Checks how error records are built, linked and counted in memory. The builders are compared by
 * kind, size, text and fields, and code 0 must give no record from any builder tried here. Records
 * are held through counted references, and the tests read the count directly to see who holds
 * what. SetSubError gets the most attention: it changes a record in place when there is one
 * holder, copies it when there are more, and refuses a link that would close a loop. The last
 * tests cover long chains, threads and the shared out-of-memory record.
 */
#include "core/error_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "win32/error.h"

namespace {

using Processor::String;

std::u16string Text(const ErrorRecord* r) {
  String s = r->Text();
  return std::u16string(s.getBuffer(), static_cast<size_t>(s.length()));
}

// Code 0 means no error, so the result is an empty reference whatever text or token came with it.
TEST(ErrorRecord, CodeZeroGivesNoRecord) {
  EXPECT_FALSE(MakeError(1, 2, 0));
  EXPECT_FALSE(MakeErrorWithText(1, 2, 0, u"x"));
  EXPECT_FALSE(MakeNarrowTextError(1, 2, 0, "x"));
  EXPECT_FALSE(MakeTokenError(1, 2, 0, u"x", nullptr, "t"));
  EXPECT_FALSE(MakeModuleError(1, 2, 0, u"x", nullptr, ""));
}

TEST(ErrorRecord, BuildersLayOutTheirKinds) {
  struct Case {
    const char* name;
    ErrorRecordRef record;
    const ErrorRecordKind* kind;
    uint32_t size;
    std::u16string text;
    const char* names;
  };
  const Case cases[] = {
      {"plain", MakeError(0x11, 0x22, 0x40001), &kPlainErrorKind, 32, u"", ""},
      {"narrow text", MakeNarrowTextError(0x11, 0x22, 0x10001, "ab\xe9"), &kNarrowTextErrorKind,
       32 + 3 + 1, u"ab\u00e9", ""},
      {"narrow text, none", MakeNarrowTextError(0x11, 0x22, 0x10001, nullptr),
       &kNarrowTextErrorKind, 32, u"", ""},
      {"wide text", MakeErrorWithText(0x11, 0x22, 0x1006b, u"Invalid parameter value."),
       &kWideTextErrorKind, 32 + 2 * 24 + 2, u"Invalid parameter value.", ""},
      {"narrow token", MakeTokenError(0x11, 0x22, 0x1b000a, u"Plug-in family is not found.", "fam"),
       &kNarrowTokenErrorKind, 40 + 2 * 28 + 2 + 4, u"Plug-in family is not found.", "token"},
      {"narrow token, none", MakeTokenError(0x11, 0x22, 0x1b0005, u"Invalid object.", nullptr),
       &kNarrowTokenErrorKind, 40 + 2 * 15 + 2, u"Invalid object.", ""},
      {"wide token", MakeWideTokenError(0x11, 0x22, 1, u"Cannot load.", nullptr, u"/p\u20ac"),
       &kWideTokenErrorKind, 40 + 2 * 12 + 2 + 8, u"Cannot load.", "token"},
  };
  for (const Case& c : cases) {
    // Stops the test on an empty reference, which the lines below would dereference.
    ASSERT_TRUE(c.record) << c.name;
    const ErrorRecord* r = c.record.get();
    EXPECT_EQ(r->kind, c.kind) << c.name;
    EXPECT_EQ(r->count, 1u) << c.name;
    EXPECT_EQ(r->lineTagA, 0x11u) << c.name;
    EXPECT_EQ(r->lineTagB, 0x22u) << c.name;
    EXPECT_EQ(r->totalSize, c.size) << c.name;
    EXPECT_EQ(Text(r), c.text) << c.name;
    EXPECT_STREQ(r->FieldNames(), c.names) << c.name;
    EXPECT_EQ(r->subError, nullptr) << c.name;
  }
}

TEST(ErrorRecord, TokenFields) {
  ErrorRecordRef narrow = MakeTokenError(1, 2, 3, u"t", nullptr, "fam");
  EXPECT_STREQ(narrow->NarrowField("token"), "fam");
  // A longer name that starts with the field's name must not match.
  EXPECT_EQ(narrow->NarrowField("tokens"), nullptr);
  EXPECT_EQ(narrow->NarrowField("Token"), nullptr) << "names are case-sensitive";
  EXPECT_EQ(narrow->WideField("token"), nullptr);
  // A number lookup has no null to answer with, so a missing field or one of another type gives 0.
  EXPECT_EQ(narrow->NumberField("token"), 0u);

  ErrorRecordRef wide = MakeTokenErrorFromString(1, 2, 3, u"t", u"W\u20ac");
  EXPECT_EQ(std::u16string(wide->WideField("token")), u"W\u20ac");
  EXPECT_EQ(wide->NarrowField("token"), nullptr);

  // With a null token the record has no such field, which differs from an empty token.
  ErrorRecordRef none = MakeTokenError(1, 2, 3, u"t", nullptr, nullptr);
  EXPECT_EQ(none->NarrowField("token"), nullptr);
}

TEST(ErrorRecord, ModuleErrorNamesTheModuleFile) {
  ErrorRecordRef r = MakeModuleError(0x6ff6aa5c, 0xbd830256, 0x120024,
                                     u"Storage handle is not registered.", nullptr, "#7");
  ASSERT_TRUE(r);
  const std::string token = r->NarrowField("token");
  // Linked statically into the test program, the library's module is the program.
  EXPECT_EQ(token, "[core_test]#7");
}

TEST(ErrorRecord, SystemErrorCodesAndTexts) {
  struct Case {
    const char* name;
    uint32_t windowsCode;
    // A plain Windows code keeps its low 16 bits and gains 0x80070000: 5 becomes 0x80070005, and
    // 0x12345 becomes 0x80072345. Zero, and values with the top bit set, stay as they are.
    uint32_t hresult;
    std::u16string text;
  };
  // A code without a known message gives an empty text. The last case passes a finished HRESULT
  // and still gets the message of code 5.
  const Case cases[] = {
      {"access denied", ERROR_ACCESS_DENIED, 0x80070005u, u"Access is denied"},
      {"file not found", ERROR_FILE_NOT_FOUND, 0x80070002u,
       u"The system cannot find the file specified"},
      {"code above 16 bits keeps its low word", 0x12345u, 0x80072345u, u""},
      {"zero stays zero", 0, 0, u"The operation completed successfully"},
      {"negative stays as it is", 0x80004005u, 0x80004005u, u""},
      {"an HRESULT of the Win32 facility", 0x80070005u, 0x80070005u, u"Access is denied"},
  };
  for (const Case& c : cases) {
    ErrorRecordRef holder = MakeError(0xa, 0xb, 0x40005);
    // The holder already has a record, so the system error goes below it as its sub-error.
    MakeSystemError(holder, c.windowsCode);
    ASSERT_TRUE(holder) << c.name;
    const ErrorRecord* s = holder->subError;
    ASSERT_NE(s, nullptr) << c.name;
    EXPECT_EQ(s->kind, &kSystemErrorKind) << c.name;
    EXPECT_EQ(s->code, 0xfff0u) << c.name;
    // The line tags of a system record are fixed and do not come from the holder, whose tags are
    // 0xa and 0xb.
    EXPECT_EQ(s->lineTagA, 0x64edb8afu) << c.name;
    EXPECT_EQ(s->lineTagB, 0xbd28fdbdu) << c.name;
    EXPECT_EQ(s->NumberField("code"), c.hresult) << c.name;
    EXPECT_STREQ(s->FieldNames(), "code") << c.name;
    EXPECT_EQ(Text(s), c.text) << c.name;
  }
}

// With no record to hang it on, the system error becomes the holder's own record.
TEST(ErrorRecord, SystemErrorOnEmptyHolderBecomesTheRecord) {
  ErrorRecordRef holder;
  MakeSystemError(holder, ERROR_ACCESS_DENIED);
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->code, 0xfff0u);
  EXPECT_EQ(holder->count, 1u);
}

TEST(ErrorRecord, SubErrorOfASharedRecordIsCopyOnWrite) {
  ErrorRecordRef first = MakeErrorWithText(1, 2, 0x10070, u"Cannot write");
  // Both references now share one record, which is what makes the next change copy it.
  ErrorRecordRef second = first;
  EXPECT_EQ(first->count, 2u);
  ErrorRecordRef cause = MakeError(3, 4, 0x40002);
  SetSubError(second, cause.get());
  ASSERT_NE(second.get(), first.get());
  EXPECT_EQ(first->subError, nullptr) << "the other holder's record is unchanged";
  // The second holder moved to the copy and gave back its reference, so the count falls from 2 to
  // 1.
  EXPECT_EQ(first->count, 1u);
  EXPECT_EQ(second->subError, cause.get());
  // Held by the local reference and by the copy's link.
  EXPECT_EQ(cause->count, 2u);
  // The copy must carry the text and code along, not just the new link.
  EXPECT_EQ(Text(second.get()), u"Cannot write");
  EXPECT_EQ(second->code, 0x10070u);
}

TEST(ErrorRecord, SubErrorOfAnUnsharedRecordIsSetInPlace) {
  ErrorRecordRef holder = MakeError(1, 2, 3);
  ErrorRecord* before = holder.get();
  ErrorRecordRef a = MakeError(5, 6, 7);
  ErrorRecordRef b = MakeError(8, 9, 10);
  SetSubError(holder, a.get());
  SetSubError(holder, b.get());
  // With a single holder no one else can see the change, so the record keeps its address.
  EXPECT_EQ(holder.get(), before);
  EXPECT_EQ(holder->subError, b.get());
  // While linked, a had a count of 2; replacing it by b gives the link's reference back.
  EXPECT_EQ(a->count, 1u) << "the replaced sub-error was released";
  EXPECT_EQ(b->count, 2u);
}

TEST(ErrorRecord, SubErrorThatWouldCloseACycleIsRefused) {
  struct Case {
    const char* name;
    bool shared;       // a second holder sees the top record
    bool ontoItself;   // else: the top record onto the chain below it
  };
  const Case cases[] = {
      {"unshared record onto itself", false, true},
      {"shared record onto itself", true, true},
      {"a cause onto the record it causes", false, false},
  };
  for (const Case& c : cases) {
    ErrorRecordRef cause = MakeError(1, 2, 0x40002);
    ErrorRecordRef top = MakeError(3, 4, 0x10070);
    SetSubError(top, cause.get());
    ErrorRecordRef other;
    if (c.shared) other = top;
    // A reference to the holder itself, because SetSubError may put another record into the
    // variable it is given.
    ErrorRecordRef& holder = c.ontoItself ? top : cause;
    ErrorRecord* before = holder.get();
    // The cause record for the top holder, and null for the cause, which has nothing below it.
    ErrorRecord* beforeSub = holder->subError;
    SetSubError(holder, top.get());
    EXPECT_EQ(holder.get(), before) << c.name;
    EXPECT_EQ(holder->subError, beforeSub) << c.name;
    // Drops the extra holder of the shared case, so that the same counts hold for each case below.
    other.Reset();
    // A refusal that had already taken a reference for the new link would leave 2 here.
    EXPECT_EQ(top->count, 1u) << c.name << ": nothing holds the top record but its holder";
    EXPECT_EQ(cause->count, 2u) << c.name;
    // The writer follows links until the depth limit, so a loop would show up as a full-length
    // chain.
    const std::vector<uint8_t> bytes = ErrorRecord::Serialize(top.get());
    ErrorRecordRef read = ErrorRecord::Deserialize(bytes.data(), bytes.size());
    ASSERT_TRUE(read) << c.name;
    ASSERT_TRUE(read->subError) << c.name;
    EXPECT_EQ(read->subError->subError, nullptr) << c.name << ": two records, not 64";
  }
}

TEST(ErrorRecord, ReleasingTheLastReferenceFreesTheChain) {
  // Under the address sanitizer a leak or double free here fails the run.
  ErrorRecordRef top = MakeError(1, 2, 3);
  // Each round links the old top below a new record and then drops the handle to it, so the link
  // holds the sole reference. Reset then frees 10,001 records at once; a release that called
  // itself for each record would go that deep on the stack.
  for (int i = 0; i < 10000; ++i) {
    ErrorRecordRef next = MakeError(1, 2, 4);
    SetSubError(next, top.get());
    top = next;
  }
  top.Reset();
  SUCCEED();
}

TEST(ErrorRecord, CountsChangeByLockedOperations) {
  ErrorRecordRef shared = MakeErrorWithText(1, 2, 3, u"shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        // The copy adds a reference, the move hands it on without a change, and the end of the
        // block drops it. Each pass leaves the count as it was, so an update lost between threads
        // shows as a final count other than 1.
        ErrorRecordRef copy = shared;
        ErrorRecordRef moved = std::move(copy);
      }
    });
  }
  // The threads use shared by reference, so they must end before the count is read and before
  // shared goes away.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(shared->count, 1u);
}

TEST(ErrorRecord, OutOfMemoryRecordIsShared) {
  ErrorRecordRef a = OutOfMemoryError();
  ErrorRecordRef b = OutOfMemoryError();
  // Both calls answer the same record, so reporting a lack of memory does not need a new one each
  // time.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->code, 0xfff2u);
  EXPECT_EQ(a->lineTagA, 0u);
  EXPECT_EQ(Text(a.get()), u"");
  ErrorRecordRef cause = MakeError(1, 2, 3);
  SetSubError(b, cause.get());
  // Linking a cause gives b a copy of its own, which keeps the code 0xfff2; otherwise the cause
  // would appear for each holder of the shared record.
  EXPECT_NE(b.get(), a.get()) << "the shared record is never changed";
  EXPECT_EQ(a->subError, nullptr);
  EXPECT_EQ(b->code, 0xfff2u);
}

TEST(ErrorRecord, LineTagHalves) {
  // The low 32 bits, dfd2e5d9, become lineTagA and the high ones, 384a6390, lineTagB. LineTag must
  // join them again in that order.
  constexpr uint64_t tag = 0x384a6390dfd2e5d9ull;
  ErrorRecordRef r = MakeError(tag, 1);
  EXPECT_EQ(r->lineTagA, 0xdfd2e5d9u);
  EXPECT_EQ(r->lineTagB, 0x384a6390u);
  EXPECT_EQ(r->LineTag(), tag);
}

}  // namespace
