#include "siblings/resource/archive_member.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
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

}  // namespace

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
  ArchivePtr archive(zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &openError));
  if (!archive) {
    close(fd);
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
