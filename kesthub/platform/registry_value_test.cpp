/*
 * Checks what RegistryValue stores and reads back by comparing its answers with the registry as
 * seen through a separate RegistryAccess. The RegistryValues tests run once with each of two
 * system tables and cover type mapping, refused writes, deletion and data of odd sizes. The
 * ChangingValues tests put a hook into the NT table that rewrites or deletes a binary value after
 * it was sized and before its bytes are read, which drives the retry loop. Most results are
 * compared as text made by Describe, so the tag and the content must both match.
 */
#include "platform/registry_value.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/platform_test_support.h"
#include "platform/registry_key.h"
#include "platform/w9x_system_api.h"

namespace {

using Processor::BinaryBuffer;
using Processor::OpenRegistryKey;
using Processor::RegistryKey;
using Processor::RegistryValue;
using Processor::ResultRef;
using Processor::String;
using Processor::Variant;

using namespace std::string_literals;

// Both fixtures open their key at this path and give the same path to their RegistryAccess, so
// either side sees what the other wrote.
constexpr char16_t kBasePath[] = u"Software\\Kesthub";

Variant Bytes(const std::vector<uint8_t>& bytes) {
  return Variant(BinaryBuffer::Copy(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// A readable account of a Variant, for comparisons and messages.
std::string Describe(const Variant& v) {
  // The tag number leads, so a TULong of 0 and a TLong64 of 0 give different texts.
  std::string out = std::to_string(v.Tag()) + ":";
  switch (v.Tag()) {
    case Processor::TString: {
      // A NUL is spelled out as \0, so a text that kept its terminator shows up as different from
      // one that lost it.
      for (char16_t c : Processor::WideOf(v.StringRef())) {
        out += c == 0 ? std::string("\\0") : PlatformTest::Narrow(std::u16string(1, c));
      }
      return out;
    }
    case Processor::TBinary: {
      const auto buffer = v.GetBinary();
      for (uint32_t i = 0; i < buffer->Size(); ++i) out += std::to_string(buffer->Data()[i]) + ",";
      return out;
    }
    case Processor::TULong: return out + std::to_string(v.ToULong());
    case Processor::TLong64: return out + std::to_string(v.ToLong64());
    case Processor::TEmpty: return out;
    // Only the tag is compared for the remaining types. A test that expects one of them needs a
    // case of its own here, or two different contents would pass as equal.
    default: return out + "?";
  }
}

// Every typed test runs through the NT table and through the 9x table.
class RegistryValues : public ::testing::TestWithParam<bool> {
 protected:
  // Relies on the order of the members: place_ is set up first, and api_ must exist before access_
  // and base_ are given it and outlive them both.
  RegistryValues()
      : api_(GetParam() ? static_cast<Processor::SystemApi*>(new Processor::W9xSystemApi)
                        : new Processor::WinSystemApi),
        access_(HKEY_CURRENT_USER, *api_),
        base_(OpenRegistryKey(HKEY_CURRENT_USER, kBasePath, false, *api_)) {}

  DWORD StoredType(const std::u16string& name) {
    DWORD size = 0, type = 0;
    // A missing value answers 0xffffffff, because 0 is a real type, REG_NONE.
    return access_.QueryValueInfo(kBasePath, name, &size, &type) ? type : 0xffffffffu;
  }
  DWORD StoredSize(const std::u16string& name) {
    DWORD size = 0;
    // Here too 0 would be ambiguous: an empty text or empty binary value is stored with size 0.
    return access_.QueryValueInfo(kBasePath, name, &size, nullptr) ? size : 0xffffffffu;
  }

  PlatformTest::TemporaryPlace place_;
  std::unique_ptr<Processor::SystemApi> api_;
  Processor::RegistryAccess access_;
  ResultRef<RegistryKey> base_;
};

// The parameter false selects WinSystemApi and true W9xSystemApi; the lambda turns it into the
// suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Tables, RegistryValues, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "W9x" : "Nt";
                         });

TEST_P(RegistryValues, TypedRoundTrips) {
  // Read by the expanded REG_EXPAND_SZ case, whose expected text is this path followed by \x.
  setenv("KESTHUB_REG_KEY_TEST", "/srv/here", 1);
  struct Case {
    const char* name;
    Variant written;
    uint32_t kind;  // for SetTyped
    DWORD type;     // stored and recorded
    DWORD size;
    bool expand;
    Variant read;
    uint32_t readKind;
  };
  // Sizes are in bytes, two for each UTF-16 unit: "one\0two\0\0" has 9 units and so 18 bytes. The
  // variable text has 24 units and 48 bytes in both of its rows, because expansion happens on
  // reading and leaves the stored text alone.
  const Case cases[] = {
      {"REG_SZ from TString", Variant(u"plain text"), 0, REG_SZ, 20, false, Variant(u"plain text"),
       0},
      {"REG_SZ from TIdentifier", Variant("ident"s), 0, REG_SZ, 10, false, Variant(u"ident"), 0},
      {"REG_SZ of an empty text", Variant(u""), 0, REG_SZ, 0, false, Variant(u""), 0},
      {"REG_MULTI_SZ by its two NULs", Variant(String(u"one\0two\0\0", 9)), 0, REG_MULTI_SZ, 18,
       false, Variant(String(u"one\0two\0\0", 9)), 2},
      {"REG_MULTI_SZ by kind", Variant(String(u"a\0b", 3)), 2, REG_MULTI_SZ, 6, false,
       Variant(String(u"a\0b", 3)), 2},
      {"REG_EXPAND_SZ, expanded", Variant(u"%KESTHUB_REG_KEY_TEST%\\x"), 1, REG_EXPAND_SZ, 48,
       true, Variant(u"/srv/here\\x"), 1},
      {"REG_EXPAND_SZ, as stored", Variant(u"%KESTHUB_REG_KEY_TEST%\\x"), 1, REG_EXPAND_SZ, 48,
       false, Variant(u"%KESTHUB_REG_KEY_TEST%\\x"), 1},
      {"REG_DWORD from TULong", Variant(0xCAFEF00Du), 0, REG_DWORD, 4, false,
       Variant(0xCAFEF00Du), 0},
      {"REG_DWORD from TLong", Variant(int32_t{-5}), 0, REG_DWORD, 4, false,
       Variant(0xFFFFFFFBu), 0},
      {"REG_DWORD from true", Variant(true), 0, REG_DWORD, 4, false, Variant(1u), 0},
      {"REG_DWORD from false", Variant(false), 0, REG_DWORD, 4, false, Variant(0u), 0},
      {"REG_QWORD from TLong64", Variant(int64_t{-2}), 0, REG_QWORD, 8, false,
       Variant(int64_t{-2}), 0},
      {"REG_QWORD from TULong64", Variant(uint64_t{0x8000000000000001ull}), 0, REG_QWORD, 8,
       false, Variant(static_cast<int64_t>(0x8000000000000001ull)), 0},
      {"REG_BINARY", Bytes({0, 1, 0xFE, 0xFF}), 0, REG_BINARY, 4, false, Bytes({0, 1, 0xFE, 0xFF}),
       0},
      {"REG_BINARY, empty", Bytes({}), 0, REG_BINARY, 0, false, Bytes({}), 0},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Each case gets its own name (V0, V1 and so on), so it starts from a value with type 0
    // recorded and does not see the data of the case before.
    const std::u16string name = u"V" + PlatformTest::Wide(std::to_string(index++));
    ResultRef<RegistryValue> value = base_->GetValue(name.c_str());
    // The multi-string known by its two NULs has kind 0 as well, so it goes through Set and shows
    // that the type is chosen from the text alone.
    const bool plain = c.kind == 0;
    // Through Set when the plain kind serves, else through SetTyped.
    ASSERT_TRUE(plain ? value->Set(c.written) : value->SetTyped(c.kind, c.written)) << c.name;
    // The object's own record and the registry are checked separately, since a write could succeed
    // and still leave the record stale.
    EXPECT_EQ(value->RecordedType(), c.type) << c.name;
    EXPECT_EQ(value->RecordedSize(), c.size) << c.name;
    EXPECT_EQ(StoredType(name), c.type) << c.name;
    EXPECT_EQ(StoredSize(name), c.size) << c.name;
    // Read by the object that wrote and by a new one, through both reads.
    ResultRef<RegistryValue> fresh = base_->FindValue(name.c_str());
    ASSERT_TRUE(fresh) << c.name;
    // The first reader goes by the type SetTyped recorded, the second by the type found when
    // FindValue made it; both must lead to the same read.
    for (RegistryValue* reader : {value.get(), fresh.get()}) {
      Variant got;
      // 99 is no text kind, so a GetTyped that left it untouched would fail the check below.
      uint32_t kind = 99;
      reader->GetTyped(got, &kind, c.expand);
      EXPECT_EQ(Describe(got), Describe(c.read)) << c.name;
      EXPECT_EQ(kind, c.readKind) << c.name;
      Variant plainGot;
      reader->Get(plainGot, c.expand);
      EXPECT_EQ(Describe(plainGot), Describe(c.read)) << c.name;
    }
  }
  unsetenv("KESTHUB_REG_KEY_TEST");
}

TEST_P(RegistryValues, TagsWithoutARegistryTypeWriteNothing) {
  struct Case {
    const char* name;
    Variant value;
    uint32_t kind;
  };
  // The last case has a tag that can be written; it is the kind 3 that SetTyped refuses, before it
  // reaches the registry.
  const Case cases[] = {
      {"TDouble", Variant(1.5), 0},
      {"TDate", Variant::FromDate(1000.0), 0},
      {"TError", Variant::WithTag(Processor::TError), 0},
      {"TVariant", Variant::WithTag(Processor::TVariant), 0},
      {"a text of an unknown kind", Variant(u"text"), 3},
  };
  // A known value that has to survive every refused write, in its type as well as its data.
  ASSERT_TRUE(access_.SetDword(kBasePath, u"V", 7));
  for (const auto& c : cases) {
    ResultRef<RegistryValue> value = base_->GetValue(u"V");
    EXPECT_FALSE(value->SetTyped(c.kind, c.value)) << c.name;
    EXPECT_EQ(value->RecordedType(), static_cast<uint32_t>(REG_DWORD)) << c.name;
    EXPECT_EQ(access_.ReadDword(kBasePath, u"V", 0), 7u) << c.name;
    // GetValue gives an object even for a missing value, and a refused write through it must not
    // create the value.
    ResultRef<RegistryValue> missing = base_->GetValue(u"Missing");
    EXPECT_FALSE(missing->SetTyped(c.kind, c.value)) << c.name;
    EXPECT_FALSE(base_->FindValue(u"Missing")) << c.name;
  }
}

TEST_P(RegistryValues, AMissingValueReadsEmptyAndIsCreatedBySet) {
  ResultRef<RegistryValue> value = base_->GetValue(u"New");
  // Starts out as 5, so a TEmpty afterwards shows that Get did overwrite it.
  Variant got(5u);
  value->Get(got, true);
  EXPECT_EQ(got.Tag(), static_cast<uint32_t>(Processor::TEmpty));
  ASSERT_TRUE(value->Set(Variant(u"made")));
  EXPECT_EQ(StoredType(u"New"), static_cast<DWORD>(REG_SZ));
  // The same object that read empty before now reads the text, because Set replaced its recorded
  // type 0 with REG_SZ.
  value->Get(got, false);
  EXPECT_EQ(Describe(got), Describe(Variant(u"made")));
}

TEST_P(RegistryValues, SettingEmptyDeletesAndSaysWhetherItDid) {
  ASSERT_TRUE(access_.SetDword(kBasePath, u"V", 1));
  ResultRef<RegistryValue> value = base_->GetValue(u"V");
  EXPECT_TRUE(value->Set(Variant()));
  EXPECT_FALSE(base_->FindValue(u"V"));
  // The record is cleared together with the value; the Get below depends on it to answer TEmpty.
  EXPECT_EQ(value->RecordedType(), 0u);
  EXPECT_EQ(value->RecordedSize(), 0u);
  Variant got(5u);
  value->Get(got, false);
  EXPECT_EQ(got.Tag(), static_cast<uint32_t>(Processor::TEmpty));
  // Nothing left to delete.
  EXPECT_FALSE(value->Set(Variant()));
  // This object never had a value behind it, so the deletion finds nothing and Set passes that on
  // as false.
  EXPECT_FALSE(base_->GetValue(u"Never")->Set(Variant()));
}

TEST_P(RegistryValues, MalformedSizesReadAsTheirDefaults) {
  struct Case {
    const char* name;
    std::vector<BYTE> data;
    DWORD type;
    Variant read;
  };
  // A REG_DWORD of another size falls back to 0u, a REG_QWORD to TEmpty. The REG_SZ of 3 bytes
  // holds one whole UTF-16 unit and half of a second, and the half is dropped; the one of 4 bytes
  // loses its stored NUL.
  const Case cases[] = {
      {"REG_DWORD of 3 bytes", {1, 2, 3}, REG_DWORD, Variant(0u)},
      {"REG_DWORD of 5 bytes", {1, 2, 3, 4, 5}, REG_DWORD, Variant(0u)},
      {"REG_DWORD of 0 bytes", {}, REG_DWORD, Variant(0u)},
      {"REG_QWORD of 3 bytes", {1, 2, 3}, REG_QWORD, Variant()},
      {"REG_QWORD of 9 bytes", {1, 2, 3, 4, 5, 6, 7, 8, 9}, REG_QWORD, Variant()},
      {"REG_SZ of an odd size", {'a', 0, 'b'}, REG_SZ, Variant(u"a")},
      {"REG_SZ stored with its NUL", {'a', 0, 0, 0}, REG_SZ, Variant(u"a")},
      {"REG_NONE with data", {1, 2}, REG_NONE, Variant()},
      {"type 9 as binary", {7, 8}, 9, Bytes({7, 8})},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(access_.SetValue(kBasePath, u"V", c.data.data(),
                                 static_cast<DWORD>(c.data.size()), c.type))
        << c.name;
    Variant got;
    // A new object for each case, since reads go by the type recorded in the object and each case
    // stores V with its own type.
    base_->GetValue(u"V")->Get(got, true);
    EXPECT_EQ(Describe(got), Describe(c.read)) << c.name;
  }
}

// The NT table with a hook that runs before every read of value data, to
// change the value between the moment it was sized and the read.
class HookedApi final : public Processor::WinSystemApi {
 public:
  LONG RegQueryValueEx(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                       LPDWORD size) const override {
    // Calls with null data only ask for the size or type and pass without the hook. With no hook
    // set, the class behaves as the plain NT table.
    if (data != nullptr && beforeRead) beforeRead();
    return WinSystemApi::RegQueryValueEx(key, name, reserved, type, data, size);
  }
  std::function<void()> beforeRead;
};

class ChangingValues : public ::testing::Test {
 protected:
  // The key goes through hooked_ but the writer through plain_, so a hook that uses writer_ cannot
  // set itself off again.
  ChangingValues()
      : writer_(HKEY_CURRENT_USER, plain_),
        base_(OpenRegistryKey(HKEY_CURRENT_USER, kBasePath, false, hooked_)) {}

  // A failed assertion in here ends only Store; the calling test goes on with the failure noted.
  void Store(const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(writer_.SetValue(kBasePath, u"Bin", bytes.data(),
                                 static_cast<DWORD>(bytes.size()), REG_BINARY));
  }

  PlatformTest::TemporaryPlace place_;
  Processor::WinSystemApi plain_;
  HookedApi hooked_;
  Processor::RegistryAccess writer_;
  ResultRef<RegistryKey> base_;
};

TEST_F(ChangingValues, ABinaryValueThatGrewIsReadAgainAtItsNewSize) {
  Store({1, 2});
  // Records size 2. The hook is installed only afterwards, so the reads it counts are those made
  // by Get.
  ResultRef<RegistryValue> value = base_->GetValue(u"Bin");
  int reads = 0;
  hooked_.beforeRead = [&] {
    // Acts on the first read only: 2 bytes are asked for while 5 are stored, so the second pass
    // reads at size 5 and finds the value unchanged.
    if (reads++ == 0) Store({9, 8, 7, 6, 5});
  };
  Variant got;
  value->Get(got, false);
  EXPECT_EQ(Describe(got), Describe(Bytes({9, 8, 7, 6, 5})));
  EXPECT_EQ(value->RecordedSize(), 5u);
  EXPECT_EQ(reads, 2);
}

TEST_F(ChangingValues, ABinaryValueThatShrankGivesOnlyItsOwnBytes) {
  Store({1, 2, 3, 4, 5, 6});
  ResultRef<RegistryValue> value = base_->GetValue(u"Bin");
  int reads = 0;
  hooked_.beforeRead = [&] {
    // The first read has a buffer of 6 bytes for a value that now has 2. Returning that buffer
    // would add four bytes the value does not have, so the result must come from a second read at
    // size 2.
    if (reads++ == 0) Store({0xAA, 0xBB});
  };
  Variant got;
  value->Get(got, false);
  EXPECT_EQ(Describe(got), Describe(Bytes({0xAA, 0xBB})));
  EXPECT_EQ(value->RecordedSize(), 2u);
}

TEST_F(ChangingValues, ABinaryValueThatKeepsGrowingReadsEmpty) {
  Store({1});
  ResultRef<RegistryValue> value = base_->GetValue(u"Bin");
  std::vector<uint8_t> bytes{1};
  int reads = 0;
  hooked_.beforeRead = [&] {
    ++reads;
    // Every read finds one byte more than it asked for: 2 stored against 1, then 3 against 2, 4
    // against 3 and 5 against 4, after which the attempts are used up.
    bytes.push_back(static_cast<uint8_t>(bytes.size()));
    Store(bytes);
  };
  Variant got(5u);
  value->Get(got, false);
  EXPECT_EQ(got.Tag(), static_cast<uint32_t>(Processor::TEmpty));
  // One read for each attempt and none after giving up.
  EXPECT_EQ(reads, RegistryValue::kMaxBinaryReadAttempts);
}

TEST_F(ChangingValues, ABinaryValueDeletedBeforeTheReadReadsEmpty) {
  Store({1, 2, 3});
  ResultRef<RegistryValue> value = base_->GetValue(u"Bin");
  // The read fails and so does the size query after it, which ends the loop on the first pass. A
  // second read would also fail the test, as there would be nothing left to delete.
  hooked_.beforeRead = [&] { ASSERT_TRUE(writer_.DeleteValue(kBasePath, u"Bin")); };
  Variant got(5u);
  value->Get(got, false);
  EXPECT_EQ(got.Tag(), static_cast<uint32_t>(Processor::TEmpty));
}

}  // namespace
