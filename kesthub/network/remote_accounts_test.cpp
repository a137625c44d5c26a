/*
 * Tests the MD5 class, the digest scheme built on it and the account check that reads the
 * registry. The first tests compare against fixed digests, so a change in the byte format shows up
 * even if writer and checker change together. The fixture then stores values made by AccountDigest
 * itself, and the check is run over good, malformed and absent accounts.
 */
#include "network/remote_accounts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "network/md5.h"
#include "platform/platform_test_support.h"
#include "win32/error.h"
#include "win32/registry.h"

namespace Processor::Network {
namespace {

// Reads two digits per byte, so "36cb" gives 0x36, 0xcb; a single digit left at the end is
// dropped.
std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; text[i] != 0 && text[i + 1] != 0; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(text + i, 2), nullptr, 16)));
  }
  return out;
}

TEST(Md5, KnownDigests) {
  struct Case {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 80-digit input is longer than MD5's 64-byte block, so it also covers a message that spans
  // blocks.
  for (const Case& c : cases) {
    Md5::Digest d = Md5::Of(c.input, std::strlen(c.input));
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), Hex(c.digest)) << c.input;
  }
}

TEST(Md5, PiecewiseEqualsWhole) {
  std::string text(200, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  Md5 md5;
  // Seven does not divide 64, so a piece straddles the block edge: the tenth covers bytes 63 to
  // 69. The last piece is the 4 bytes left after 28 full ones.
  for (size_t at = 0; at < text.size(); at += 7) md5.Add(text.data() + at, std::min<size_t>(7, text.size() - at));
  EXPECT_EQ(md5.Finish(), Md5::Of(text.data(), text.size()));
}

// Puts the salt where AccountDigest expects it and returns only the 16 bytes written behind it.
std::vector<uint8_t> Digest(const char* salt, const uint8_t* pw, size_t length) {
  std::vector<uint8_t> value(kAccountValueSize);
  std::memcpy(value.data(), salt, 4);
  AccountDigest(value.data(), pw, length);
  return std::vector<uint8_t>(value.begin() + 4, value.end());
}

TEST(AccountDigest, MatchesTheStoreScheme) {
  // "$1$abcd$wuIUvJQRu8nC042YC2Ekb0" decoded: the digest of the two bytes
  // "ab", which are the first two bytes of the UTF-16LE text "\u6261\u6463".
  const char16_t password[] = u"\u6261\u6463";
  EXPECT_EQ(Digest("abcd", reinterpret_cast<const uint8_t*>(password), 2),
            Hex("81753b90c10e4ec5324101a7bc7bba82"));
  // With length 0 the password pointer is never dereferenced by AccountDigest itself, and the
  // digest depends on the salt alone.
  EXPECT_EQ(Digest("abcd", nullptr, 0), Hex("36cb5b32ffdf7f9d48b1971f0e0f06fb"));
  const char16_t three[] = u"abc";
  // Three bytes of the UTF-16LE form are 'a', 0, 'b', so the "c" never enters the digest.
  EXPECT_EQ(Digest("abcd", reinterpret_cast<const uint8_t*>(three), 3),
            Hex("2b738886812815ee0e4ee33642e49e38"));
}

class AccountStore : public ::testing::Test {
 protected:
  void Put(const char* name, DWORD type, const std::vector<uint8_t>& data) {
    HKEY key = nullptr;
    // Opens the key when an earlier Put has already created it, so one test can store several
    // accounts.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAccountStoreKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, data.data(), static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // The value the store's writer makes for a password.
  static std::vector<uint8_t> ValueFor(const char16_t* password) {
    std::vector<uint8_t> value(kAccountValueSize);
    std::memcpy(value.data(), "abcd", 4);
    size_t length = std::char_traits<char16_t>::length(password);
    AccountDigest(value.data(), reinterpret_cast<const uint8_t*>(password), length);
    return value;
  }

  PlatformTest::TemporaryPlace place_;
};

TEST_F(AccountStore, ChecksNamesAndPasswords) {
  Put("bob", REG_BINARY, ValueFor(u"secret"));
  Put("nopw", REG_BINARY, ValueFor(u""));
  std::vector<uint8_t> good = ValueFor(u"pw");
  // One byte short of 20: the query succeeds and the size check has to refuse it.
  Put("short", REG_BINARY, std::vector<uint8_t>(good.begin(), good.end() - 1));
  std::vector<uint8_t> longer = good;
  longer.push_back(0);
  Put("long", REG_BINARY, longer);
  // Four bytes fit the buffer, so this value is read without error and refused afterwards.
  Put("word", REG_DWORD, {1, 0, 0, 0});
  // Holds a matching digest for "pw", so the empty-user case would pass if the name were looked
  // up.
  Put("", REG_BINARY, ValueFor(u"pw"));  // the key's default value

  struct Case {
    const char* what;
    const char16_t* user;
    const char16_t* password;
    bool expected;
  } cases[] = {
      {"right password", u"bob", u"secret", true},
      {"wrong password", u"bob", u"xecret", false},
      {"a shorter password", u"bob", u"secre", false},
      // The writer hashes as many bytes as the text has units, which is the
      // first half of its UTF-16LE form: the tail of a password is not checked.
      {"only the first half counts", u"bob", u"secreT", true},
      {"existence only", u"bob", nullptr, true},
      {"no such user", u"alice", u"secret", false},
      {"no such user, existence", u"alice", nullptr, false},
      {"empty password", u"nopw", u"", true},
      {"19 bytes", u"short", u"pw", false},
      {"21 bytes", u"long", u"pw", false},
      {"a DWORD", u"word", u"pw", false},
      {"empty user never reads the default", u"", u"pw", false},
      {"null user", nullptr, u"pw", false},
  };
  // For "secret" six bytes are hashed, which cover s, e and c; "secreT" shares them and passes,
  // while "secre" hashes only five and fails.
  for (const Case& c : cases) EXPECT_EQ(CheckAccount(c.user, c.password), c.expected) << c.what;
}

// Even the existence question is false here, because opening the key already fails.
TEST_F(AccountStore, NoStoreIsNoAccount) { EXPECT_FALSE(CheckAccount(u"bob", nullptr)); }

}  // namespace
}  // namespace Processor::Network
