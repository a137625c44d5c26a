// Executable blocks as the thunk pools use them: code written through the
// writable view runs at the executable alias.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "siblings/memhost/memhost.h"

namespace {

// The permissions column of /proc/self/maps for the mapping holding `at`.
std::string PermissionsOf(const void* at) {
  // Each line of the maps file begins with "low-high permissions", the addresses in hex and the
  // high end exclusive.
  auto address = reinterpret_cast<uintptr_t>(at);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    auto dash = range.find('-');
    uintptr_t low = std::stoul(range.substr(0, dash), nullptr, 16);
    uintptr_t high = std::stoul(range.substr(dash + 1), nullptr, 16);
    if (address >= low && address < high) return permissions;
  }
  // An unmapped address gives an empty text, which fails the callers' comparisons.
  return "";
}

TEST(ExecutableMemory, ThunkWrittenThroughTheWritableViewRunsAtTheExecPointer) {
  auto* block = static_cast<uint8_t*>(ExecutableMemoryAlloc(0x28));
  ASSERT_NE(block, nullptr);
  const uint8_t code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 42; ret
  std::memcpy(block + 8, code, sizeof code);
  // The second argument may point inside the block; its offset is carried over, so the code
  // written at byte 8 is found at the same place in the executable view.
  void* exec = ExecutableMemoryGetExecPointer(block, block + 8);
  ASSERT_NE(exec, nullptr);
  EXPECT_NE(exec, static_cast<void*>(block + 8));
  auto function = reinterpret_cast<int (*)()>(exec);
  EXPECT_EQ(function(), 42);
  ExecutableMemoryFree(block);
}

TEST(ExecutableMemory, NoViewIsWritableAndExecutableAtOnce) {
  // With the 16-byte header, 0x28 takes one 64-byte unit and 0x500 takes 21, both from a shared
  // arena; 100000 takes 1563, above the limit of 512, and gets its own arena.
  for (size_t size : {size_t{0x28}, size_t{0x500}, size_t{100000}}) {
    auto* block = static_cast<uint8_t*>(ExecutableMemoryAlloc(size));
    ASSERT_NE(block, nullptr) << size;
    void* exec = ExecutableMemoryGetExecPointer(block, block);
    // Both lookups must come before the free, which unmaps the arena of the largest block.
    std::string writable = PermissionsOf(block);
    std::string executable = PermissionsOf(exec);
    // The fourth character, which tells shared from private mappings, is left out.
    EXPECT_EQ(writable.substr(0, 3), "rw-") << size;
    EXPECT_EQ(executable.substr(0, 3), "r-x") << size;
    ExecutableMemoryFree(block);
  }
}

TEST(ExecutableMemory, BlocksAreZeroedDistinctAndRangeChecked) {
  auto* a = static_cast<uint8_t*>(ExecutableMemoryAlloc(0x500));
  auto* b = static_cast<uint8_t*>(ExecutableMemoryAlloc(0x500));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (size_t i = 0; i < 0x500; ++i) ASSERT_EQ(a[i], 0) << i;
  std::memset(a, 0xcc, 0x500);  // must not reach b
  for (size_t i = 0; i < 0x500; ++i) ASSERT_EQ(b[i], 0) << i;
  // One byte before the block lies in its header, outside the range that may be translated.
  EXPECT_EQ(ExecutableMemoryGetExecPointer(a, a - 1), nullptr);
  // A 0x500 request has 21 * 64 - 16 = 1328 usable bytes, so an offset of 4096 is out of range.
  EXPECT_EQ(ExecutableMemoryGetExecPointer(a, a + 0x1000), nullptr);
  EXPECT_EQ(ExecutableMemoryGetExecPointer(nullptr, a), nullptr);
  ExecutableMemoryFree(a);
  ExecutableMemoryFree(b);
  ExecutableMemoryFree(nullptr);
}

// Pointers that are no live block of this library, including ones right
// after an unreadable page and a large block freed twice, are refused
// without touching memory that is not there.
TEST(ExecutableMemory, ForeignAndFreedBlocksAreRefusedWithoutReadingAroundThem) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* pages = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(pages, MAP_FAILED);
  // A header would sit in the 16 bytes before the block, so looking for one here before checking
  // the arenas would crash the test.
  ASSERT_EQ(mprotect(pages, page, PROT_NONE), 0);
  uint8_t* foreign = pages + page;  // the bytes before it cannot be read
  EXPECT_EQ(ExecutableMemoryGetExecPointer(foreign, foreign), nullptr);
  ExecutableMemoryFree(foreign);
  munmap(pages, 2 * page);

  struct Case {
    const char* name;
    size_t size;
  };
  const Case cases[] = {{"shared arena", 0x28}, {"arena of its own", 100000}};
  for (const Case& c : cases) {
    auto* block = static_cast<uint8_t*>(ExecutableMemoryAlloc(c.size));
    ASSERT_NE(block, nullptr) << c.name;
    // This address is in a live arena but no live header precedes it, so the magic check refuses
    // it.
    EXPECT_EQ(ExecutableMemoryGetExecPointer(block + 64, block + 64), nullptr)
        << c.name << ": an address inside a block is not a block";
    ExecutableMemoryFree(block);
    // The shared arena is still mapped and its header is marked dead; the dedicated arena is gone
    // from the list, so its old memory is not read.
    EXPECT_EQ(ExecutableMemoryGetExecPointer(block, block), nullptr) << c.name;
    // Were it accepted, the shared arena would subtract the same units from its count twice.
    ExecutableMemoryFree(block);  // a second free changes nothing
  }
}

TEST(ExecutableMemory, RefusesEmptyAndOversizedRequests) {
  EXPECT_EQ(ExecutableMemoryAlloc(0), nullptr);
  EXPECT_EQ(ExecutableMemoryAlloc(MEMHOST_MAX_EXECUTABLE_BLOCK + 1), nullptr);
}

TEST(ExecutableMemory, FreedUnitsAreReusedZeroed) {
  auto* a = static_cast<uint8_t*>(ExecutableMemoryAlloc(0x300));
  ASSERT_NE(a, nullptr);
  // Dirties the units before they are freed. The search takes the first run that fits, so the next
  // request of this size lands on them again, and the bytes would show through if claiming a block
  // did not clear it.
  std::memset(a, 0xcc, 0x300);
  ExecutableMemoryFree(a);
  auto* b = static_cast<uint8_t*>(ExecutableMemoryAlloc(0x300));
  ASSERT_NE(b, nullptr);
  for (size_t i = 0; i < 0x300; ++i) ASSERT_EQ(b[i], 0) << i;
  ExecutableMemoryFree(b);
}

}  // namespace
