/*
 * Exercises the path-based registry helper by round trips: values written with one call are read
 * back with another, and keys are created, probed, enumerated and deleted. The fixture owns the
 * system table, and the helper works through a reference to it under the base path
 * Software\\Kesthub. Where a deletion has to be proved, the tests look past the helper and open
 * the key with the registry function itself. They expect to start without the keys they name, so
 * the temporary place must stand before the first registry call.
 */
#include "platform/registry_access.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform_test_support.h"
#include "platform/w9x_system_api.h"
#include "win32/error.h"

namespace {

using Processor::RegistryAccess;
using Processor::SystemApi;

using namespace std::string_literals;

// Every test runs through the NT table and through the 9x table, which
// converts through ANSI: the helper must not tell them apart.
class Registry : public ::testing::TestWithParam<bool> {
 protected:
  // A true parameter picks the 9x table. The cast gives both arms of the conditional the type
  // SystemApi*. Members are built in declaration order, so api_ is ready when registry_ takes
  // *api_.
  Registry()
      : api_(GetParam() ? static_cast<SystemApi*>(new Processor::W9xSystemApi)
                        : new Processor::WinSystemApi),
        registry_(HKEY_CURRENT_USER, *api_) {
    registry_.SetBasePath(u"Software\\Kesthub");
  }

  // Takes the full path below the current user's hive, not one below the helper's base path, and
  // uses neither the helper nor api_, so an error in them cannot hide here.
  bool KeyThere(const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

  // Declared first, so it is built before the table and the helper and destroyed after them.
  PlatformTest::TemporaryPlace place_;
  std::unique_ptr<SystemApi> api_;
  RegistryAccess registry_;
};

INSTANTIATE_TEST_SUITE_P(Tables, Registry, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "W9x" : "Nt";
                         });

TEST_P(Registry, MakePathJoinsWithOneBackslash) {
  struct Case {
    std::u16string base, subkey, path;
  };
  const Case cases[] = {
      {u"", u"", u""},
      {u"Base", u"", u"Base"},
      {u"", u"Sub", u"Sub"},
      {u"Base", u"Sub\\Deeper", u"Base\\Sub\\Deeper"},
  };
  RegistryAccess access(HKEY_LOCAL_MACHINE, *api_);
  for (const auto& c : cases) {
    // The one object is given a new base in each row. The third row expects "Sub" right after a
    // row with the base "Base", so SetBasePath has to replace the old base, an empty one included.
    access.SetBasePath(c.base);
    EXPECT_EQ(access.MakePath(c.subkey), c.path) << PlatformTest::Narrow(c.base) << " + "
                                                 << PlatformTest::Narrow(c.subkey);
  }
}

TEST_P(Registry, TypedValuesRoundTrip) {
  // Text.
  ASSERT_TRUE(registry_.SetString(u"Values", u"Sz", u"plain text", REG_SZ));
  // ReadString counts a closing NUL as part of its result, here 11 units, while ReadText gives the
  // 10 units of the text alone.
  EXPECT_EQ(registry_.ReadString(u"Values", u"Sz", u"default"), u"plain text\0"s);
  EXPECT_EQ(registry_.ReadText(u"Values", u"Sz", u"default"), u"plain text");
  DWORD size = 0, type = 0;
  ASSERT_TRUE(registry_.QueryValueInfo(u"Values", u"Sz", &size, &type));
  EXPECT_EQ(size, 20u);  // twice the length: no NUL written
  EXPECT_EQ(type, REG_SZ);
  // Multi-string.
  const std::u16string multi = u"one\0two\0\0"s;
  // The s suffix keeps all 9 units of multi, inner and closing NULs included; a plain literal
  // would be cut after "one". ReadText has to give back the NULs of a multi-string unchanged.
  ASSERT_TRUE(registry_.SetString(u"Values", u"Multi", multi, REG_MULTI_SZ));
  EXPECT_EQ(registry_.ReadText(u"Values", u"Multi", u""), multi);
  // Binary and quad word through the plain value calls.
  const BYTE binary[] = {0x00, 0x01, 0xFE, 0xFF, 0x7F};
  ASSERT_TRUE(registry_.SetValue(u"Values", u"Bin", binary, sizeof binary, REG_BINARY));
  BYTE read[sizeof binary] = {};
  ASSERT_TRUE(registry_.ReadValue(u"Values", u"Bin", read, sizeof read, REG_BINARY));
  // Bytes such as 0x00 and 0xFF would not survive a text conversion, so this shows that the 9x
  // table leaves binary data alone.
  EXPECT_EQ(std::memcmp(read, binary, sizeof binary), 0);
  const ULONGLONG quad = 0x0102030405060708ull;
  ASSERT_TRUE(registry_.SetValue(u"Values", u"Quad", &quad, sizeof quad, REG_QWORD));
  ULONGLONG quadRead = 0;
  ASSERT_TRUE(registry_.ReadValue(u"Values", u"Quad", &quadRead, sizeof quadRead, REG_QWORD));
  EXPECT_EQ(quadRead, quad);
  ASSERT_TRUE(registry_.QueryValueInfo(u"Values", u"Quad", &size, &type));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, REG_QWORD);
  // The stored value has 8 bytes, not 4, so the default 99 comes back rather than half of the
  // number.
  EXPECT_EQ(registry_.ReadDword(u"Values", u"Quad", 99), 99u);
  // Double word.
  ASSERT_TRUE(registry_.SetDword(u"Values", u"Num", 0xCAFEF00Du));
  EXPECT_EQ(registry_.ReadDword(u"Values", u"Num", 1), 0xCAFEF00Du);
  // The type pointer may be null when just the size is wanted.
  ASSERT_TRUE(registry_.QueryValueInfo(u"Values", u"Num", &size, nullptr));
  EXPECT_EQ(size, 4u);
}

TEST_P(Registry, ReadStringEndsInExactlyOneNul) {
  const std::u16string withNul = u"abc\0"s;
  ASSERT_TRUE(registry_.SetString(u"", u"WithNul", withNul, REG_SZ));
  ASSERT_TRUE(registry_.SetString(u"", u"WithoutNul", u"abc", REG_SZ));
  EXPECT_EQ(registry_.ReadString(u"", u"WithNul", u""), withNul);
  // Stored with its NUL or without, the text reads back as the same 4 units: a missing NUL is
  // added, an existing one is not doubled.
  EXPECT_EQ(registry_.ReadString(u"", u"WithoutNul", u""), withNul);
  // An odd last byte is no character: the text before it, then the NUL.
  const BYTE odd[] = {'a', 0, 'b'};
  ASSERT_TRUE(registry_.SetValue(u"", u"Odd", odd, sizeof odd, REG_SZ));
  EXPECT_EQ(registry_.ReadString(u"", u"Odd", u"fallback"), u"a\0"s);
  ASSERT_TRUE(registry_.SetString(u"", u"Empty", u"", REG_SZ));
  // Stored text of no length counts as no value. The fallback comes back as it was given, without
  // the NUL that read text gets.
  EXPECT_EQ(registry_.ReadString(u"", u"Empty", u"fallback"), u"fallback");
  EXPECT_EQ(registry_.ReadString(u"", u"Missing", u"fallback"), u"fallback");
  EXPECT_EQ(registry_.ReadText(u"Nowhere", u"Missing", u"fallback"), u"fallback");
}

TEST_P(Registry, ReadStringExpandsExpandableText) {
  setenv("KESTHUB_REG_TEST_HOME", "/home/someone", 1);
  ASSERT_TRUE(registry_.SetString(u"", u"Path", u"%KESTHUB_REG_TEST_HOME%\\data", REG_EXPAND_SZ));
  // The value type REG_EXPAND_SZ asks for the expansion, and the closing NUL comes after the
  // expanded text.
  EXPECT_EQ(registry_.ReadString(u"", u"Path", u""), u"/home/someone\\data\0"s);
  // ReadText leaves it as stored.
  EXPECT_EQ(registry_.ReadText(u"", u"Path", u""), u"%KESTHUB_REG_TEST_HOME%\\data");
  unsetenv("KESTHUB_REG_TEST_HOME");
}

// The size decides, not the type: four bytes of REG_BINARY, 1 0 0 0, read as 1 with the low byte
// first, while three bytes marked REG_DWORD give the default 77.
TEST_P(Registry, ReadDwordTakesOnlyFourBytes) {
  struct Case {
    const char* name;
    std::vector<BYTE> data;
    DWORD type;
    DWORD expected;
  };
  const Case cases[] = {
      {"three bytes", {1, 2, 3}, REG_DWORD, 77},
      {"five bytes", {1, 2, 3, 4, 5}, REG_BINARY, 77},
      {"four binary bytes", {1, 0, 0, 0}, REG_BINARY, 1},
      {"empty", {}, REG_DWORD, 77},
  };
  for (const auto& c : cases) {
    // Each row overwrites the same value, so its new length must replace the old one. For the
    // empty row data() may be null, which SetValue must accept with size 0.
    ASSERT_TRUE(registry_.SetValue(u"", u"D", c.data.data(), static_cast<DWORD>(c.data.size()),
                                   c.type))
        << c.name;
    EXPECT_EQ(registry_.ReadDword(u"", u"D", 77), c.expected) << c.name;
  }
  EXPECT_EQ(registry_.ReadDword(u"", u"Missing", 5), 5u);
}

TEST_P(Registry, KeysAreCreatedProbedAndEnumerated) {
  EXPECT_FALSE(registry_.KeyExists(u"Made", 0, true));
  ASSERT_TRUE(registry_.CreateKey(u"Made\\Deeper", 0, nullptr));
  // Creating Made\\Deeper made the missing parent too.
  EXPECT_TRUE(registry_.KeyExists(u"Made", 0, true));
  EXPECT_TRUE(registry_.KeyExists(u"Made\\Deeper", 0, false));
  ASSERT_TRUE(registry_.CreateKey(u"Made\\Another", 0, nullptr));
  std::u16string name;
  ASSERT_TRUE(registry_.EnumKey(u"Made", 0, name));
  // Subkeys come by name: Another was created after Deeper but has index 0.
  EXPECT_EQ(name, u"Another");
  ASSERT_TRUE(registry_.EnumKey(u"Made", 1, name));
  EXPECT_EQ(name, u"Deeper");
  EXPECT_FALSE(registry_.EnumKey(u"Made", 2, name));
  EXPECT_FALSE(registry_.EnumKey(u"Missing", 0, name));
  ASSERT_TRUE(registry_.SetString(u"Made", u"Text", u"xyz", REG_SZ));
  ASSERT_TRUE(registry_.SetDword(u"Made", u"Number", 3));
  DWORD size = 0, type = 0;
  ASSERT_TRUE(registry_.EnumValue(u"Made", 0, name, &size, &type));
  // Values come in the order of writing; by name, Number would be first.
  EXPECT_EQ(name, u"Text");
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, REG_SZ);
  ASSERT_TRUE(registry_.EnumValue(u"Made", 1, name, &size, &type));
  EXPECT_EQ(name, u"Number");
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_FALSE(registry_.EnumValue(u"Made", 2, name, &size, &type));
}

TEST_P(Registry, DeletionsReportWhatTheyDid) {
  ASSERT_TRUE(registry_.SetDword(u"K", u"V", 1));
  EXPECT_TRUE(registry_.DeleteValue(u"K", u"V"));
  EXPECT_FALSE(registry_.DeleteValue(u"K", u"V"));
  EXPECT_FALSE(registry_.DeleteValue(u"Missing", u"V"));
  EXPECT_TRUE(registry_.DeleteKey(u"K"));
  EXPECT_FALSE(registry_.DeleteKey(u"K"));
  EXPECT_FALSE(KeyThere(u"Software\\Kesthub\\K"));
}

TEST_P(Registry, DeleteKeyRemovesATreeThreeLevelsDeep) {
  ASSERT_TRUE(registry_.CreateKey(u"Tree\\A\\A1\\A11", 0, nullptr));
  ASSERT_TRUE(registry_.CreateKey(u"Tree\\A\\A2", 0, nullptr));
  ASSERT_TRUE(registry_.CreateKey(u"Tree\\B", 0, nullptr));
  // A1 now holds a value and a subkey, in the middle of the tree. The registry's own key deletion
  // refuses a key with subkeys on NT, so the helper has to remove the lowest keys first.
  ASSERT_TRUE(registry_.SetDword(u"Tree\\A\\A1", u"V", 1));
  ASSERT_TRUE(registry_.CreateKey(u"Kept", 0, nullptr));
  EXPECT_TRUE(registry_.DeleteKey(u"Tree"));
  EXPECT_FALSE(KeyThere(u"Software\\Kesthub\\Tree"));
  EXPECT_TRUE(KeyThere(u"Software\\Kesthub\\Kept"));
  // The base path itself, with an empty sub-key.
  RegistryAccess base(HKEY_CURRENT_USER, *api_);
  base.SetBasePath(u"Software\\Kesthub\\Kept");
  // With a base path set, an empty sub-key names the base key itself and may be deleted; without
  // one it would name the hive.
  EXPECT_TRUE(base.DeleteKey(u""));
  EXPECT_FALSE(KeyThere(u"Software\\Kesthub\\Kept"));
}

TEST_P(Registry, DeleteKeyNeverEmptiesAHive) {
  ASSERT_TRUE(registry_.CreateKey(u"Precious\\Data", 0, nullptr));
  RegistryAccess root(HKEY_CURRENT_USER, *api_);
  // No base path is set on root, so each of these paths comes down to the hive itself and has to
  // be refused.
  for (const std::u16string& path : {u""s, u"\\"s, u"\\\\"s}) {
    EXPECT_FALSE(root.DeleteKey(path)) << PlatformTest::Narrow(path);
    EXPECT_TRUE(KeyThere(u"Software\\Kesthub\\Precious\\Data")) << PlatformTest::Narrow(path);
  }
}

TEST_P(Registry, EnumerationCountingDownSurvivesDeletion) {
  for (const char16_t* name : {u"k0", u"k1", u"k2", u"k3", u"k4"}) {
    ASSERT_TRUE(registry_.CreateKey(u"List\\"s + name, 0, nullptr));
  }
  std::vector<std::u16string> deleted;
  // The test comes before the decrement because the index is unsigned: the body sees 4 down to 0.
  // Deleting the last key leaves the lower indexes in place; counting up, deleting k0 would move
  // k1 to index 0 and index 1 would skip to k2.
  for (DWORD index = 5; index-- > 0;) {
    std::u16string name;
    ASSERT_TRUE(registry_.EnumKey(u"List", index, name));
    EXPECT_TRUE(registry_.DeleteKey(u"List\\" + name));
    deleted.push_back(name);
  }
  const std::vector<std::u16string> expected = {u"k4", u"k3", u"k2", u"k1", u"k0"};
  EXPECT_EQ(deleted, expected);
  std::u16string name;
  EXPECT_FALSE(registry_.EnumKey(u"List", 0, name));
}

}  // namespace
