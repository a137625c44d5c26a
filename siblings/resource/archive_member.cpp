#include "siblings/resource/archive_member.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Resource {
namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct FileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;
using FilePtr = std::unique_ptr<zip_file_t, FileCloser>;

bool Fail(ResourceError& error, uint32_t site, std::string text, const std::string& token) {
  error.code = kErrorOpen;
  error.site = site;
  error.text = std::move(text);
  error.token = token;
  return false;
}

std::string ZipErrorText(int code) {
  zip_error_t zipError;
  zip_error_init_with_code(&zipError, code);
  std::string text = zip_error_strerror(&zipError);
  zip_error_fini(&zipError);
  return text;
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
  return pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

}  // namespace

bool FindArchiveSection(int fd, uint64_t fileSize, uint64_t* offset, uint64_t* length) {
  // ELF32, little-endian: the header and the section table's fields used.
  constexpr size_t kHeaderSize = 52, kSectionEntrySize = 40;
  constexpr uint32_t kMaxSections = 4096, kMaxNamesSize = 1u << 20;
  constexpr uint32_t kNoBits = 8;
  uint8_t header[kHeaderSize];
  if (fileSize < kHeaderSize || !ReadAt(fd, 0, header, sizeof header)) return false;
  if (std::memcmp(header, "\x7f" "ELF", 4) != 0 || header[4] != 1 || header[5] != 1) return false;
  const uint64_t table = Le32(header + 32);
  const uint32_t entrySize = Le16(header + 46), count = Le16(header + 48);
  const uint32_t namesIndex = Le16(header + 50);
  if (entrySize != kSectionEntrySize || count == 0 || count > kMaxSections ||
      namesIndex >= count || table > fileSize || count * kSectionEntrySize > fileSize - table)
    return false;
  std::vector<uint8_t> sections(count * kSectionEntrySize);
  if (!ReadAt(fd, table, sections.data(), sections.size())) return false;
  const uint8_t* names = sections.data() + namesIndex * kSectionEntrySize;
  const uint64_t namesOffset = Le32(names + 16), namesSize = Le32(names + 20);
  if (namesSize == 0 || namesSize > kMaxNamesSize || namesOffset > fileSize ||
      namesSize > fileSize - namesOffset)
    return false;
  std::vector<char> text(namesSize + 1, '\0');  // a final NUL of our own
  if (!ReadAt(fd, namesOffset, text.data(), namesSize)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = sections.data() + i * kSectionEntrySize;
    const uint32_t name = Le32(entry);
    if (name >= namesSize || std::strcmp(text.data() + name, kArchiveSectionName) != 0) continue;
    const uint64_t start = Le32(entry + 16), size = Le32(entry + 20);
    if (Le32(entry + 4) == kNoBits || size == 0 || start > fileSize || size > fileSize - start)
      return false;
    *offset = start;
    *length = size;
    return true;
  }
  return false;
}

bool ReadArchiveMember(const std::string& path, const std::string& member,
                       std::vector<uint8_t>& data, ResourceError& error) {
  data.clear();
  // Only a regular file is read: a path naming a FIFO or a device would
  // block or never end. O_NONBLOCK keeps the open itself from waiting.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return Fail(error, 0x01, std::string("Cannot open the resource archive: ") + std::strerror(errno),
                path);
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return Fail(error, 0x09, "The resource archive is not a regular file.", path);
  }
  int openError = 0;
  // ZIP_CHECKCONS compares every local header with the central directory, so
  // an archive whose two copies of a size disagree is refused up front. On
  // success the archive owns the descriptor.
  // An archive appended to the file comes first (a module given resources
  // after it was built); a file that ends in none may carry one in its
  // section.
  ArchivePtr archive(zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &openError));
  uint64_t start = 0, length = 0;
  if (!archive && openError == ZIP_ER_NOZIP &&
      FindArchiveSection(fd, static_cast<uint64_t>(info.st_size), &start, &length)) {
    FILE* stream = fdopen(fd, "rb");
    if (stream == nullptr) {
      close(fd);
      return Fail(error, 0x01, "Cannot open the resource archive.", path);
    }
    fd = -1;  // the stream's now
    zip_error_t zipError;
    zip_error_init(&zipError);
    zip_source_t* source =
        zip_source_filep_create(stream, start, static_cast<zip_int64_t>(length), &zipError);
    if (source == nullptr) {
      std::fclose(stream);
    } else {
      archive.reset(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &zipError));
      if (!archive) zip_source_free(source);  // closes the stream
    }
    openError = zip_error_code_zip(&zipError);
    zip_error_fini(&zipError);
  }
  if (!archive) {
    if (fd >= 0) close(fd);
    return Fail(error, 0x01, "Cannot open the resource archive: " + ZipErrorText(openError),
                path);
  }
  zip_int64_t index = zip_name_locate(archive.get(), member.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return Fail(error, 0x02, "The resource archive has no such member.", member);

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
      (stat.valid & ZIP_STAT_SIZE) == 0) {
    return Fail(error, 0x03, "The size of the resource member cannot be read.", member);
  }
  if (stat.size > kMaxMemberBytes) {
    return Fail(error, 0x04, "The resource member is larger than allowed.", member);
  }
  FilePtr file(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) {
    return Fail(error, 0x05,
                std::string("Cannot open the resource member: ") +
                    zip_strerror(archive.get()),
                member);
  }
  const size_t size = static_cast<size_t>(stat.size);
  data.resize(size);
  size_t done = 0;
  while (done < size) {
    zip_int64_t got = zip_fread(file.get(), data.data() + done, size - done);
    if (got < 0) {
      data.clear();
      return Fail(error, 0x06,
                  std::string("The resource member is damaged: ") +
                      zip_file_strerror(file.get()),
                  member);
    }
    if (got == 0) {
      data.clear();
      return Fail(error, 0x07, "The resource member is shorter than its declared size.",
                  member);
    }
    done += static_cast<size_t>(got);
  }
  // One more read reaches the end of the data, where the CRC is checked; a
  // member that yields more than its declared size is damaged as well.
  uint8_t extra = 0;
  zip_int64_t tail = zip_fread(file.get(), &extra, 1);
  if (tail != 0) {
    data.clear();
    return Fail(error, 0x08,
                tail < 0 ? std::string("The resource member is damaged: ") +
                               zip_file_strerror(file.get())
                         : std::string("The resource member is longer than its declared size."),
                member);
  }
  return true;
}

}  // namespace Resource
