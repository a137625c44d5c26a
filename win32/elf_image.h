// The check a library file passes before the loader maps it: the ELF header
// and every program header must lie inside the file, and every segment's
// file bytes too. The loader maps segments past the end of a cut file and
// the process dies with SIGBUS when they are touched; a file that fails
// here is refused as a bad image instead. Used by LoadLibraryExW.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Win32Elf {

// Reads `count` bytes at `offset` of the image into `out`; false when they
// are not all there.
using ReadAt = bool (*)(void* context, uint64_t offset, void* out, size_t count);

// More program headers than this is no library of ours or anyone's.
constexpr uint32_t kMaxProgramHeaders = 4096;

// True when an image of `fileSize` bytes, read through `read`, is a 32-bit
// little-endian ELF file whose header, program headers and segments all lie
// within it. Reads nothing past `fileSize`.
bool ImageFits(uint64_t fileSize, ReadAt read, void* context);

// The same over an image held in memory.
bool ImageFits(const uint8_t* bytes, size_t size);

// The same over the file at `path`; false when it cannot be opened or read.
bool FileFits(const char* path);

}  // namespace Win32Elf
