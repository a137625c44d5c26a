/*
 * Exercises SID parsing, trustee lists and the token helpers through the public header. A refusal
 * is read from the last error, so each such check has to run before another call can overwrite it.
 * The expected user SID is built from the effective uid, so the tests hold under whatever account
 * runs them.
 */
#include "network/security_attributes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "win32/error.h"

namespace Processor::Network {
namespace {

TEST(SidFromTextTest, Texts) {
  struct Case {
    const char16_t* text;
    std::optional<std::string> expected;  // the SID's text, or refused
  };
  // The first three rows spell one SID: 0x20 and 040 are 32, 0x220 and 01040 are 544, and the text
  // comes back in decimal. 0x1000000000000 is 2^48, so 48 bits keep 0 of it. A ninth sub-authority
  // is dropped, not refused.
  const Case cases[] = {
      {u"S-1-5-0x20-0x220", "S-1-5-32-544"},
      {u"S-1-5-32-544", "S-1-5-32-544"},
      {u"S-1-5-040-01040", "S-1-5-32-544"},
      {u"S-1-5", "S-1-5"},
      {u"S-1-1-0", "S-1-1-0"},
      {u"S-1-0x1000000000000-7", "S-1-0-7"},  // the authority keeps 48 bits
      {u"S-1-5-1-2-3-4-5-6-7-8-9", "S-1-5-1-2-3-4-5-6-7-8"},
      {u"S-2-5-32", std::nullopt},
      {u"S-1", std::nullopt},
      {u"X-1-5", std::nullopt},
      {u"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Sid> sid = SidFromText(c.text);
    const std::string name = c.text != nullptr ? std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)) : "null";
    if (!c.expected) {
      EXPECT_FALSE(sid) << name;
      EXPECT_EQ(GetLastError(), 87u) << name;
      continue;
    }
    ASSERT_TRUE(sid) << name;
    EXPECT_EQ(sid->ToText(), *c.expected) << name;
  }
}

TEST(SecurityAttributesTest, EveryKnownTrusteeIsUnderstood) {
  for (const char16_t* text : kTrusteeTexts) {
    TrusteeEntry entries[] = {{text, 0x1f0003, 0}, {nullptr, 0, 0}};
    SecurityAttributes attributes(entries);
    EXPECT_EQ(attributes.Error(), 0u);
    EXPECT_EQ(attributes.Get()->nLength, 12u);
    EXPECT_EQ(attributes.Get()->lpSecurityDescriptor, nullptr) << "never wider than the owner";
  }
  // Lower case on purpose: the text must match without regard to case.
  TrusteeEntry user[] = {{u"!curuser", 1, 0}, {nullptr, 0, 0}};
  SecurityAttributes mine(user);
  ASSERT_EQ(mine.Trustees().size(), 1u);
  EXPECT_EQ(mine.Trustees()[0].ToText(), "S-1-22-1-" + std::to_string(::geteuid()));
  // One good entry does not save a list that holds a bad one.
  TrusteeEntry bad[] = {{u"S-1-1-0", 1, 0}, {u"S-9-1", 1, 0}, {nullptr, 0, 0}};
  SecurityAttributes refused(bad);
  EXPECT_EQ(refused.Error(), 87u);
  TrusteeEntry none[] = {{nullptr, 0, 0}};
  EXPECT_EQ(SecurityAttributes(none).Error(), 0u);
}

TEST(TokenTest, PrivilegesAreNeverEnabled) {
  EXPECT_FALSE(EnablePrivilege("SeDebugPrivilege", nullptr));
  EXPECT_EQ(GetLastError(), 1300u);
  ASSERT_TRUE(OpenEffectiveToken(0x8, true));
}

}  // namespace
}  // namespace Processor::Network
