// The archive a built library carries in its section: found in the library
// as built and once stripped, and the ELF fields that lead to it never
// lead outside the file, however they are damaged.
#include "siblings/resource/archive_member.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "win32/test_folder.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector rather
// than an error, so callers check the size.
std::vector<uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ArchiveSection : public ::testing::Test {
 protected:
  // Each test works on its own copy, so stripping it leaves the built library untouched.
  void SetUp() override {
    library_ = dir_ / "libkesthub.so";
    fs::copy_file(KESTHUB_LIBRARY_FILE, library_);
  }
  // Declared before dir_, whose initialiser calls place_.Dir(); members are initialised in
  // declaration order.
  Win32Testing::TemporaryFolder place_{"kesthub-section"};
  const fs::path dir_{place_.Dir()};
  fs::path library_;
};

TEST_F(ArchiveSection, BuiltAndStrippedLibrariesCarryTheirMembers) {
  // The order matters: stripping rewrites the same copy in place, so the unstripped library has to
  // be read first.
  for (const char* step : {"as built", "stripped"}) {
    if (std::string(step) == "stripped") {
      const std::string command = std::string(KESTHUB_STRIP) + " '" + library_.string() + "'";
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    for (const char* member : {"kesthub.msg", "kesthub.xml"}) {
      std::vector<uint8_t> data;
      Resource::ResourceError error;
      EXPECT_TRUE(Resource::ReadArchiveMember(library_.string(), member, data, error))
          << step << " " << member << ": " << error.text;
      EXPECT_FALSE(data.empty()) << step << " " << member;
    }
  }
}

// A memory file holding the library, changed a byte or a length at a time.
class DamagedSection : public ArchiveSection {
 protected:
  void SetUp() override {
    ArchiveSection::SetUp();
    bytes_ = ReadFile(library_);
    // More than 52 bytes means the whole ELF32 header is there, so the tests may index bytes_[32]
    // to bytes_[35] and flip each header byte.
    ASSERT_GT(bytes_.size(), 52u);
    fd_ = memfd_create("library", MFD_CLOEXEC);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(pwrite(fd_, bytes_.data(), bytes_.size(), 0), static_cast<ssize_t>(bytes_.size()));
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when fd_ may still be -1.
    if (fd_ >= 0) close(fd_);
    ArchiveSection::TearDown();
  }
  // Found or not, a section found lies inside the first `size` bytes.
  void ExpectInside(uint64_t size, const std::string& what) {
    uint64_t offset = 0, length = 0;
    if (Resource::FindArchiveSection(fd_, size, &offset, &length)) {
      EXPECT_LE(offset, size) << what;
      // Comparing with size - offset instead of adding offset and length keeps the check free of
      // overflow.
      EXPECT_LE(length, size - offset) << what;
    }
  }

  std::vector<uint8_t> bytes_;
  int fd_ = -1;
};

TEST_F(DamagedSection, TruncatedFilesAreReadWithinTheirLength) {
  uint64_t offset = 0, length = 0;
  ASSERT_TRUE(Resource::FindArchiveSection(fd_, bytes_.size(), &offset, &length));
  // The section table's offset, little-endian at header byte 32: bytes 34 12 00 00 give 0x1234.
  // The top byte is widened before its shift, since a value of 0x80 or more would reach the sign
  // bit of an int.
  const uint64_t table = bytes_[32] | bytes_[33] << 8 | bytes_[34] << 16 |
                         static_cast<uint64_t>(bytes_[35]) << 24;
  for (uint64_t size : {uint64_t{0}, uint64_t{4}, uint64_t{51}, uint64_t{52}, offset,
                        offset + length - 1, table, table + 40, uint64_t{bytes_.size() - 1}}) {
    ASSERT_EQ(ftruncate(fd_, static_cast<off_t>(size)), 0);
    ExpectInside(size, "truncated to " + std::to_string(size));
  }
}

TEST_F(DamagedSection, FlippedHeaderAndTableBitsNeverLeadOutside) {
  const uint64_t table = bytes_[32] | bytes_[33] << 8 | bytes_[34] << 16 |
                         static_cast<uint64_t>(bytes_[35]) << 24;
  std::vector<uint64_t> places;
  for (uint64_t i = 0; i < 52; ++i) places.push_back(i);
  // From the start of the section table to the end of the file, so whatever follows the table is
  // flipped too.
  for (uint64_t i = table; i < bytes_.size(); ++i) places.push_back(i);
  for (uint64_t place : places) {
    for (int bit = 0; bit < 8; ++bit) {
      const uint8_t flipped = static_cast<uint8_t>(bytes_[place] ^ (1u << bit));
      ASSERT_EQ(pwrite(fd_, &flipped, 1, static_cast<off_t>(place)), 1);
      ExpectInside(bytes_.size(), "byte " + std::to_string(place) + " bit " + std::to_string(bit));
      // Putting the original byte back makes every probe differ from the intact library in exactly
      // one bit.
      ASSERT_EQ(pwrite(fd_, &bytes_[place], 1, static_cast<off_t>(place)), 1);
    }
  }
}

}  // namespace
