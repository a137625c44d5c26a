// The image check over real ELF files (this program's own) and over cut and
// damaged copies of them held in memory.
#include "win32/elf_image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace {

// The running test program serves as the sample, so the tests hold only when it is itself built as
// a 32-bit little-endian ELF file.
std::vector<uint8_t> OwnImage() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The least size that holds the header, the program headers and every
// segment's file bytes.
size_t LeastSize(const std::vector<uint8_t>& image) {
  // Reads the headers without bounds checks, which is fine only for the whole, undamaged image.
  Elf32_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  size_t least = header.e_phoff + size_t{header.e_phnum} * sizeof(Elf32_Phdr);
  for (uint32_t i = 0; i < header.e_phnum; ++i) {
    Elf32_Phdr segment;
    std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    // Empty segments are skipped as the check skips them; counting their offsets could put the
    // limit higher than the real one.
    if (segment.p_filesz != 0) least = std::max<size_t>(least, segment.p_offset + segment.p_filesz);
  }
  return least;
}

TEST(ElfImage, ThisProgramFitsAsFileAndInMemory) {
  const std::vector<uint8_t> image = OwnImage();
  ASSERT_GT(image.size(), sizeof(Elf32_Ehdr));
  EXPECT_TRUE(Win32Elf::FileFits("/proc/self/exe"));
  EXPECT_TRUE(Win32Elf::ImageFits(image.data(), image.size()));
  EXPECT_FALSE(Win32Elf::FileFits("/nonexistent/libnothing.so"));
  // Opening the folder can succeed; it is the file type that refuses it.
  EXPECT_FALSE(Win32Elf::FileFits("/proc/self")) << "a folder";
}

TEST(ElfImage, EveryCutBeforeTheLastSegmentsEndFails) {
  const std::vector<uint8_t> image = OwnImage();
  const size_t least = LeastSize(image);
  // The sizes below include least + 1, which would pass the end of the vector if nothing followed
  // the last segment.
  ASSERT_LT(least, image.size()) << "the section headers follow the segments";
  // The 32-bit ELF header is 52 bytes: 51 cuts into it, while 52 and 53 hold it but not the
  // program headers. least - 1 and least stand on either side of the limit.
  std::vector<size_t> sizes = {0, 1, 4, 51, 52, 53, least - 1, least, least + 1, image.size()};
  // Adds 63 cuts spread evenly below the limit, so that they fall within segments as well as at
  // the edges.
  for (size_t step = 1; step < 64; ++step) sizes.push_back(least * step / 64);
  for (size_t size : sizes) {
    EXPECT_EQ(Win32Elf::ImageFits(image.data(), size), size >= least) << size;
  }
}

TEST(ElfImage, DamagedHeadersAreRefused) {
  const std::vector<uint8_t> image = OwnImage();
  Elf32_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  struct Case {
    const char* what;
    void (*damage)(std::vector<uint8_t>& bytes, const Elf32_Ehdr& header);
  } const cases[] = {
      {"magic", [](auto& b, const auto&) { b[1] = 'F'; }},
      {"64-bit class", [](auto& b, const auto&) { b[EI_CLASS] = ELFCLASS64; }},
      {"big-endian", [](auto& b, const auto&) { b[EI_DATA] = ELFDATA2MSB; }},
      {"no program headers",
       [](auto& b, const auto&) { std::memset(&b[offsetof(Elf32_Ehdr, e_phnum)], 0, 2); }},
      {"program header size",
       [](auto& b, const auto&) { b[offsetof(Elf32_Ehdr, e_phentsize)] = 56; }},
      {"program headers past the end",
       [](auto& b, const auto&) {
         // The table's end would wrap round in 32 bits and seem to lie inside the file; the check
         // must add and compare in 64.
         const uint32_t at = 0xfffffff0;
         std::memcpy(&b[offsetof(Elf32_Ehdr, e_phoff)], &at, 4);
       }},
      {"too many program headers",
       [](auto& b, const auto&) {
         // 65535 is above kMaxProgramHeaders, so the count is refused before the table's size
         // matters.
         const uint16_t n = 0xffff;
         std::memcpy(&b[offsetof(Elf32_Ehdr, e_phnum)], &n, 2);
       }},
      {"a segment's offset wraps",
       [](auto& b, const auto& h) {
         // In 32 bits 0xffffff00 + 0x200 wraps to 0x100, which would look like an end well inside
         // the file.
         const uint32_t at = 0xffffff00;
         std::memcpy(&b[h.e_phoff + offsetof(Elf32_Phdr, p_offset)], &at, 4);
         const uint32_t n = 0x200;
         std::memcpy(&b[h.e_phoff + offsetof(Elf32_Phdr, p_filesz)], &n, 4);
       }},
      {"a segment longer than the file",
       [](auto& b, const auto& h) {
         // A length equal to the whole file fits only at offset 0, so this case counts on the
         // second program header having a later offset.
         const auto n = static_cast<uint32_t>(b.size());
         std::memcpy(&b[h.e_phoff + sizeof(Elf32_Phdr) + offsetof(Elf32_Phdr, p_filesz)], &n, 4);
       }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each row keeps one kind of damage from causing the refusal expected of the
    // next.
    std::vector<uint8_t> bytes = image;
    c.damage(bytes, header);
    EXPECT_FALSE(Win32Elf::ImageFits(bytes.data(), bytes.size())) << c.what;
  }
}

// Flipped bits in the header and program headers give an answer, never a
// read past the image (the sanitizer builds would see one).
TEST(ElfImage, FlippedBitsGiveAnAnswer) {
  const std::vector<uint8_t> image = OwnImage();
  Elf32_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  // Bits are flipped only up to the end of the program headers, since the check reads nothing
  // behind them.
  const size_t span = header.e_phoff + size_t{header.e_phnum} * sizeof(Elf32_Phdr);
  // The copy ends exactly where the last needed byte does, with no spare bytes after it, so that a
  // read too far leaves the vector's contents.
  std::vector<uint8_t> bytes(image.begin(), image.begin() + static_cast<long>(LeastSize(image)));
  // The fixed seed repeats the same flips on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    const size_t bit = random() % (span * 8);
    bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    (void)Win32Elf::ImageFits(bytes.data(), bytes.size());
    // A second XOR with the same mask restores the bit, so each round has a single damaged bit.
    // The last check would fail if damage to a needed field had stayed behind.
    bytes[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
  }
  EXPECT_TRUE(Win32Elf::ImageFits(bytes.data(), bytes.size()));
}

}  // namespace
