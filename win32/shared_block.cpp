/*
 * Keeps kernel object state in files that several processes map shared, and tracks who has each
 * one open. A create builds a complete block, then tries to link it; if the name is taken it opens
 * the existing block, and it starts over when that block vanishes meanwhile. After publication the
 * opener table changes under the file's flock, where both opening and closing prune dead processes
 * and unlink a block nobody holds. A process finds its own slot by pid and start time, which are
 * cached here and reset after a fork.
 */
#include "win32/shared_block.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32/error.h"

namespace Win32Kernel {
namespace {

constexpr char kDirectory[] = "/dev/shm";
constexpr char kFilePrefix[] = "kesthub.";
// Never the result of escaping ("%" is always followed by two hex digits).
constexpr char kTemporaryPrefix[] = "kesthub.%%tmp.";
constexpr size_t kProcStatBytes = 1024;

// 0 stands for not read yet, which no real process id can be.
std::atomic<uint32_t> cachedPid{0};
std::atomic<uint64_t> cachedStartTime{0};
std::atomic<bool> startTimeKnown{false};  // read once, even where /proc is missing

// Runs in the child after fork. With the parent's cached identity the child would take the
// parent's opener slot for its own.
void ForgetIdentityInChild() {
  cachedPid.store(0, std::memory_order_relaxed);
  cachedStartTime.store(0, std::memory_order_relaxed);
  startTimeKnown.store(false, std::memory_order_relaxed);
}

// The variable exists so that the handler is registered during static initialisation.
[[maybe_unused]] const int registeredForkHandler =
    pthread_atfork(nullptr, nullptr, ForgetIdentityInChild);

// Reads the state letter and the start time (field 22) of /proc/<pid>/stat.
bool ReadProcStat(const char* path, char& state, uint64_t& startTime) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[kProcStatBytes + 1];
  ssize_t length;
  do {
    length = read(fd, text, kProcStatBytes);
  } while (length < 0 && errno == EINTR);
  close(fd);
  if (length <= 0) return false;
  // The buffer has one byte more than read may fill, so the terminator fits.
  text[length] = 0;
  // The command name may hold anything, ")" too: the fields follow the last.
  const char* p = std::strrchr(text, ')');
  if (p == nullptr || p[1] != ' ' || p[2] == 0) return false;
  state = p[2];
  // In "1234 (name) S 1 ..." p[1] is the space, p[2] the state S, and p + 3 the space before field
  // 4.
  p += 3;
  // Fields 4 to 21 come between the state and the start time.
  for (int field = 4; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == 0) return false;
    char* end = nullptr;
    // Some skipped fields can be negative, such as a terminal group of -1; strtoull accepts the
    // sign, and only field 22 is kept.
    const unsigned long long value = std::strtoull(p, &end, 10);
    if (end == p) return false;
    if (field == 22) startTime = value;
    p = end;
  }
  return true;
}

int DirectoryFd() {
  // Opened once and kept for the life of the process; a failed open is remembered as -1 too.
  static const int fd = open(kDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

// The lock belongs to the open file description, so two separate opens exclude each other even
// within one process. A signal can interrupt the wait, hence the loop.
void LockFile(int fd) {
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

void UnlockFile(int fd) { flock(fd, LOCK_UN); }

// The header holds plain integers in shared memory, so the compiler's atomic builtins stand in for
// std::atomic. Relaxed access prevents torn values but orders nothing; the flock orders changes to
// the opener table.
uint32_t LoadRelaxed(const uint32_t& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }
uint64_t LoadRelaxed(const uint64_t& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }
void StoreRelaxed(uint32_t& word, uint32_t value) {
  __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}
void StoreRelaxed(uint64_t& word, uint64_t value) {
  __atomic_store_n(&word, value, __ATOMIC_RELAXED);
}

void ClearOpener(SharedOpener& opener) {
  StoreRelaxed(opener.count, 0);
  StoreRelaxed(opener.startTime, 0);
  StoreRelaxed(opener.pid, 0);
}

// The pid alone is not enough: a dead process may have left a slot under the id this process now
// has.
bool IsSelf(const SharedOpener& opener) {
  return LoadRelaxed(opener.pid) == SelfPid() && LoadRelaxed(opener.startTime) == SelfStartTime();
}

// Clears the slots of processes that ended. True when a live opener remains.
// Under the block's flock.
bool PruneOpeners(SharedHeader& header) {
  bool alive = false;
  // The scan goes on after a live opener is found, so that later dead slots are freed as well.
  for (SharedOpener& opener : header.openers) {
    const uint32_t pid = LoadRelaxed(opener.pid);
    if (pid == 0) continue;
    if (IsSelf(opener) || ProcessRuns(pid, LoadRelaxed(opener.startTime))) {
      alive = true;
    } else {
      ClearOpener(opener);
    }
  }
  return alive;
}

// Counts this process in; false when every slot is taken. Under the flock.
bool AddSelfAsOpener(SharedHeader& header) {
  SharedOpener* free = nullptr;
  for (SharedOpener& opener : header.openers) {
    if (IsSelf(opener)) {
      StoreRelaxed(opener.count, LoadRelaxed(opener.count) + 1);
      return true;
    }
    // Only remembered for now: this process's own slot may come later in the table, and taking the
    // free one at once would give it two.
    if (free == nullptr && LoadRelaxed(opener.pid) == 0) free = &opener;
  }
  if (free == nullptr) return false;
  StoreRelaxed(free->count, 1);
  StoreRelaxed(free->startTime, SelfStartTime());
  StoreRelaxed(free->pid, SelfPid());
  return true;
}

// Whether the file's size and the header agree on an object this layer can
// use. The header may have been written by anyone of the user.
bool ValidBlock(const SharedHeader& header, uint64_t fileSize) {
  if (header.magic != kSharedBlockMagic || header.version != kSharedBlockVersion) return false;
  // The kinds without data need a file of exactly the header, 64 + 16 * 128 = 2112 bytes. An
  // unknown kind matches no case and ends at the final false.
  switch (static_cast<SharedKind>(header.kind)) {
    case SharedKind::kEvent:
      return fileSize == sizeof(SharedHeader) && header.eventManualReset <= 1;
    case SharedKind::kSemaphore:
      return fileSize == sizeof(SharedHeader) && header.semaphoreMaximum > 0;
    case SharedKind::kMutex:
      return fileSize == sizeof(SharedHeader);
    case SharedKind::kFileMapping: {
      // The upper bound is tested before the addition, so the sum cannot wrap. A mapping of 65536
      // bytes needs a file of 4096 + 65536 = 69632.
      const uint64_t size = header.mappingSize;
      return size > 0 && size <= kMaxFileMappingSize && fileSize == kSharedDataOffset + size;
    }
  }
  return false;
}

// Maps the header alone, even for a file mapping, whose data starts at kSharedDataOffset.
SharedHeader* MapHeader(int fd) {
  void* address =
      mmap(nullptr, sizeof(SharedHeader), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return address == MAP_FAILED ? nullptr : static_cast<SharedHeader*>(address);
}

// A complete block in a file of no name yet (or of a temporary name, where
// the file system has no O_TMPFILE), counting this process as its opener.
struct NewBlock {
  // There is no destructor: the descriptor and the mapping must pass to a SharedBlock or be
  // released by DiscardBlock.
  int fd = -1;
  std::string temporaryName;
  SharedHeader* header = nullptr;
};

// Fills `out` only on success; on failure the descriptor is closed and a temporary name removed.
DWORD BuildBlock(SharedKind kind, uint64_t fileSize, const SharedBlock::Init& init,
                 bool countSelf, NewBlock& out) {
  const int dir = DirectoryFd();
  if (dir < 0) return ERROR_PATH_NOT_FOUND;
  int fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  std::string temporaryName;
  // These are the errors by which a file system or kernel without O_TMPFILE answers. Any other
  // error is reported as it is.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    static std::atomic<uint32_t> serial{0};
    for (int attempt = 0; attempt < kMaxSharedOpenAttempts && fd < 0; ++attempt) {
      // The pid separates processes and the serial separates calls within one. A leftover file of
      // the same name gives EEXIST, and the next serial is tried.
      temporaryName = kTemporaryPrefix + std::to_string(SelfPid()) + "." +
                      std::to_string(serial.fetch_add(1));
      fd = openat(dir, temporaryName.c_str(),
                  O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) break;
    }
  }
  if (fd < 0) return Win32ErrorFromErrno(errno);
  // Takes the error as an argument because unlinkat and close may overwrite errno.
  auto fail = [&](int error) {
    if (!temporaryName.empty()) unlinkat(dir, temporaryName.c_str(), 0);
    close(fd);
    return Win32ErrorFromErrno(error);
  };
  // The umask may only have narrowed it; say it exactly.
  if (fchmod(fd, 0600) != 0) return fail(errno);
  // Growing the file fills it with zeros, so fields not set below start at 0 and the unused opener
  // slots count as free.
  if (ftruncate(fd, static_cast<off_t>(fileSize)) != 0) return fail(errno);
  SharedHeader* header = MapHeader(fd);
  if (header == nullptr) return fail(errno);
  header->magic = kSharedBlockMagic;
  header->version = kSharedBlockVersion;
  header->kind = static_cast<uint32_t>(kind);
  if (countSelf) {
    // Plain writes are enough, as the block is not yet linked under its object name.
    header->openers[0] = {SelfPid(), 1, SelfStartTime()};
  }
  init(*header);
  out.fd = fd;
  out.temporaryName = std::move(temporaryName);
  out.header = header;
  return ERROR_SUCCESS;
}

void DiscardBlock(NewBlock& block) {
  // The opener table needs no update, since the block was never published and goes away as a
  // whole.
  munmap(block.header, sizeof(SharedHeader));
  if (!block.temporaryName.empty()) unlinkat(DirectoryFd(), block.temporaryName.c_str(), 0);
  close(block.fd);
}

// Links the finished block under its name; EEXIST when the name is taken.
int PublishBlock(NewBlock& block, const std::string& fileName) {
  const int dir = DirectoryFd();
  if (!block.temporaryName.empty()) {
    // linkat never replaces an existing file, as a rename would. Of several processes creating one
    // name, exactly one link succeeds.
    const int result = linkat(dir, block.temporaryName.c_str(), dir, fileName.c_str(), 0);
    const int error = result == 0 ? 0 : errno;
    // Dropped either way: after a success the file lives on under its real name. Clearing the
    // string keeps DiscardBlock from removing it again.
    unlinkat(dir, block.temporaryName.c_str(), 0);
    block.temporaryName.clear();
    return error;
  }
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", block.fd);
  // The /proc entry is a symbolic link to the open file; AT_SYMLINK_FOLLOW links that file and not
  // the entry itself.
  if (linkat(AT_FDCWD, path, dir, fileName.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  // No /proc: linking by descriptor needs a capability, which may be there.
  return linkat(block.fd, "", dir, fileName.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Comparing device and inode tells this file from a newer one created under the same name after it
// was removed.
bool StillLinked(int dir, const std::string& fileName, dev_t device, ino_t inode) {
  struct stat linked {};
  return fstatat(dir, fileName.c_str(), &linked, AT_SYMLINK_NOFOLLOW) == 0 &&
         linked.st_dev == device && linked.st_ino == inode;
}

enum class OpenOutcome { kOpened, kGone, kFailed };

// Opens the existing block of `fileName` and counts this process in.
// kGone: there is no such block (any more), or it was stale and is removed.
OpenOutcome OpenExisting(const std::string& fileName, SharedKind kind, DWORD& error,
                         std::unique_ptr<SharedBlock>& out,
                         SharedBlock* (*make)(int, SharedHeader*, const std::string&, dev_t,
                                              ino_t)) {
  const int dir = DirectoryFd();
  if (dir < 0) {
    error = ERROR_PATH_NOT_FOUND;
    return OpenOutcome::kFailed;
  }
  // O_NONBLOCK: a FIFO put in the name's place must not hold the open.
  const int fd = openat(dir, fileName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return OpenOutcome::kGone;
    // A symbolic link or a folder in the name's place is someone else's.
    error = errno == ELOOP || errno == EISDIR ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
    return OpenOutcome::kFailed;
  }
  struct stat st {};
  // Checked on the open descriptor and not on the name, so the file examined is the one used from
  // here on.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    close(fd);
    error = ERROR_ACCESS_DENIED;
    return OpenOutcome::kFailed;
  }
  LockFile(fd);
  auto fail = [&](DWORD code, SharedHeader* header) {
    if (header != nullptr) munmap(header, sizeof(SharedHeader));
    close(fd);  // drops the flock
    error = code;
    return OpenOutcome::kFailed;
  };
  // The last closer may have removed the name while this waited for the lock.
  if (!StillLinked(dir, fileName, st.st_dev, st.st_ino)) {
    close(fd);
    return OpenOutcome::kGone;
  }
  // The size is read again, as it may have changed while this waited for the lock.
  if (fstat(fd, &st) != 0) return fail(Win32ErrorFromErrno(errno), nullptr);
  // Even an empty file can be mapped, but touching the header would then raise SIGBUS.
  if (static_cast<uint64_t>(st.st_size) < sizeof(SharedHeader)) {
    return fail(ERROR_INVALID_HANDLE, nullptr);
  }
  SharedHeader* header = MapHeader(fd);
  if (header == nullptr) return fail(Win32ErrorFromErrno(errno), nullptr);
  if (!ValidBlock(*header, static_cast<uint64_t>(st.st_size))) {
    return fail(ERROR_INVALID_HANDLE, header);
  }
  // Comes before the kind check, so a dead block of another kind does not keep the name occupied.
  if (!PruneOpeners(*header)) {
    // Left by processes that all ended: whatever it holds is no one's.
    unlinkat(dir, fileName.c_str(), 0);
    munmap(header, sizeof(SharedHeader));
    close(fd);
    return OpenOutcome::kGone;
  }
  if (header->kind != static_cast<uint32_t>(kind)) return fail(ERROR_INVALID_HANDLE, header);
  if (!AddSelfAsOpener(*header)) return fail(ERROR_NO_SYSTEM_RESOURCES, header);
  // The descriptor stays open after the unlock; the destructor locks it again to count this
  // process out.
  UnlockFile(fd);
  out.reset(make(fd, header, fileName, st.st_dev, st.st_ino));
  return OpenOutcome::kOpened;
}

// "%" and "/" are not in the set: the first keeps escaped names distinct, the second keeps them
// within the directory.
bool Unescaped(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

}  // namespace

const char* SharedDirectory() { return kDirectory; }

bool SharedFileName(const std::string& name, std::string& fileName, DWORD& error) {
  static const char* const kPrefixes[] = {"Global\\", "Local\\"};
  size_t start = 0;
  for (const char* prefix : kPrefixes) {
    const size_t length = std::strlen(prefix);
    // At most one prefix is dropped, and case matters: "Global\Local\x" becomes
    // "kesthub.Local%5Cx".
    if (name.compare(0, length, prefix) == 0) {
      start = length;
      break;
    }
  }
  // Holds for an empty name and also for a bare prefix such as "Global\".
  if (start == name.size()) {
    error = ERROR_INVALID_NAME;
    return false;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (size_t i = start; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (Unescaped(c)) {
      escaped += static_cast<char>(c);
    } else {
      escaped += '%';
      // High digit first: a space, 0x20, becomes "%20".
      escaped += kHex[c >> 4];
      escaped += kHex[c & 15];
    }
    // Tested at each byte, so an overlong name stops early. The limit of 247 and the 8 characters
    // of "kesthub." make 255.
    if (escaped.size() > kMaxEscapedNameBytes) {
      error = ERROR_FILENAME_EXCED_RANGE;
      return false;
    }
  }
  fileName = kFilePrefix + escaped;
  return true;
}

uint32_t SelfPid() {
  uint32_t pid = cachedPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    // Threads that race here store the same value, so no lock is needed.
    pid = static_cast<uint32_t>(getpid());
    cachedPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

uint64_t SelfStartTime() {
  if (startTimeKnown.load(std::memory_order_acquire)) {
    return cachedStartTime.load(std::memory_order_relaxed);
  }
  uint64_t start = 0;
  char state = 0;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", SelfPid());
  // A failure is cached as 0, unknown, which ProcessRuns does not compare.
  if (!ReadProcStat(path, state, start)) start = 0;
  cachedStartTime.store(start, std::memory_order_relaxed);
  // Stored last with release: a thread that sees the flag also sees the start time.
  startTimeKnown.store(true, std::memory_order_release);
  return start;
}

bool ProcessRuns(uint32_t pid, uint64_t startTime) {
  // The pid comes from shared memory. Above INT32_MAX it would turn negative as a pid_t, which
  // kill reads as a process group.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  char state = 0;
  uint64_t actual = 0;
  if (!ReadProcStat(path, state, actual)) {
    // No /proc to ask (or the process is gone, which kill confirms).
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
  }
  if (state == 'Z' || state == 'X') return false;
  return startTime == 0 || actual == startTime;
}

DWORD SharedBlock::Open(const std::string& name, SharedKind kind, bool create,
                        uint64_t fileSize, const Init& init, std::unique_ptr<SharedBlock>& out) {
  std::string fileName;
  DWORD error = ERROR_SUCCESS;
  if (!SharedFileName(name, fileName, error)) return error;
  auto make = [](int fd, SharedHeader* header, const std::string& file, dev_t device,
                 ino_t inode) { return new SharedBlock(fd, header, file, device, inode); };
  for (int attempt = 0; attempt < kMaxSharedOpenAttempts; ++attempt) {
    if (create) {
      NewBlock block;
      // This process is counted before the link is made. An empty opener table would look stale to
      // the next process, which would remove the block.
      error = BuildBlock(kind, fileSize, init, true, block);
      if (error != ERROR_SUCCESS) return error;
      const int linkError = PublishBlock(block, fileName);
      if (linkError == 0) {
        struct stat st {};
        // The device and inode let the destructor recognise its own file later.
        fstat(block.fd, &st);
        out.reset(make(block.fd, block.header, fileName, st.st_dev, st.st_ino));
        return ERROR_SUCCESS;
      }
      DiscardBlock(block);
      if (linkError != EEXIST) return Win32ErrorFromErrno(linkError);
    }
    switch (OpenExisting(fileName, kind, error, out, make)) {
      case OpenOutcome::kOpened: return create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS;
      case OpenOutcome::kFailed: return error;
      case OpenOutcome::kGone:
        if (!create) return ERROR_FILE_NOT_FOUND;
        // The block vanished between the failed link and the open, so the name may be free: build
        // and link again.
        break;
    }
  }
  return ERROR_BUSY;
}

DWORD SharedBlock::CreateUnnamed(SharedKind kind, uint64_t fileSize, const Init& init,
                                 std::unique_ptr<SharedBlock>& out) {
  NewBlock block;
  // Nobody else can open the block, so no opener is recorded; the empty file name passed below
  // makes the destructor skip the table and the unlink.
  const DWORD error = BuildBlock(kind, fileSize, init, false, block);
  if (error != ERROR_SUCCESS) return error;
  if (!block.temporaryName.empty()) {
    unlinkat(DirectoryFd(), block.temporaryName.c_str(), 0);
  }
  out.reset(new SharedBlock(block.fd, block.header, std::string(), 0, 0));
  return ERROR_SUCCESS;
}

SharedBlock::~SharedBlock() {
  if (!fileName_.empty()) {
    LockFile(fd_);
    for (SharedOpener& opener : header_->openers) {
      if (!IsSelf(opener)) continue;
      const uint32_t count = LoadRelaxed(opener.count);
      // A process that opened the block twice has one slot with count 2: the first close leaves 1,
      // the second frees the slot.
      if (count > 1) {
        StoreRelaxed(opener.count, count - 1);
      } else {
        ClearOpener(opener);
      }
      break;
    }
    const int dir = DirectoryFd();
    // Without the StillLinked test a late closer could remove a newer block of the same name.
    // Unlinking under the lock lets a waiting opener notice the removal and retry.
    if (!PruneOpeners(*header_) && StillLinked(dir, fileName_, device_, inode_)) {
      unlinkat(dir, fileName_.c_str(), 0);
    }
    // Unlocked explicitly, because close keeps the flock while a duplicate of the descriptor, such
    // as one inherited through fork, is open.
    UnlockFile(fd_);
  }
  munmap(header_, sizeof(SharedHeader));
  close(fd_);
}

bool SharedBlock::OpenerStartTime(uint32_t pid, uint64_t& startTime) const {
  for (const SharedOpener& opener : header_->openers) {
    if (LoadRelaxed(opener.pid) != pid) continue;
    startTime = LoadRelaxed(opener.startTime);
    return true;
  }
  return false;
}

}  // namespace Win32Kernel
