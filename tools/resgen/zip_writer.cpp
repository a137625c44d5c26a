/*
 * Builds a ZIP archive in memory and puts it into a file of its own or at the end of an existing
 * one. BuildArchive writes the deflated members behind their local headers, then the central
 * directory and the end record, with offsets shifted by the base at which the archive will stand.
 * WriteArchive uses base 0. AppendArchive reads the file's tail, lets LengthWithoutArchive find
 * where an earlier archive starts, builds for that position, and only then cuts the file there and
 * writes.
 */
#include "tools/resgen/zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

namespace Resgen {
namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kEndRecordSize = 22;
constexpr uint16_t kVersion = 20;      // 2.0: deflate
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kDosDate = 0x0021;  // 1980-01-01, so that builds are reproducible
constexpr uint16_t kDosTime = 0;

void Put16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}
uint32_t Get16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return Get16(p) | (Get16(p + 2) << 16); }

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data) {
  z_stream stream{};
  // Negative window bits select raw deflate data, without zlib's own header and trailer, as a ZIP
  // member requires.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw ArchiveError("deflate cannot start");
  }
  // deflateBound is the worst case for this stream, so one call with Z_FINISH can take all the
  // input and end the stream.
  std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Tested after deflateEnd, so that the stream's memory is released before the throw.
  if (result != Z_STREAM_END) throw ArchiveError("deflate failed");
  return out;
}

// Closes the descriptor on every way out of the scope, including a throw from Fail; the negative
// result of a failed open is skipped.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) close(fd);
  }
};

[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw ArchiveError(what + " " + path + ": " + std::strerror(errno));
}

}  // namespace

std::vector<uint8_t> BuildArchive(const std::vector<ArchiveMember>& members, uint64_t base) {
  // Kept from the first loop because the central directory repeats these values and points back at
  // each local header.
  struct Written {
    uint32_t crc, compressed, size, offset;
  };
  std::vector<uint8_t> out;
  std::vector<Written> written;
  for (const ArchiveMember& member : members) {
    if (member.name.empty() || member.name.size() > 0xFFFF) throw ArchiveError("bad member name");
    // Keeps the size within zlib's uInt and the 32-bit size fields.
    if (member.data.size() > 0x7FFFFFFF) throw ArchiveError("member too large: " + member.name);
    std::vector<uint8_t> packed = Deflate(member.data);
    Written w{};
    // The checksum covers the data before compression; the inner call yields the start value.
    w.crc = static_cast<uint32_t>(
        crc32(crc32(0, nullptr, 0), member.data.data(), static_cast<uInt>(member.data.size())));
    w.compressed = static_cast<uint32_t>(packed.size());
    w.size = static_cast<uint32_t>(member.data.size());
    if (base + out.size() > 0xFFFFFFFFull) throw ArchiveError("archive beyond 4 GiB");
    // Counted from the start of the file: with a base of 3000 the first member gets 3000, not 0.
    w.offset = static_cast<uint32_t>(base + out.size());
    Put32(out, kLocalSignature);
    Put16(out, kVersion);
    Put16(out, 0);  // flags
    Put16(out, kMethodDeflate);
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    Put32(out, w.crc);
    Put32(out, w.compressed);
    Put32(out, w.size);
    Put16(out, static_cast<uint32_t>(member.name.size()));
    Put16(out, 0);  // extra field length
    out.insert(out.end(), member.name.begin(), member.name.end());
    out.insert(out.end(), packed.begin(), packed.end());
    written.push_back(w);
  }
  // Also a position in the file, so the base cancels out when the directory's size is taken below.
  const uint64_t directory = base + out.size();
  for (size_t i = 0; i < members.size(); ++i) {
    const Written& w = written[i];
    Put32(out, kCentralSignature);
    Put16(out, kVersion);  // made by: MS-DOS attributes, version 2.0
    Put16(out, kVersion);
    Put16(out, 0);
    Put16(out, kMethodDeflate);
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    Put32(out, w.crc);
    Put32(out, w.compressed);
    Put32(out, w.size);
    Put16(out, static_cast<uint32_t>(members[i].name.size()));
    Put16(out, 0);  // extra field
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    Put32(out, 0);  // external attributes
    Put32(out, w.offset);
    out.insert(out.end(), members[i].name.begin(), members[i].name.end());
  }
  const uint64_t directorySize = base + out.size() - directory;
  // The casts below rely on this: the end record has 32 bits for the directory's size and offset
  // and 16 for the member count.
  if (base + out.size() + kEndRecordSize > 0xFFFFFFFFull || members.size() > 0xFFFF) {
    throw ArchiveError("archive beyond 4 GiB");
  }
  Put32(out, kEndSignature);
  // Both disk numbers are 0, as the archive is in one piece; the count then appears twice, for
  // this disk and in total.
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(members.size()));
  Put16(out, static_cast<uint32_t>(members.size()));
  Put32(out, static_cast<uint32_t>(directorySize));
  Put32(out, static_cast<uint32_t>(directory));
  Put16(out, 0);  // comment length
  return out;
}

// `tail` must be the last bytes of the file, starting at `tailOffset`. Each mismatch returns
// fileSize, which makes the caller append without cutting anything off.
uint64_t LengthWithoutArchive(const std::vector<uint8_t>& tail, uint64_t tailOffset,
                              uint64_t fileSize) {
  if (tail.size() < kEndRecordSize || tailOffset + tail.size() != fileSize) return fileSize;
  const uint8_t* end = tail.data() + tail.size() - kEndRecordSize;
  // BuildArchive writes no comment, so its end record is exactly the last 22 bytes and needs no
  // search. An archive without members is passed over, since it has no first entry to give a
  // start.
  if (Get32(end) != kEndSignature || Get16(end + 20) != 0 || Get16(end + 10) == 0) {
    return fileSize;
  }
  const uint64_t directory = Get32(end + 16);
  const uint64_t directorySize = Get32(end + 12);
  // The directory must end right where the end record begins: with a single member named "m" it
  // takes 46 + 1 bytes and so starts 69 before the end of the file. The other two conditions keep
  // the reads of the first entry inside `tail`.
  if (directory + directorySize + kEndRecordSize != fileSize || directory < tailOffset ||
      directorySize < kCentralHeaderSize) {
    return fileSize;
  }
  const uint8_t* first = tail.data() + (directory - tailOffset);
  if (Get32(first) != kCentralSignature) return fileSize;
  // Byte 42 of an entry holds its local header's offset. BuildArchive lists members in the order
  // it wrote them, so the first entry gives the start of the whole archive.
  const uint64_t start = Get32(first + 42);
  // A start inside the tail and before a directory of at least 46 bytes leaves room for the
  // signature read below.
  if (start >= directory || start < tailOffset) return fileSize;
  if (Get32(tail.data() + (start - tailOffset)) != kLocalSignature) return fileSize;
  return start;
}

void WriteArchive(const std::string& path, const std::vector<ArchiveMember>& members) {
  // Built before the file is opened, so a member that is refused does not cost the old file its
  // content.
  const std::vector<uint8_t> archive = BuildArchive(members, 0);
  FileCloser file{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
  if (file.fd < 0) Fail("cannot create", path);
  if (pwrite(file.fd, archive.data(), archive.size(), 0) != static_cast<ssize_t>(archive.size()))
    Fail("cannot write", path);
}

void AppendArchive(const std::string& path, const std::vector<ArchiveMember>& members) {
  // Only a tail this long is searched for an archive of an earlier run; ours
  // are far smaller.
  constexpr uint64_t kTailSearch = 16u << 20;
  FileCloser file{open(path.c_str(), O_RDWR | O_CLOEXEC)};
  if (file.fd < 0) Fail("cannot open", path);
  struct stat info;
  if (fstat(file.fd, &info) != 0) Fail("cannot stat", path);
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  // A file of up to 16 MiB is read whole, with offset 0.
  const uint64_t tailOffset = size > kTailSearch ? size - kTailSearch : 0;
  std::vector<uint8_t> tail(size - tailOffset);
  if (!tail.empty() &&
      pread(file.fd, tail.data(), tail.size(), static_cast<off_t>(tailOffset)) !=
          static_cast<ssize_t>(tail.size())) {
    Fail("cannot read", path);
  }
  const uint64_t base = LengthWithoutArchive(tail, tailOffset, size);
  // Has to come before the cut: if building throws, the file is still as it was.
  std::vector<uint8_t> archive = BuildArchive(members, base);
  // Removes the earlier archive, which may be longer than the new one; the end record must be the
  // last thing in the file to be found next time. Without an earlier archive, base equals the size
  // and nothing is cut.
  if (ftruncate(file.fd, static_cast<off_t>(base)) != 0) Fail("cannot truncate", path);
  if (pwrite(file.fd, archive.data(), archive.size(), static_cast<off_t>(base)) !=
      static_cast<ssize_t>(archive.size())) {
    Fail("cannot write", path);
  }
}

}  // namespace Resgen
