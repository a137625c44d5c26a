#include "platform/message_table_loader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/byte_stream.h"
#include "platform/resource_file_hook.h"

namespace {

constexpr uint32_t kHeaderSize = 8;
// Text blocks are read in textCount of this size so that a claimed size larger
// than the member costs no more memory than the bytes that are there.
constexpr uint32_t kTextReadChunk = 64 * 1024;

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

bool IsNarrowEntry(uint32_t number) {
  return std::find(std::begin(kNarrowMessageNumbers), std::end(kNarrowMessageNumbers), number) !=
         std::end(kNarrowMessageNumbers);
}

// Where the texts of a block may end: the positions of its NUL bytes and of
// its 16-bit NULs at even offsets, ascending, so that each entry is checked
// by one search however many entries share a long text.
struct TextEnds {
  explicit TextEnds(const std::vector<uint8_t>& block) : size(block.size()) {
    for (size_t i = 0; i < block.size(); ++i) {
      if (block[i] != 0) continue;
      narrow.push_back(i);
      if (i % 2 == 0 && i + 1 < block.size() && block[i + 1] == 0) wide.push_back(i);
    }
  }
  // The entry's text lies inside the block and ends there with its NUL.
  bool Fits(uint32_t offset, bool isNarrow) const {
    if (offset >= size) return false;
    if (!isNarrow && offset % 2 != 0) return false;
    const std::vector<size_t>& ends = isNarrow ? narrow : wide;
    return std::lower_bound(ends.begin(), ends.end(), offset) != ends.end();
  }

  size_t size;
  std::vector<size_t> narrow;
  std::vector<size_t> wide;
};

bool LoadTable(std::unique_ptr<ByteStream> stream, const void** slots, uint32_t count,
               std::unique_ptr<uint8_t[]>& textBlock) {
  if (!stream) return false;

  uint8_t header[kHeaderSize];
  ReadExact(*stream, header, kHeaderSize);
  if (StreamHasError(*stream)) return false;
  const uint32_t entries = ReadU32(header);
  const uint32_t textSize = ReadU32(header + 4);
  if (entries != count) return false;
  if (textSize > kMaxMessageTextSize) return false;

  // `count` is the caller's and trusted; the offsets are read whole.
  std::vector<uint8_t> offsetBytes(static_cast<size_t>(count) * 4);
  for (size_t done = 0; done < offsetBytes.size();) {
    const uint32_t chunk =
        static_cast<uint32_t>(std::min<size_t>(offsetBytes.size() - done, kTextReadChunk));
    ReadExact(*stream, offsetBytes.data() + done, chunk);
    if (StreamHasError(*stream)) return false;
    done += chunk;
  }

  std::vector<uint8_t> block;
  while (block.size() < textSize) {
    const uint32_t chunk =
        std::min<uint32_t>(textSize - static_cast<uint32_t>(block.size()), kTextReadChunk);
    const size_t at = block.size();
    block.resize(at + chunk);
    ReadExact(*stream, block.data() + at, chunk);
    if (StreamHasError(*stream)) return false;
  }
  stream.reset();

  const TextEnds ends(block);
  for (uint32_t i = 0; i < count; ++i) {
    if (!ends.Fits(ReadU32(offsetBytes.data() + 4 * i), IsNarrowEntry(i))) return false;
  }

  // operator new[] aligns for any type, so UTF-16 texts at even offsets are
  // aligned for char16_t.
  std::unique_ptr<uint8_t[]> owned(new (std::nothrow) uint8_t[std::max<size_t>(textSize, 1)]);
  if (!owned) return false;
  if (textSize > 0) std::memcpy(owned.get(), block.data(), textSize);
  for (uint32_t i = 0; i < count; ++i) {
    slots[i] = owned.get() + ReadU32(offsetBytes.data() + 4 * i);
  }
  textBlock = std::move(owned);
  return true;
}

}  // namespace

bool LoadMessageTable(const char* memberName, const void** slots, uint32_t count,
                      std::unique_ptr<uint8_t[]>& textBlock) {
  try {
    return LoadTable(OpenResourceFileThroughHook(memberName), slots, count, textBlock);
  } catch (const std::bad_alloc&) {
    // Start-up treats this as any other failed load.
    return false;
  }
}

bool LoadMessageTableBytes(const uint8_t* bytes, size_t size, const void** slots, uint32_t count,
                           std::unique_ptr<uint8_t[]>& textBlock) {
  try {
    return LoadTable(std::make_unique<MemoryStream>(bytes, size), slots, count, textBlock);
  } catch (const std::bad_alloc&) {
    return false;
  }
}
