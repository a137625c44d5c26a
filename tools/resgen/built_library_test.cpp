// The resources of the built libkesthub.so, read through the resource
// loader library as the library reads them at start-up.
#include <gtest/gtest.h>

#include <cstring>

#include "siblings/resource/resource.h"
#include "tools/resgen/test_support.h"

namespace Resgen {
namespace {

constexpr uint32_t kMessageCount = 984;

// Each byte is widened by itself, so the path has to be plain ASCII.
std::u16string LibraryPath() {
  std::string path = KESTHUB_LIBRARY_FILE;
  return std::u16string(path.begin(), path.end());
}

// Gives an empty vector when the member cannot be opened, sized or read in full, so callers check
// the size before they use the data.
std::vector<uint8_t> ReadLibraryMember(const char* member) {
  RESOURCE_HANDLE file = 0;
  std::u16string path = LibraryPath();
  if (!OpenResourceFileExtApi(&file, path.c_str(), member, 0)) return {};
  ULONGLONG size = 0;
  std::vector<uint8_t> data;
  if (SizeResourceFileApi(file, &size)) {
    data.resize(static_cast<size_t>(size));
    DWORD count = 0;
    if (!ReadResourceFileApi(file, data.data(), static_cast<DWORD>(size), &count) ||
        count != size) {
      data.clear();
    }
  }
  CloseResourceFileApi(file);
  return data;
}

// Reads low byte first up to a zero unit. The loop condition needs both bytes of a unit inside the
// block, and text that runs off the end yields a marker string instead of a partial result.
std::u16string Utf16At(const std::vector<uint8_t>& block, size_t at) {
  std::u16string text;
  for (; at + 1 < block.size(); at += 2) {
    char16_t unit = static_cast<char16_t>(block[at] | (block[at + 1] << 8));
    if (unit == 0) return text;
    text += unit;
  }
  return u"<unterminated>";
}

TEST(BuiltLibraryTest, MessageTableHasItsLayout) {
  std::vector<uint8_t> table = ReadLibraryMember("kesthub.msg");
  ASSERT_GE(table.size(), 8u);
  ASSERT_EQ(LoadU32(table, 0), kMessageCount);
  const uint32_t textSize = LoadU32(table, 4);
  ASSERT_EQ(table.size(), 8u + 4u * kMessageCount + textSize);
  // Offsets count from the start of the text, which follows two header words and one offset per
  // message: 8 + 4 * 984 = 3944 bytes into the table.
  std::vector<uint8_t> block(table.begin() + 8 + 4 * kMessageCount, table.end());
  auto offset = [&](uint32_t number) { return LoadU32(table, 8 + 4 * number); };

  // These messages are stored as 8-bit text. Reading them as UTF-16 would pair up their
  // characters, so the first loop skips them.
  const uint32_t narrow[] = {214, 215, 216, 507, 844, 862, 983};
  size_t utf16End = 0;
  for (uint32_t number = 0; number < kMessageCount; ++number) {
    ASSERT_LT(offset(number), textSize) << number;
    if (std::find(std::begin(narrow), std::end(narrow), number) != std::end(narrow)) continue;
    std::u16string text = Utf16At(block, offset(number));
    ASSERT_NE(text, u"<unterminated>") << number;
    // Tracks the end of the furthest UTF-16 text with its two-byte terminator. A maximum is needed
    // because equal messages share one offset, so offsets need not rise with the number.
    utf16End = std::max(utf16End, offset(number) + 2 * (text.size() + 1));
  }
  // The 8-bit texts must lie beyond all UTF-16 ones, and each needs a zero byte before the block
  // ends.
  for (uint32_t number : narrow) {
    EXPECT_GE(offset(number), utf16End) << number;
    EXPECT_NE(std::memchr(&block[offset(number)], 0, textSize - offset(number)), nullptr);
  }
  EXPECT_EQ(Utf16At(block, offset(171)), u"Cannot load dynamic library.");
  EXPECT_EQ(Utf16At(block, offset(342)),
            u"Failed to convert value \"{0}\" of enumerator \"{1}\" to string value.");
  // This is the wording BuildMessageTable gives a number that has no entry in the source.
  EXPECT_EQ(Utf16At(block, offset(5)), u"Message 5.");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[offset(983)])).rfind("ANSI,", 0), 0u);
}

TEST(BuiltLibraryTest, ResourceStringsAreThere) {
  RESOURCE_HANDLE loader = 0;
  std::u16string path = LibraryPath();
  ASSERT_TRUE(CreateResourceLoaderApi(&loader, path.c_str(), "kesthub.xml", 0));
  struct Case {
    const char* name;
    const char16_t* value;
  } cases[] = {
      {"plugins_key", u"Software\\Tolvend\\Kestrum\\Plugins"},
      {"path_value", u"Path"},
      {"id_value", u"Id"},
      {"version_value", u"Version"},
      {"run_in_separate_process_value", u"RunInSeparateProcess"},
      {"attach_to_process_value", u"AttachToExistingProcess"},
      {"family_plugin_value", u"Family"},
      {"reg_common_components", u"Software\\Tolvend\\CommonComponents"},
  };
  for (auto& c : cases) {
    const char16_t* value = StringResourceLoaderApi(loader, c.name);
    ASSERT_NE(value, nullptr) << c.name;
    EXPECT_EQ(std::u16string(value), c.value) << c.name;
  }
  FreeResourceLoaderApi(loader);
}

}  // namespace
}  // namespace Resgen
