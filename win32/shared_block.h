// The shared-memory block behind every named kernel object (events,
// semaphores, mutexes, file mappings): how a name becomes a file under
// /dev/shm, how a block is created, opened, shared and removed, and which
// processes have it open. Used by named_object.cpp and file_mapping.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "win32/types.h"

namespace Win32Kernel {

// How it works
// ------------
// A name loses its namespace prefix ("Global\", "Local\" or none: one
// namespace) and becomes the file "kesthub." + the name with every byte
// outside [A-Za-z0-9._-] written as %XX, in /dev/shm. A block is built whole
// in an unnamed file (O_TMPFILE, mode 0600) and only then linked under its
// name, so no process ever sees half a block; a link that finds the name
// taken opens the existing block instead. An existing file is opened only
// when it is a regular file of the calling user with no access for group or
// others: anything else is refused with ERROR_ACCESS_DENIED, never adopted.
//
// The block records the processes that have it open (pid, start time and a
// count of their objects). Opening, closing and the removal of the name are
// serialised by flock on the file, which a dying process gives up. The last
// close removes the name; a block whose recorded openers are all dead (they
// crashed) is unlinked by the next process that finds it, and a Create then
// builds a fresh one.

enum class SharedKind : uint32_t { kEvent = 1, kSemaphore = 2, kMutex = 3, kFileMapping = 4 };

constexpr uint32_t kSharedBlockMagic = 0x4f4e484bu;  // "KHNO"
constexpr uint32_t kSharedBlockVersion = 1;
constexpr uint32_t kMaxSharedOpeners = 128;
// The longest escaped name: a file name of the prefix and this is NAME_MAX.
constexpr size_t kMaxEscapedNameBytes = 247;
// A file mapping's bytes start one page after the header.
constexpr uint32_t kSharedDataOffset = 4096;
// On a 32-bit address space larger sections could not be mapped anyway.
constexpr uint64_t kMaxFileMappingSize = 1ull << 30;
// Bounds the retries when other processes create and remove the same name
// in between.
constexpr int kMaxSharedOpenAttempts = 64;

// A process that has the block open. Written under the block's flock.
struct SharedOpener {
  uint32_t pid;  // 0: a free slot
  uint32_t count;
  uint64_t startTime;  // clock ticks after boot, as /proc shows it; 0 unknown
};
static_assert(sizeof(SharedOpener) == 16);

// The block's bytes. Any process of the user may write any of it, so every
// reader checks what it uses (sizes and the kind at open; counts at use).
struct SharedHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t kind;          // SharedKind
  uint32_t changeWord;    // the waitable core's word (waitable.h)
  uint64_t mutexOwner;    // (pid << 32) | thread id, 0 when free
  uint32_t mutexRecursion;
  uint32_t mutexAbandoned;
  int32_t semaphoreCount;
  int32_t semaphoreMaximum;
  uint32_t eventSignalled;
  uint32_t eventManualReset;
  uint64_t mappingSize;   // bytes of a file mapping, from kSharedDataOffset
  uint32_t reserved[2];
  SharedOpener openers[kMaxSharedOpeners];
};
static_assert(offsetof(SharedHeader, changeWord) == 12);
static_assert(offsetof(SharedHeader, mutexOwner) == 16);
static_assert(offsetof(SharedHeader, mutexOwner) % 8 == 0, "cmpxchg8b needs 8-byte alignment");
static_assert(offsetof(SharedHeader, semaphoreCount) == 32);
static_assert(offsetof(SharedHeader, eventSignalled) == 40);
static_assert(offsetof(SharedHeader, mappingSize) == 48);
static_assert(offsetof(SharedHeader, openers) == 64);
static_assert(sizeof(SharedHeader) == 64 + 16 * kMaxSharedOpeners);
static_assert(sizeof(SharedHeader) <= kSharedDataOffset);

// The file name in /dev/shm for an object name (UTF-8), or false with
// ERROR_INVALID_NAME (empty) or ERROR_FILENAME_EXCED_RANGE (too long).
bool SharedFileName(const std::string& name, std::string& fileName, DWORD& error);
const char* SharedDirectory();

// This process's id and start time, refreshed in a forked child.
uint32_t SelfPid();
uint64_t SelfStartTime();
// False when no process of that id runs or the one that does started at
// another time (the id was reused); a zombie counts as ended. A start time
// of 0 is not compared.
bool ProcessRuns(uint32_t pid, uint64_t startTime);

// One process's hold on a block: the open file, its header mapped, and one
// count in the opener table. Owned by one kernel object. Thread-safe: the
// header is shared memory, touched through atomics.
class SharedBlock {
 public:
  // Fills a fresh block's kind state; the common fields are already set.
  using Init = std::function<void(SharedHeader&)>;

  // Create (create = true) or open the block of `name` of `kind`. Answers
  // ERROR_SUCCESS (created, or opened by Open), ERROR_ALREADY_EXISTS (Create
  // opened an existing block; `init` was not called) or the error:
  // ERROR_FILE_NOT_FOUND (Open of a missing name), ERROR_INVALID_HANDLE (an
  // object of another kind, or a block that cannot be read), ERROR_ACCESS_DENIED,
  // ERROR_NO_SYSTEM_RESOURCES (its opener table is full), ERROR_INVALID_NAME,
  // ERROR_FILENAME_EXCED_RANGE. `fileSize` is the size of a new block's file.
  static DWORD Open(const std::string& name, SharedKind kind, bool create, uint64_t fileSize,
                    const Init& init, std::unique_ptr<SharedBlock>& out);
  // A block of no name, private to this process.
  static DWORD CreateUnnamed(SharedKind kind, uint64_t fileSize, const Init& init,
                             std::unique_ptr<SharedBlock>& out);

  ~SharedBlock();
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  SharedHeader* Header() const { return header_; }
  int Fd() const { return fd_; }
  // The start time the opener table records for `pid`; false when the pid
  // has no slot.
  bool OpenerStartTime(uint32_t pid, uint64_t& startTime) const;

 private:
  SharedBlock(int fd, SharedHeader* header, std::string fileName, dev_t device, ino_t inode)
      : fd_(fd), header_(header), fileName_(std::move(fileName)), device_(device),
        inode_(inode) {}

  const int fd_;
  SharedHeader* const header_;
  const std::string fileName_;  // empty for an unnamed block
  const dev_t device_;
  const ino_t inode_;
};

}  // namespace Win32Kernel
