/*
 * Checks the descriptor reader against real library files with an archive appended and against raw
 * bytes in memory. Results start at a marker value, so each comparison shows which numbers were
 * stored and which were left alone. A table covers the documents and the choice of numbers, and
 * further tests cover a missing file, damaged documents and archives cut short.
 */
#include "plugins/module_descriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/byte_stream.h"
#include "plugins/plugins_test_support.h"
#include "tools/resgen/zip_writer.h"

namespace Processor {
namespace {

namespace fs = std::filesystem;

// Marks a result nobody wrote. It must differ from 0, which an empty element gives, and from the
// numbers in the test documents.
constexpr uint32_t kUnset = 77;

// <m><version><protocol>19</protocol></version></m> in version-1 binary
// XML: ids 0 "m", 1 "version", 2 "protocol", each defined at first use.
const std::string kBinaryDescriptor(
    "BXML\x01\x01"
    "\x00\x01m\x00\x02\x00"
    "\x01\x07version\x00\x02\x00"
    "\x02\x08protocol\x00\x01\x02"
    "19"
    "\x00\x00",
    41);

// A copy of a real shared library in the test folder, with `member` (when
// given) appended in a ZIP archive as the build appends it.
std::string ModuleFile(const std::string& name, const std::optional<std::string>& descriptor,
                       const char* member = "ifx_module.xml") {
  const std::string path = PluginsTest::TemporaryFolder() + "/" + name;
  // Overwrites a file of the same name, so an archive appended to it earlier cannot remain.
  fs::copy_file(KESTHUB_TEST_LIBRARY, path, fs::copy_options::overwrite_existing);
  if (descriptor) {
    Resgen::AppendArchive(path, {{member, std::vector<uint8_t>(descriptor->begin(),
                                                                descriptor->end())}});
  }
  return path;
}

// The default comparison covers all four fields, so one check sees both a wrong number and a write
// that should not have happened.
struct Numbers {
  uint32_t protocol = kUnset, major = kUnset, minor = kUnset, build = kUnset;
  bool operator==(const Numbers&) const = default;
};

// One bit for each number, so kAll is 1 + 2 + 4 + 8. A bit left out makes the test pass null for
// that result.
enum Ask : unsigned { kProtocol = 1, kMajor = 2, kMinor = 4, kBuild = 8, kAll = 15 };

struct Case {
  const char* label;
  std::optional<std::string> descriptor;  // none: a plain library
  unsigned ask;
  bool found;
  Numbers expected;
  // When set, the call must throw and `found` is not looked at; `expected` still is.
  bool raises = false;
  const char* member = "ifx_module.xml";
};

TEST(ModuleDescriptor, ReadsTheNumbersAskedForFromTheAppendedMember) {
  const Case cases[] = {
      {"all four",
       "<module><version><protocol>19</protocol><major>1</major><minor>2</minor>"
       "<build>3</build></version></module>",
       kAll, true, {19, 1, 2, 3}},
      {"protocol only, any root name", "<x><version><protocol>19</protocol></version></x>", kAll,
       true, {19, kUnset, kUnset, kUnset}},
      {"empty major gives 0", "<m><version><major/><minor></minor></version></m>", kAll, true,
       {kUnset, 0, 0, kUnset}},
      {"null protocol pointer reads only major",
       "<m><version><protocol>19</protocol><major>4</major></version></m>", kMajor, true,
       {kUnset, 4, kUnset, kUnset}},
      {"other elements and attributes ignored",
       "<m a='1'><other><protocol>5</protocol></other><version b='2'><protocol>18</protocol>"
       "<extra>zz</extra></version></m>",
       kAll, true, {18, kUnset, kUnset, kUnset}},
      {"no version element", "<m><protocol>19</protocol></m>", kAll, false, {}},
      {"plain library", std::nullopt, kAll, false, {}},
      {"archive without the member", "<m><version><protocol>19</protocol></version></m>", kAll,
       false, {}, false, "other.xml"},
      {"bad XML", "<m><version><protocol>19</version></m>", kAll, false, {}},
      {"binary XML", kBinaryDescriptor, kAll, true, {19, kUnset, kUnset, kUnset}},
      {"bad number keeps the earlier values",
       "<m><version><protocol>19</protocol><major>1x</major><minor>2</minor></version></m>", kAll,
       false, {19, kUnset, kUnset, kUnset}, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path =
        ModuleFile("descriptor" + std::to_string(index++) + ".so", c.descriptor, c.member);
    Numbers got;
    auto read = [&] {
      return ReadModuleDescriptor(String(PluginsTest::Wide(path).c_str()),
                                  (c.ask & kProtocol) ? &got.protocol : nullptr,
                                  (c.ask & kMajor) ? &got.major : nullptr,
                                  (c.ask & kMinor) ? &got.minor : nullptr,
                                  (c.ask & kBuild) ? &got.build : nullptr);
    };
    if (c.raises) {
      EXPECT_THROW(read(), Common::Error);
    } else {
      EXPECT_EQ(read(), c.found);
    }
    // Checked after an exception too: in the row with "1x", protocol keeps its 19, while major and
    // minor stay at 77 because reading stopped at major.
    EXPECT_EQ(got, c.expected);
    fs::remove(path);
  }
}

TEST(ModuleDescriptor, MissingFileIsNoDescriptor) {
  Numbers got;
  EXPECT_FALSE(ReadModuleDescriptor(String(u"/nonexistent/module.so"), &got.protocol, nullptr,
                                    nullptr, nullptr));
  EXPECT_EQ(got, Numbers{});
}

// Every prefix and every single-bit change of a descriptor, text and binary:
// an answer or the conversion error, never a crash or a hang.
TEST(ModuleDescriptor, TruncatedAndFlippedDocumentsAreHandled) {
  const std::string documents[] = {
      "<m><version><protocol>19</protocol><major>1</major><build>3</build></version></m>",
      kBinaryDescriptor};
  auto readBytes = [](const std::string& bytes) {
    MemoryStream stream(bytes.data(), bytes.size());
    Numbers got;
    try {
      const bool found =
          ReadModuleDescriptor(stream, &got.protocol, &got.major, &got.minor, &got.build);
      // Only a false answer has a fixed result, all fields untouched. After true any number may be
      // right, since a flipped bit can turn one digit into another: '9' with its lowest bit
      // changed is '8', so 19 reads as 18. An exception may come after some numbers were stored,
      // so nothing is compared then.
      if (!found) {
        EXPECT_EQ(got, Numbers{});
      }
    } catch (const Common::Error&) {
    }
  };
  for (const std::string& document : documents) {
    for (size_t length = 0; length < document.size(); ++length) readBytes(document.substr(0, length));
    // Goes through the bits in order: bit 13 is in byte 13 / 8 = 1 under the mask 1 << 5 = 32. The
    // 41 bytes of the binary document give 328 variants.
    for (size_t bit = 0; bit < document.size() * 8; ++bit) {
      std::string flipped = document;
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      readBytes(flipped);
    }
  }
}

// An archive cut short is no archive: false, nothing stored.
TEST(ModuleDescriptor, TruncatedArchiveIsNoDescriptor) {
  const std::string path =
      ModuleFile("cut.so", "<m><version><protocol>19</protocol></version></m>");
  const auto size = fs::file_size(path);
  // A ZIP end record without a comment is 22 bytes, so the cuts damage it, remove it whole, and
  // reach into what stands before it. Each cut counts from the original size, so the file only
  // gets shorter from one pass to the next.
  for (uintmax_t cut : {uintmax_t{1}, uintmax_t{22}, uintmax_t{60}}) {
    fs::resize_file(path, size - cut);
    Numbers got;
    EXPECT_FALSE(ReadModuleDescriptor(String(PluginsTest::Wide(path).c_str()), &got.protocol,
                                      nullptr, nullptr, nullptr));
    EXPECT_EQ(got, Numbers{});
  }
  fs::remove(path);
}

}  // namespace
}  // namespace Processor
