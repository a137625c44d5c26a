/*
 * Checks the GUIDs by their fixed bits and by being distinct, the version by its packed fields,
 * and the environment functions by exact text and length. The Environment fixture sets two
 * variables and clears a third before each of its tests, so known and unknown names do not depend
 * on the machine. Lengths follow from those values: "alpha" is 5 characters, 6 with the NUL.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "win32/error.h"
#include "win32/system.h"

namespace {

TEST(System, UuidsAreRandomVersionFour) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    UUID uuid{};
    ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
    // The shift leaves the top four bits of the 16-bit field, which hold the version.
    EXPECT_EQ(uuid.Data3 >> 12, 4) << "version";
    EXPECT_EQ(uuid.Data4[0] >> 6, 2) << "variant 10xx";
    // The length is given because the raw bytes may contain zeros, which would end a plain C
    // string early.
    seen.insert(std::string(reinterpret_cast<const char*>(&uuid), sizeof uuid));
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(System, VersionIsNt61Build7601) {
  const DWORD version = GetVersion();
  EXPECT_EQ(version & 0x80000000u, 0u);
  EXPECT_EQ(version & 0xFF, 6u);
  EXPECT_EQ((version >> 8) & 0xFF, 1u);
  EXPECT_EQ(version >> 16, 7601u);
}

class Environment : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("KESTHUB_TEST_A", "alpha", 1);
    // Five bytes of UTF-8 that become three UTF-16 units, so a length counted in bytes would be
    // wrong.
    setenv("KESTHUB_TEST_E", "\xc3\xa9t\xc3\xa9", 1);
    unsetenv("KESTHUB_TEST_UNSET");
  }
  void TearDown() override {
    unsetenv("KESTHUB_TEST_A");
    unsetenv("KESTHUB_TEST_E");
  }
};

TEST_F(Environment, ExpandsKnownNamesAndKeepsTheRest) {
  struct Case {
    const char16_t* source;
    const char16_t* expanded;
  } cases[] = {
      {u"", u""},
      {u"plain", u"plain"},
      {u"x%KESTHUB_TEST_A%y", u"xalphay"},
      {u"%KESTHUB_TEST_A%%KESTHUB_TEST_A%", u"alphaalpha"},
      {u"%KESTHUB_TEST_E%", u"\u00e9t\u00e9"},
      {u"%KESTHUB_TEST_UNSET%", u"%KESTHUB_TEST_UNSET%"},
      {u"%KESTHUB_TEST_UNSET%KESTHUB_TEST_A%", u"%KESTHUB_TEST_UNSETalpha"},
      {u"100%%", u"100%%"},
      {u"50% off", u"50% off"},
      {u"%KESTHUB_TEST_A", u"%KESTHUB_TEST_A"},
      {u"%%KESTHUB_TEST_A%", u"%alpha"},
  };
  for (const auto& c : cases) {
    const std::u16string expected(c.expanded);
    const std::string name = testing::PrintToString(std::u16string(c.source));
    WCHAR buffer[128];
    // Each source is expanded twice, here into a roomy buffer and below with none, and both calls
    // must answer the same size.
    EXPECT_EQ(ExpandEnvironmentStringsW(c.source, buffer, 128), expected.size() + 1) << name;
    EXPECT_EQ(std::u16string(buffer), expected) << name;
    EXPECT_EQ(ExpandEnvironmentStringsW(c.source, nullptr, 0), expected.size() + 1) << name;
  }
}

TEST_F(Environment, SmallBufferAnswersTheSizeNeeded) {
  WCHAR buffer[4] = {u'?', u'?', u'?', u'?'};
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%KESTHUB_TEST_A%", buffer, 4), 6u);
  // Five units would hold the letters but not the NUL, so this is the largest size that is still
  // too small.
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%KESTHUB_TEST_A%", buffer, 5), 6u);
  WCHAR exact[6];
  EXPECT_EQ(ExpandEnvironmentStringsW(u"%KESTHUB_TEST_A%", exact, 6), 6u);
  EXPECT_EQ(std::u16string(exact), u"alpha");
}

TEST_F(Environment, GetEnvironmentVariable) {
  WCHAR buffer[16];
  // Success counts without the NUL, unlike the two calls below that ask for 6.
  EXPECT_EQ(GetEnvironmentVariableW(u"KESTHUB_TEST_A", buffer, 16), 5u);
  EXPECT_EQ(std::u16string(buffer), u"alpha");
  EXPECT_EQ(GetEnvironmentVariableW(u"KESTHUB_TEST_A", buffer, 5), 6u) << "no room for the NUL";
  EXPECT_EQ(GetEnvironmentVariableW(u"KESTHUB_TEST_A", nullptr, 0), 6u);
  // Cleared so that the code checked below can only come from the lookup that follows.
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableW(u"KESTHUB_TEST_UNSET", buffer, 16), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
}

}  // namespace
