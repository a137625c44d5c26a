/*
 * Checks how a logon's two texts are split, replaced and kept from view, both through its own
 * methods and through the reflection records. A record's handler gets Variants and has to convert
 * them before the logon can take them; the refusal test rests on that order. The buffer tests read
 * the wiped memory through a raw pointer, which is valid only while that buffer is neither
 * replaced nor freed.
 */
#include "global/logon.h"

#include <gtest/gtest.h>

#include "core/error_record.h"

#include "global/global_records.h"
#include "global/global_test_support.h"

namespace Kestrum {
namespace {

using Processor::ResultRef;
using Processor::String;
using Processor::Variant;

TEST(Logon, CredentialsSplitAtTheFirstColon) {
  struct Case {
    const char16_t* credentials;
    const char16_t* user;
    const char16_t* password;
  };
  // In "u:p:q" the first colon is at index 1, so the user is one unit long and the password starts
  // at index 2, giving "p:q". "u" and "u:" differ: without a colon the user is dropped too.
  const Case cases[] = {
      {u"u:p", u"u", u"p"}, {u"u:", u"u", u""},    {u":", u"", u""},
      {u"u", u"", u""},     {u"u:p:q", u"u", u"p:q"}, {u"", u"", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::u16string(c.credentials)));
    const ResultRef<Logon> logon = CreateLogonFromCredentials(String(c.credentials));
    EXPECT_EQ(logon->GetUser(), String(c.user));
    EXPECT_EQ(logon->GetPassword(), String(c.password));
  }
}

TEST(Logon, SettersReplaceTheTextsEmptyOnesIncluded) {
  const ResultRef<Logon> logon = CreateLogon(u"ann", u"secret");
  logon->SetUser(String());
  EXPECT_TRUE(logon->GetUser().isEmpty());
  logon->SetPassword(u"other");
  EXPECT_EQ(logon->GetPassword(), String(u"other"));
}

TEST(Logon, ThePasswordCannotBeReadThroughReflection) {
  const ResultRef<Logon> logon = CreateLogon(u"ann", u"secret");
  const Processor::PropertyRecord& password = kLogonRecord.properties[0];
  ASSERT_STREQ(password.name, "Password");
  Variant result;
  EXPECT_EQ(testing::CodeOfCall([&] { password.getter(&result, logon.get()); }),
            Processor::kErrorWriteOnlyProperty);
  EXPECT_EQ(result.Tag(), Processor::TEmpty);
  // It is written through reflection as any property.
  password.setter(logon.get(), Variant(String(u"new")));
  EXPECT_EQ(logon->GetPassword(), String(u"new"));
}

// A password that does not convert is refused without showing it.
TEST(Logon, APasswordThatDoesNotConvertIsNotInTheErrorText) {
  const ResultRef<Logon> logon = CreateLogon(u"ann", u"secret");
  const Variant refused(MakeErrorWithText(1, 2, 0x470001, u"hunter2"));
  // The plain conversion's error shows the value it refused.
  try {
    (void)refused.ToString();
  } catch (const Common::Error& error) {
    EXPECT_NE(error.get()->Text().indexOf(String(u"hunter2")), -1);
  }
  Variant result;
  for (int call = 0; call < 3; call++) {
    SCOPED_TRACE(call);
    try {
      if (call == 0) kLogonRecord.properties[0].setter(logon.get(), refused);
      // The constructor takes one argument, so it is given the address of the second entry, the
      // refused value. CreateLogon reads both entries; its user converts, which leaves the
      // password as the cause of the error.
      Variant arguments[2] = {Variant(String(u"u")), refused};
      if (call == 1) kLogonRecord.constructors[0].handler(&result, &arguments[1]);
      if (call == 2) kGlobalCreateLogonRecord.methods[0].handler(&result, nullptr, arguments);
      ADD_FAILURE() << "converted";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.Code(), Processor::kErrorVariantConversion);
      EXPECT_EQ(error.get()->Text().indexOf(String(u"hunter2")), -1);
    }
  }
  // The setter threw while converting, before SetPassword could wipe the old text.
  EXPECT_EQ(logon->GetPassword(), String(u"secret"));
}

TEST(WipedText, ItsStorageIsZeroedWhenReplacedOrWiped) {
  WipedText text;
  text.Assign(u"longsecret");
  const char16_t* buffer = text.Data();
  ASSERT_NE(buffer, nullptr);
  // A shorter text reuses the buffer; nothing of the old one stays behind it.
  text.Assign(u"abc");
  ASSERT_EQ(text.Data(), buffer);
  EXPECT_EQ(text.Text(), String(u"abc"));
  // Capacity is still 10 from "longsecret", so this reads units 3 to 9, which Assign zeroed before
  // it copied the three new ones.
  for (size_t i = 3; i < text.Capacity(); i++) EXPECT_EQ(buffer[i], 0) << i;
  text.Wipe();
  EXPECT_TRUE(text.Text().isEmpty());
  for (size_t i = 0; i < text.Capacity(); i++) EXPECT_EQ(buffer[i], 0) << i;
}

TEST(WipedText, ALongerTextTakesANewBuffer) {
  WipedText text;
  text.Assign(u"ab");
  // Six units exceed the capacity of 2, so Assign zeroes the old buffer, allocates one of 6 and
  // frees the old one.
  text.Assign(u"abcdef");
  EXPECT_EQ(text.Text(), String(u"abcdef"));
  EXPECT_GE(text.Capacity(), 6u);
}

}  // namespace
}  // namespace Kestrum
