// The archive appended to a copy of a small file, read back through the
// resource loader library's entry points by path and member name, as the
// library reads its own file.
#include "tools/resgen/zip_writer.h"

#include <gtest/gtest.h>

#include "siblings/resource/resource.h"
#include "tools/resgen/string_table.h"
#include "tools/resgen/test_support.h"

namespace Resgen {
namespace {

// SetUp writes a patterned 3000-byte file and prepares two members but appends nothing, so each
// test starts from the bare file and chooses its own steps. ReadMember goes through the resource
// library and does not parse the ZIP itself, so the archive is judged by a reader that opens it in
// place.
class AppendedArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty folder path the file would become "/libsmall.so" in the root; a fatal failure
    // here also keeps the test body from running.
    ASSERT_FALSE(dir_.path().empty());
    library_ = dir_.path() + "/libsmall.so";
    prefix_.resize(3000);
    // The cast keeps the low byte, so the pattern repeats every 256 bytes: index 9 gives 279 - 256
    // = 23.
    for (size_t i = 0; i < prefix_.size(); ++i) prefix_[i] = static_cast<uint8_t>(i * 31);
    prefix_[0] = 0x7f;
    WriteFileBytes(library_, prefix_);
    message_.resize(20000);
    // The bytes repeat every 251, so the member deflates to far less than 20000 bytes and reading
    // it back needs real decompression.
    for (size_t i = 0; i < message_.size(); ++i) message_[i] = static_cast<uint8_t>(i % 251);
    members_ = {{"kesthub.msg", message_},
                {"kesthub.xml", BuildStringTable({{"plugins_key", "Software\\Tolvend"},
                                                  {"id_value", "Id"}})}};
  }

  std::vector<uint8_t> ReadMember(const std::string& member) {
    RESOURCE_HANDLE file = 0;
    // Widens char by char, which is right for ASCII paths only.
    std::u16string path(library_.begin(), library_.end());
    EXPECT_TRUE(OpenResourceFileExtApi(&file, path.c_str(), member.c_str(), 0)) << member;
    // The empty result makes the caller's comparison fail, and the calls below are not made with
    // handle 0.
    if (file == 0) return {};
    ULONGLONG size = 0;
    EXPECT_TRUE(SizeResourceFileApi(file, &size));
    // Ten bytes more than the member holds: a count equal to the size then shows that the read
    // stopped at the member's end and not at the buffer's.
    std::vector<uint8_t> data(static_cast<size_t>(size) + 10);
    DWORD count = 0;
    EXPECT_TRUE(ReadResourceFileApi(file, data.data(), static_cast<DWORD>(data.size()), &count));
    EXPECT_EQ(count, size);
    data.resize(count);
    CloseResourceFileApi(file);
    return data;
  }

  TempDir dir_;
  std::string library_;
  std::vector<uint8_t> prefix_;
  std::vector<uint8_t> message_;
  std::vector<ArchiveMember> members_;
};

TEST_F(AppendedArchiveTest, MembersReadBackThroughTheResourceLibrary) {
  AppendArchive(library_, members_);
  std::vector<uint8_t> file = ReadFileBytes(library_);
  ASSERT_GT(file.size(), prefix_.size());
  // Appending must leave the original bytes in front untouched.
  EXPECT_TRUE(std::equal(prefix_.begin(), prefix_.end(), file.begin()));
  EXPECT_EQ(LoadU32(file, prefix_.size()), 0x04034b50u);  // the first member starts there
  EXPECT_EQ(ReadMember("kesthub.msg"), message_);
  EXPECT_EQ(ReadMember("kesthub.xml"), members_[1].data);

  RESOURCE_HANDLE loader = 0;
  std::u16string path(library_.begin(), library_.end());
  ASSERT_TRUE(CreateResourceLoaderApi(&loader, path.c_str(), "kesthub.xml", 0));
  ASSERT_TRUE(ValidResourceLoaderApi(loader));
  // Must stop the test on null, because the next line builds a string from the pointer.
  ASSERT_NE(StringResourceLoaderApi(loader, "plugins_key"), nullptr);
  EXPECT_EQ(std::u16string(StringResourceLoaderApi(loader, "plugins_key")),
            u"Software\\Tolvend");
  EXPECT_EQ(std::u16string(StringResourceLoaderApi(loader, "id_value")), u"Id");
  // This name is not in the table, and the lookup answers with null.
  EXPECT_EQ(StringResourceLoaderApi(loader, "path_value"), nullptr);
  FreeResourceLoaderApi(loader);
}

TEST_F(AppendedArchiveTest, AppendingAgainReplacesTheArchive) {
  AppendArchive(library_, members_);
  std::vector<uint8_t> once = ReadFileBytes(library_);
  // The second run has to find the first archive's start at 3000 again; otherwise a second archive
  // would follow the first and the file would grow.
  AppendArchive(library_, members_);
  EXPECT_EQ(ReadFileBytes(library_), once);
  // Ten equal bytes make the new archive much shorter than the old one, so this run covers the cut
  // as well as the overwriting.
  members_[0].data.assign(10, 'z');
  AppendArchive(library_, members_);
  std::vector<uint8_t> changed = ReadFileBytes(library_);
  EXPECT_TRUE(std::equal(prefix_.begin(), prefix_.end(), changed.begin()));
  EXPECT_EQ(ReadMember("kesthub.msg"), members_[0].data);
}

TEST_F(AppendedArchiveTest, DamageGivesErrorsNotCrashes) {
  AppendArchive(library_, members_);
  const std::vector<uint8_t> good = ReadFileBytes(library_);
  std::u16string path(library_.begin(), library_.end());
  struct Case {
    const char* name;
    // Cutting 5 bytes leaves 17 of the 22-byte end record. Cutting 40 takes the whole record and
    // the last 18 bytes of the directory. The half cut falls at the prefix plus half of the
    // archive's length.
    std::vector<uint8_t> file;
    const char* member;
  } cases[] = {
      {"missing member", good, "kesthub.bin"},
      {"end record cut", std::vector<uint8_t>(good.begin(), good.end() - 5), "kesthub.msg"},
      {"directory cut", std::vector<uint8_t>(good.begin(), good.end() - 40), "kesthub.msg"},
      {"archive cut in half",
       std::vector<uint8_t>(good.begin(), good.begin() + (prefix_.size() + good.size()) / 2),
       "kesthub.msg"},
      {"no archive", prefix_, "kesthub.msg"},
  };
  for (auto& c : cases) {
    // Rewrites the file whole, so the damage of one case does not carry over to the next.
    WriteFileBytes(library_, c.file);
    RESOURCE_HANDLE file = 0;
    EXPECT_FALSE(OpenResourceFileExtApi(&file, path.c_str(), c.member, 0)) << c.name;
    EXPECT_EQ(file, 0u) << c.name;
    std::vector<uint8_t> error(RESOURCE_ERROR_BUFFER_SIZE);
    // The open gave no handle, so the error is fetched with handle 0. The expected code is the
    // same in all cases: a missing member and a broken archive are not told apart here.
    ASSERT_TRUE(GetResourceFileErrorApi(0, error.data())) << c.name;
    EXPECT_EQ(error[0], 0x01) << c.name;
    EXPECT_EQ(LoadU32(error, 1), 0x40011u) << c.name;
  }
}

TEST(ArchiveLengthTest, AFileWithoutArchiveKeepsItsLength) {
  // 0x50 is also the first byte of the ZIP signatures as stored, so the file resembles one without
  // holding any.
  std::vector<uint8_t> plain(100, 0x50);
  EXPECT_EQ(LengthWithoutArchive(plain, 0, plain.size()), 100u);
  std::vector<uint8_t> withArchive = plain;
  // Built for base 100, the very place where it is then appended, so its offsets fit and the
  // length before it is found.
  std::vector<uint8_t> archive = BuildArchive({{"m", {1, 2, 3}}}, plain.size());
  withArchive.insert(withArchive.end(), archive.begin(), archive.end());
  EXPECT_EQ(LengthWithoutArchive(withArchive, 0, withArchive.size()), 100u);
  // An end record whose offsets do not fit this file is not taken as ours.
  std::vector<uint8_t> shifted = BuildArchive({{"m", {1, 2, 3}}}, 7);
  withArchive.resize(plain.size());
  withArchive.insert(withArchive.end(), shifted.begin(), shifted.end());
  // Built for base 7 but standing at 100, the directory's offset is 93 too low, so its end misses
  // the end record and the full size comes back.
  EXPECT_EQ(LengthWithoutArchive(withArchive, 0, withArchive.size()), withArchive.size());
}

}  // namespace
}  // namespace Resgen
