#include "platform/message_table_loader.h"

#include <algorithm>
#include <cstring>
#include <vector>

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

// The entry's text lies inside the block and ends there with its NUL.
bool TextFits(const std::vector<uint8_t>& block, uint32_t offset, bool narrow) {
  const size_t size = block.size();
  if (offset >= size) return false;
  if (narrow) return std::memchr(block.data() + offset, 0, size - offset) != nullptr;
  if (offset % 2 != 0) return false;
  for (size_t i = offset; i + 1 < size; i += 2) {
    if (block[i] == 0 && block[i + 1] == 0) return true;
  }
  return false;
}

}  // namespace

bool LoadMessageTable(const char* memberName, const void** slots, uint32_t count,
                      std::unique_ptr<uint8_t[]>& textBlock) {
  std::unique_ptr<ByteStream> stream = OpenResourceFileThroughHook(memberName);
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

  for (uint32_t i = 0; i < count; ++i) {
    if (!TextFits(block, ReadU32(offsetBytes.data() + 4 * i), IsNarrowEntry(i))) return false;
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
