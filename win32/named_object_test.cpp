// Named events, semaphores, mutexes and file mappings through the exported
// functions, within one process and with a second one (the helper program).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "win32/test_child.h"
#include "win32/error.h"
#include "win32/file_mapping.h"
#include "win32/shared_block.h"
#include "win32/sync.h"

namespace {

// A name no other run of the tests uses.
std::string UniqueName(const char* base) {
  // The process id separates runs and the serial separates calls within one, so a file left by one
  // test cannot meet another. In process 42 the first call with "last" gives Global\last-42-0.
  static std::atomic<int> serial{0};
  return std::string("Global\\") + base + "-" + std::to_string(getpid()) + "-" +
         std::to_string(serial.fetch_add(1));
}

// The file in /dev/shm behind a name of letters, digits and "-" after its prefix.
std::string FileOf(const std::string& name) {
  // Drops everything up to the backslash: Global\last-42-0 becomes /dev/shm/kesthub.last-42-0.
  return std::string("/dev/shm/kesthub.") + name.substr(name.find('\\') + 1);
}

bool Exists(const std::string& path) {
  // lstat looks at the entry itself, so a symbolic link counts as present whatever it points to.
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The kernel's thread id, which names the thread's directory under /proc/self/task.
pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Waits until thread `tid` of this process sleeps in a futex call (i386:
// futex, futex_time64, futex_waitv), so that what follows must wake it.
bool SleepsInFutex(const std::atomic<pid_t>& tid) {
  // The deadline turns a waiter that never sleeps into a failed assertion rather than a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // Zero means that the waiter has not stored its id yet.
    if (tid.load() != 0) {
      std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
      // Where the file cannot be read the test goes on without the guarantee.
      if (!in) return true;
      // The file begins with the system call number while the thread is blocked in one. For a
      // running thread it holds a word instead, the extraction fails and leaves 0, and the loop
      // looks again.
      long number = -1;
      in >> number;
      if (number == 240 || number == 422 || number == 449) return true;
    }
    sched_yield();
  }
  return false;
}

// The helper program as a child whose standard input and output are pipes.
class Helper : public Win32Testing::TestChild {
 public:
  explicit Helper(const std::vector<std::string>& arguments)
      : TestChild(WIN32_NAMED_OBJECT_HELPER, arguments) {}
};

TEST(NamedObject, CreateOfAnExistingNameOpensItAndSaysSo) {
  const std::string name = UniqueName("exists");
  HANDLE first = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // The namespace prefix does not make another object.
  const std::string bare = name.substr(name.find('\\') + 1);
  // Three spellings of one object: with the Global prefix, without a prefix, and with the Local
  // prefix.
  for (const std::string& again : {name, bare, "Local\\" + bare}) {
    // Asks for auto reset and a signalled start, the opposite of the first call on both counts. An
    // existing block is opened as it is, so neither takes effect.
    HANDLE second = CreateEventA(nullptr, FALSE, TRUE, again.c_str());
    ASSERT_NE(second, nullptr) << again;
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << again;
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT) << again << ": its old state";
    CloseHandle(second);
  }
  HANDLE opened = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
  ASSERT_NE(opened, nullptr);
  ASSERT_TRUE(SetEvent(opened));
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  // The second wait succeeds because a manual-reset event stays signalled when it is taken. It
  // also shows that the later auto-reset requests did not change the block.
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0) << "manual reset";
  CloseHandle(opened);
  CloseHandle(first);
}

TEST(NamedObject, WideNamesAreTheSameNames) {
  const std::string name = UniqueName("wide");
  // Widening char by char is enough because the name is plain ASCII.
  const std::u16string wide(name.begin(), name.end());
  // Lambdas without captures convert to these function pointers, so one loop can serve all four
  // kinds of object.
  struct Case {
    const char* what;
    HANDLE (*create)(const char16_t* name);
    HANDLE (*open)(const char* name);
  };
  const Case cases[] = {
      {"event", [](const char16_t* n) { return CreateEventW(nullptr, FALSE, FALSE, n); },
       [](const char* n) { return OpenEventA(SYNCHRONIZE, FALSE, n); }},
      {"semaphore", [](const char16_t* n) { return CreateSemaphoreW(nullptr, 0, 1, n); },
       [](const char* n) { return OpenSemaphoreA(SYNCHRONIZE, FALSE, n); }},
      {"mutex", [](const char16_t* n) { return CreateMutexW(nullptr, FALSE, n); },
       [](const char* n) { return OpenMutexA(SYNCHRONIZE, FALSE, n); }},
      {"mapping",
       [](const char16_t* n) {
         return CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 10, n);
       },
       [](const char* n) { return OpenFileMappingA(FILE_MAP_READ, FALSE, n); }},
  };
  for (const Case& c : cases) {
    // Each kind gets a name of its own. The wide spelling here and the narrow one given to open
    // must reach the same object, which tests the conversion to UTF-8.
    const std::u16string kindName = wide + u"-" + std::u16string(c.what, c.what + strlen(c.what));
    HANDLE created = c.create(kindName.c_str());
    ASSERT_NE(created, nullptr) << c.what;
    HANDLE opened = c.open((name + "-" + c.what).c_str());
    // Opened while the creating handle is still held; once the last handle is closed the name
    // would no longer exist.
    EXPECT_NE(opened, nullptr) << c.what;
    CloseHandle(opened);
    CloseHandle(created);
  }
}

TEST(NamedObject, KindsMustMatch) {
  const std::string name = UniqueName("kind");
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, name.c_str());
  ASSERT_NE(semaphore, nullptr);
  struct Case {
    const char* what;
    HANDLE handle;
  };
  // The calls run while this table is being built, with the semaphore still open, so the name is
  // in use by another kind throughout.
  const Case cases[] = {
      {"CreateEventA", CreateEventA(nullptr, FALSE, FALSE, name.c_str())},
      {"OpenEventA", OpenEventA(SYNCHRONIZE, FALSE, name.c_str())},
      {"CreateMutexA", CreateMutexA(nullptr, FALSE, name.c_str())},
      {"OpenMutexA", OpenMutexA(SYNCHRONIZE, FALSE, name.c_str())},
      {"CreateFileMappingA",
       CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str())},
      {"OpenFileMappingA", OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str())},
  };
  for (const Case& c : cases) EXPECT_EQ(c.handle, nullptr) << c.what;
  // The last error holds just the latest failure, so one call is repeated with a cleared value to
  // check its code.
  SetLastError(0);
  EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(semaphore);
}

TEST(NamedObject, OpenOfAMissingNameFails) {
  const std::string name = UniqueName("missing");
  // Opening must not create: the name is fresh, and a failed open of one kind must leave nothing
  // for the next to find.
  EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(NamedObject, NamesAreEscapedAndBounded) {
  // substr(7) cuts off the seven characters of "Global\" so that the prefix can be put back by
  // hand. The slashes in the base and the "\%" added at the end cover all three characters that
  // are escaped.
  const std::string tail = UniqueName("SharedMutex/ClientProtector/x").substr(7);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, ("Global\\" + tail + "\\%").c_str());
  ASSERT_NE(mutex, nullptr);
  std::string escaped;
  // Builds the expected file name separately. In process 42 with serial 0 it would be
  // SharedMutex%2FClientProtector%2Fx-42-0%5C%25.
  for (char c : tail + "\\%") {
    if (c == '/') escaped += "%2F";
    else if (c == '\\') escaped += "%5C";
    else if (c == '%') escaped += "%25";
    else escaped += c;
  }
  EXPECT_TRUE(Exists("/dev/shm/kesthub." + escaped)) << escaped;
  CloseHandle(mutex);
  EXPECT_FALSE(Exists("/dev/shm/kesthub." + escaped));

  // The file name would be the 8 bytes of "kesthub." plus 248, which is 256 and one more than the
  // 255 that Linux allows.
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, std::string(248, 'a').c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  // 83 slashes become 83 * 3 = 249 bytes, and 257 with the prefix, so the limit applies to the
  // escaped length and not to the 83 characters given.
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, std::string(83, '/').c_str()), nullptr)
      << "three bytes each once escaped";
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  // With the prefix taken off no name is left. This is refused as an invalid name and not served
  // as an unnamed event.
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "Global\\"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST(NamedObject, ClosingTheLastHandleRemovesTheFile) {
  const std::string name = UniqueName("last");
  HANDLE first = CreateSemaphoreA(nullptr, 0, 1, name.c_str());
  ASSERT_NE(first, nullptr);
  HANDLE second = OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(second, nullptr);
  CloseHandle(first);
  // The second handle still refers to the block, so closing the first must not remove the name.
  EXPECT_TRUE(Exists(FileOf(name)));
  CloseHandle(second);
  EXPECT_FALSE(Exists(FileOf(name)));
  EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str()), nullptr);

  // A view keeps its section.
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, name.c_str());
  ASSERT_NE(mapping, nullptr);
  // A size of 0 maps from the offset to the end of the section.
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  // From here on the view is all that holds the section, so the file must last until
  // UnmapViewOfFile and go with it.
  CloseHandle(mapping);
  EXPECT_TRUE(Exists(FileOf(name)));
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_FALSE(Exists(FileOf(name)));
}

// A block's bytes may be written by any process of the user: an opener
// checks the sizes and counts it would use.
TEST(NamedObject, BlocksWithBadSizesOrCountsAreRefused) {
  using Win32Kernel::SharedHeader;
  // offset, value and width describe one field of the header that is overwritten after a valid
  // create and before the next open.
  struct Case {
    const char* what;
    HANDLE (*create)(const char* name);
    HANDLE (*open)(const char* name);
    size_t offset;
    uint64_t value;
    size_t width;
  };
  auto mapping = [](const char* n) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, n);
  };
  auto openMapping = [](const char* n) { return OpenFileMappingA(FILE_MAP_READ, FALSE, n); };
  auto semaphore = [](const char* n) { return CreateSemaphoreA(nullptr, 0, 1, n); };
  auto openSemaphore = [](const char* n) { return OpenSemaphoreA(SYNCHRONIZE, FALSE, n); };
  auto event = [](const char* n) { return CreateEventA(nullptr, FALSE, FALSE, n); };
  auto openEvent = [](const char* n) { return OpenEventA(SYNCHRONIZE, FALSE, n); };
  const Case cases[] = {
      {"section larger than its file", mapping, openMapping, offsetof(SharedHeader, mappingSize),
       200, 8},
      {"section of 1 TiB", mapping, openMapping, offsetof(SharedHeader, mappingSize),
       1ull << 40, 8},
      {"section of 0 bytes", mapping, openMapping, offsetof(SharedHeader, mappingSize), 0, 8},
      {"semaphore maximum 0", semaphore, openSemaphore, offsetof(SharedHeader, semaphoreMaximum),
       0, 4},
      {"semaphore maximum negative", semaphore, openSemaphore,
       offsetof(SharedHeader, semaphoreMaximum), 0xfffffffb, 4},
      {"event reset mode 7", event, openEvent, offsetof(SharedHeader, eventManualReset), 7, 4},
      {"another version", event, openEvent, offsetof(SharedHeader, version), 2, 4},
      {"another kind", event, openEvent, offsetof(SharedHeader, kind), 9, 4},
  };
  for (const Case& c : cases) {
    // A fresh name for each case keeps one damaged block from affecting the next.
    const std::string name = UniqueName("tampered");
    HANDLE created = c.create(name.c_str());
    ASSERT_NE(created, nullptr) << c.what;
    const int fd = open(FileOf(name).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << c.what;
    // Writes the first `width` bytes of the 64-bit value, which on a little-endian machine are its
    // low ones. The value 0xfffffffb with width 4 thus becomes -5 in a signed 32-bit field.
    ASSERT_EQ(pwrite(fd, &c.value, c.width, static_cast<off_t>(c.offset)),
              static_cast<ssize_t>(c.width))
        << c.what;
    close(fd);
    // SharedSemaphore reads the maximum and SharedEvent the reset mode once, in their
    // constructors. A bad value let through at open would govern the object for as long as it
    // lives.
    EXPECT_EQ(c.open(name.c_str()), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.what;
    // Create must refuse as well: the first handle is still open, so the block is in use and may
    // not be set up anew.
    EXPECT_EQ(c.create(name.c_str()), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.what;
    // The creator's handle dates from before the overwrite, and closing it still has to remove the
    // file.
    CloseHandle(created);
    EXPECT_FALSE(Exists(FileOf(name))) << c.what;
  }
}

TEST(NamedObject, FilesAreTheUsersOnly) {
  const std::string name = UniqueName("mode");
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(FileOf(name).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  CloseHandle(event);
}

// Files that are not a block of this user's own making are never adopted.
TEST(NamedObject, ForeignFilesAreRefused) {
  // `plant` puts something at the path where the block would be, and `error` is what both create
  // and open must then answer.
  struct Case {
    const char* what;
    void (*plant)(const std::string& path);
    DWORD error;
  };
  const Case cases[] = {
      {"readable by others",
       [](const std::string& path) {
         close(open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600));
         // The mode given to open is cut by the umask, while chmod sets it exactly, so the file is
         // readable by others whatever the umask is.
         chmod(path.c_str(), 0644);
       },
       ERROR_ACCESS_DENIED},
      {"a symbolic link",
       [](const std::string& path) { ASSERT_EQ(symlink("/etc/passwd", path.c_str()), 0); },
       ERROR_ACCESS_DENIED},
      {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
       ERROR_ACCESS_DENIED},
      {"empty", [](const std::string& path) { close(open(path.c_str(), O_CREAT | O_RDWR, 0600)); },
       ERROR_INVALID_HANDLE},
      {"garbage",
       [](const std::string& path) {
         // Owner and mode are as they should be here, so the refusal has to come from the
         // contents. That is why the error differs from the access cases above.
         const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
         std::vector<char> bytes(4096, 'x');
         ASSERT_EQ(write(fd, bytes.data(), bytes.size()), 4096);
         close(fd);
       },
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    const std::string name = UniqueName("planted");
    const std::string path = FileOf(name);
    c.plant(path);
    EXPECT_EQ(CreateSemaphoreA(nullptr, 0, 1, name.c_str()), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str()), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
    // A refused entry must not be taken for a stale block and removed, nor replaced by a new one.
    EXPECT_TRUE(Exists(path)) << c.what << ": left alone";
    // unlink fails on a directory, which rmdir then removes.
    if (unlink(path.c_str()) != 0) rmdir(path.c_str());
  }
}

TEST(NamedObject, AnotherUsersObjectIsRefused) {
  // Only a privileged process may switch to another user id, so without root the case cannot be
  // set up.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make an object as another user";
  const std::string name = UniqueName("other-user");
  // `ready` carries one byte from the child once its semaphore exists; `done` tells the child, by
  // being closed, that the parent has finished.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    // The child must close its own copy of this write end, or its read from `done` would never see
    // the end of the pipe.
    close(done[1]);
    // The group goes first, because after setuid the process no longer has the right to change it.
    // Each failing step has its own exit code, and _exit keeps the child from running the test
    // program's exit handlers.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, name.c_str());
    if (semaphore == nullptr) _exit(3);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(4);
    // Blocks until the parent closes done[1] and then returns 0, so the semaphore stays open
    // during the parent's attempts.
    if (read(done[0], &c, 1) < 0) _exit(5);
    CloseHandle(semaphore);
    _exit(0);
  }
  // With its own copy closed, the parent's read returns 0 if the child dies early, and the
  // assertion fails instead of hanging.
  close(ready[1]);
  close(done[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(CreateSemaphoreA(nullptr, 0, 1, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Ends the child's read, after which it closes its handle and exits.
  close(done[1]);
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The child held the last handle, so its close removed the file; the refused calls here must not
  // have kept or recreated it.
  EXPECT_FALSE(Exists(FileOf(name)));
}

TEST(NamedObject, ChildSeesTheBytesOfTheParentsMapping) {
  const std::string name = UniqueName("t1");
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, name.c_str());
  ASSERT_NE(mapping, nullptr);
  auto* view = static_cast<unsigned char*>(
      MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 8192));
  ASSERT_NE(view, nullptr);
  // The zero byte would cut short a copy made as a string, and the bytes from 0x80 up would print
  // wrongly if sign-extended.
  const unsigned char bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x7f, 0x80};
  std::memcpy(view, bytes, sizeof bytes);
  Helper helper({"map", name, "8"});
  // The helper has to find the parent's section; a new one of its own would hold zeros.
  EXPECT_EQ(helper.ReadLine(), "existed");
  EXPECT_EQ(helper.ReadLine(), "deadbeef00017f80");
  EXPECT_EQ(helper.Wait(), 0);
  EXPECT_TRUE(UnmapViewOfFile(view));
  CloseHandle(mapping);
  // The helper has ended and the view is gone, so the parent's handle was the last reference.
  EXPECT_FALSE(Exists(FileOf(name)));
}

TEST(NamedObject, ViewsAreChecked) {
  const std::string name = UniqueName("views");
  // 0x20000 bytes are two units of 64 KiB, the granularity of view offsets, so 0x10000 can serve
  // as a valid offset other than zero.
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x20000, name.c_str());
  ASSERT_NE(mapping, nullptr);
  HANDLE readOnly = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  ASSERT_NE(readOnly, nullptr);
  struct Case {
    const char* what;
    HANDLE mapping;
    DWORD access, offset;
    SIZE_T bytes;
    DWORD error;
  };
  // The limits are tried from just outside: 0x20001 bytes is one too many, and offset 0x20000
  // leaves nothing to map. Offset 4096 is a page boundary but no multiple of 0x10000.
  const Case cases[] = {
      {"write through a read-only handle", readOnly, FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
      {"past the end", mapping, FILE_MAP_READ, 0, 0x20001, ERROR_ACCESS_DENIED},
      {"from the end", mapping, FILE_MAP_READ, 0x20000, 0, ERROR_ACCESS_DENIED},
      {"unaligned offset", mapping, FILE_MAP_READ, 4096, 0, ERROR_MAPPED_ALIGNMENT},
      {"no access", mapping, 0, 0, 0, ERROR_INVALID_PARAMETER},
      {"not a mapping", nullptr, FILE_MAP_READ, 0, 0, ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapViewOfFile(c.mapping, c.access, 0, c.offset, c.bytes), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // Starts at 0x10000 and runs to the end, so writer[5] is byte 0x10005 of the section, the one
  // that `reader` looks at from offset 0.
  auto* writer = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0x10000, 0));
  ASSERT_NE(writer, nullptr);
  auto* reader = static_cast<const char*>(MapViewOfFile(readOnly, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(reader, nullptr);
  writer[5] = 'k';
  EXPECT_EQ(reader[0x10005], 'k');
  // A view is known by its base address, so an address inside it is refused and the view stays
  // mapped for the call after next.
  EXPECT_FALSE(UnmapViewOfFile(writer + 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
  EXPECT_TRUE(UnmapViewOfFile(writer));
  // The first unmap dropped the record of the view, so the same address is now unknown.
  EXPECT_FALSE(UnmapViewOfFile(writer)) << "twice";
  EXPECT_TRUE(UnmapViewOfFile(reader));
  CloseHandle(readOnly);
  CloseHandle(mapping);

  struct Bad {
    const char* what;
    HANDLE file;
    DWORD protect, high, low;
    DWORD error;
  };
  // The size is given in two halves: high 1 and low 0 ask for 2^32 bytes, 4 GiB.
  const Bad bad[] = {
      {"size 0", INVALID_HANDLE_VALUE, PAGE_READWRITE, 0, 0, ERROR_INVALID_PARAMETER},
      {"too large", INVALID_HANDLE_VALUE, PAGE_READWRITE, 1, 0, ERROR_NOT_ENOUGH_MEMORY},
      {"read-only pages", INVALID_HANDLE_VALUE, 0x02, 0, 10, ERROR_INVALID_PARAMETER},
      {"a file", nullptr, PAGE_READWRITE, 0, 10, ERROR_INVALID_HANDLE},
  };
  // All handles and views of the name are gone by now, so these failures come from the arguments
  // and not from an object that exists.
  for (const Bad& b : bad) {
    EXPECT_EQ(CreateFileMappingA(b.file, nullptr, b.protect, b.high, b.low, name.c_str()), nullptr)
        << b.what;
    EXPECT_EQ(GetLastError(), b.error) << b.what;
  }
}

TEST(NamedObject, UnnamedMappingServesTheProcess) {
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 64, nullptr);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  auto* a = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  // One view asks for the whole section with 0 and the other with its exact size, so both reach
  // byte 63, the last one.
  auto* b = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 64));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  a[63] = 'z';
  EXPECT_EQ(b[63], 'z');
  // The wait functions accept a mapping handle, but it never becomes signalled; a zero timeout
  // answers at once.
  EXPECT_EQ(WaitForSingleObject(mapping, 0), WAIT_TIMEOUT) << "never signalled";
  UnmapViewOfFile(a);
  UnmapViewOfFile(b);
  CloseHandle(mapping);
}

TEST(NamedObject, SemaphoreReleasedHereWakesAWaiterThere) {
  const std::string name = UniqueName("sem");
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 10, name.c_str());
  ASSERT_NE(semaphore, nullptr);
  Helper helper({"wait-sem", name});
  ASSERT_EQ(helper.ReadLine(), "ready");
  // The child prints before it waits; its sleep cannot be seen from here,
  // and a release before it is as good.
  LONG previous = -1;
  ASSERT_TRUE(ReleaseSemaphore(semaphore, 1, &previous));
  // `previous` is the count before the release, 0 as created. The helper cannot have taken a unit
  // earlier.
  EXPECT_EQ(previous, 0);
  EXPECT_EQ(helper.ReadLine(), "woken");
  EXPECT_EQ(helper.Wait(), 0);
  // The release made the count 1 and the helper's wait brought it back to 0.
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT) << "the child took the unit";
  // 0 + 11 exceeds the maximum of 10, so Post refuses the whole release and leaves the count
  // alone.
  EXPECT_FALSE(ReleaseSemaphore(semaphore, 11, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
  CloseHandle(semaphore);
}

TEST(NamedObject, WaitAnyMixesNamedAndUnnamedObjects) {
  const std::string name = UniqueName("mixed");
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 10, name.c_str());
  ASSERT_NE(semaphore, nullptr);
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // The position decides the answer: WAIT_OBJECT_0 stands for the event and WAIT_OBJECT_0 + 1 for
  // the semaphore.
  const HANDLE handles[] = {event, semaphore};
  Helper helper({"release-sem", name});
  ASSERT_EQ(helper.ReadLine(), "ready");
  std::atomic<pid_t> tid{0};
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] {
    tid = ThreadId();
    result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  });
  // The helper holds back its release until it reads "go". By then the waiter should be asleep, so
  // the wake has to cross from the other process into a wait that also covers a private event.
  ASSERT_TRUE(SleepsInFutex(tid));
  ASSERT_TRUE(helper.WriteLine("go"));
  waiter.join();
  EXPECT_EQ(result.load(), WAIT_OBJECT_0 + 1);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, INFINITE), WAIT_OBJECT_0);
  // The event resets itself when a wait takes it, and the waiter thread took the semaphore's unit,
  // so neither object is signalled any more.
  EXPECT_EQ(WaitForMultipleObjects(2, handles, FALSE, 0), WAIT_TIMEOUT);
  helper.CloseInput();
  EXPECT_EQ(helper.Wait(), 0);
  CloseHandle(event);
  CloseHandle(semaphore);
}

TEST(NamedObject, MutexOfAKilledProcessIsAbandoned) {
  const std::string name = UniqueName("mutex");
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  Helper helper({"hold-mutex", name});
  ASSERT_EQ(helper.ReadLine(), "held");
  // The helper is alive and owns the mutex, so OwnerWatch starts to watch its process and the wait
  // times out.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
  // The owner word holds the helper's process id and thread id. ReleaseBy compares both, so this
  // process is not the owner.
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::atomic<pid_t> tid{0};
  std::atomic<DWORD> result{WAIT_FAILED};
  std::thread waiter([&] {
    tid = ThreadId();
    result = WaitForSingleObject(mutex, INFINITE);
    // Given back on the thread that took it. If the thread ended still owning it, the mutex would
    // be abandoned a second time and the check for an ordinary take below would fail.
    if (result == WAIT_ABANDONED) ReleaseMutex(mutex);
  });
  // Asleep on the mutex: only the watch of the owner process can wake it.
  ASSERT_TRUE(SleepsInFutex(tid));
  // Ending the process makes its pidfd readable. The watcher then bumps the mutex's change word,
  // and the woken waiter swaps its own owner word in for the dead one.
  helper.Kill();
  waiter.join();  // before the child is reaped: a zombie has ended too
  EXPECT_EQ(result.load(), WAIT_ABANDONED);
  // The usual form for death by a signal: 128 + 9 = 137.
  EXPECT_EQ(helper.Wait(), 128 + SIGKILL);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "abandoned only once";
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "recursive";
  // The two waits above raised the recursion to 2, so two releases succeed and the third finds no
  // owner.
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

TEST(NamedObject, MutexOfAnEndedThreadIsAbandoned) {
  const std::string name = UniqueName("thread-mutex");
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  std::thread owner([&] {
    // The name exists, so the request for initial ownership is ignored and this call takes
    // nothing. The thread becomes the owner through the wait below.
    HANDLE own = CreateMutexA(nullptr, TRUE, name.c_str());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(own, 0), WAIT_OBJECT_0) << "initial owner ignored: taken here";
    // Closing the handle does not release the mutex. The thread's record of owned mutexes keeps
    // the object alive, and the mutex is abandoned when the thread ends.
    CloseHandle(own);
  });
  owner.join();
  // This handle has its own object over the same shared block. It learns of the abandonment from
  // the flag in the block, not from the object the other thread used.
  EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));

  // A new mutex made owned is owned by its creator from the start.
  const std::string fresh = UniqueName("owned-mutex");
  // Ownership is written into the block before the name is published, so no other taker can get in
  // between.
  HANDLE owned = CreateMutexA(nullptr, TRUE, fresh.c_str());
  ASSERT_NE(owned, nullptr);
  // Asked from another thread because the creator's own wait would succeed by recursion.
  std::thread other([&] { EXPECT_EQ(WaitForSingleObject(owned, 0), WAIT_TIMEOUT); });
  other.join();
  EXPECT_TRUE(ReleaseMutex(owned));
  CloseHandle(owned);
  CloseHandle(mutex);
}

TEST(NamedObject, MutexExcludesAcrossProcesses) {
  const std::string mutexName = UniqueName("count-mutex");
  const std::string mapName = UniqueName("count-map");
  HANDLE mutex = CreateMutexA(nullptr, FALSE, mutexName.c_str());
  HANDLE mapping =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, mapName.c_str());
  ASSERT_NE(mutex, nullptr);
  ASSERT_NE(mapping, nullptr);
  // volatile makes every read and write reach the shared memory but gives no atomicity, so correct
  // counting rests on the mutex alone.
  auto* counter = static_cast<volatile uint32_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(counter, nullptr);
  constexpr int kRounds = 2000;
  Helper first({"count", mutexName, mapName, std::to_string(kRounds)});
  Helper second({"count", mutexName, mapName, std::to_string(kRounds)});
  for (int i = 0; i < kRounds; ++i) {
    // Also fails on WAIT_ABANDONED, which would mean that a helper ended while it held the mutex.
    ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    // Read and write are separate steps. If two processes overlapped here, both could read 7 and
    // both write 8, and one count would be lost.
    const uint32_t value = *counter;
    *counter = value + 1;
    ASSERT_TRUE(ReleaseMutex(mutex));
  }
  EXPECT_EQ(first.ReadLine(), "counted");
  EXPECT_EQ(second.ReadLine(), "counted");
  // Both helpers must have finished before the total is read.
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(second.Wait(), 0);
  // This process and two helpers add 2000 each, so 6000 shows that no update was lost.
  EXPECT_EQ(*counter, 3u * kRounds);
  UnmapViewOfFile(const_cast<uint32_t*>(counter));
  CloseHandle(mapping);
  CloseHandle(mutex);
}

// Creators and closers of one name at once: each Create finds a whole block,
// new or existing, and the last close leaves nothing behind.
TEST(NamedObject, CreateAndCloseRaceSoundly) {
  const std::string name = UniqueName("race");
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Six threads make 300 rounds each, 1800 create and close pairs on one name. The block is
  // removed and made anew whenever the last open handle closes.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, name.c_str());
        // Fetched straight after the create, before another call can change it. Either code is
        // right, as another thread may or may not hold the name at that moment.
        const DWORD error = GetLastError();
        if (semaphore == nullptr || (error != ERROR_SUCCESS && error != ERROR_ALREADY_EXISTS)) {
          // Counted and not asserted, so that the thread goes on and keeps up the pressure on the
          // others.
          ++failures;
          continue;
        }
        CloseHandle(semaphore);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // No handle is left once the threads are joined, so a file still here would mean that a close
  // missed being the last.
  EXPECT_FALSE(Exists(FileOf(name)));
}

TEST(NamedObject, StaleBlockOfAKilledCreatorIsReused) {
  const std::string name = UniqueName("stale");
  Helper helper({"create-sem", name, "5"});
  ASSERT_EQ(helper.ReadLine(), "created");
  // A killed process gets no chance to close its handles, so its block stays in /dev/shm with no
  // live process using it.
  helper.Kill();
  EXPECT_EQ(helper.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(Exists(FileOf(name))) << "left behind";
  // Create must see that no opener is left and set the block up anew, with this call's count of 0.
  // Adopting it would give ERROR_ALREADY_EXISTS and five units to take.
  HANDLE semaphore = CreateSemaphoreA(nullptr, 0, 1, name.c_str());
  ASSERT_NE(semaphore, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a new semaphore";
  EXPECT_EQ(WaitForSingleObject(semaphore, 0), WAIT_TIMEOUT) << "not the old count of 5";
  CloseHandle(semaphore);
  EXPECT_FALSE(Exists(FileOf(name)));

  // The first block is gone by now, so a second helper leaves another one for the open case.
  Helper again({"create-sem", name, "5"});
  ASSERT_EQ(again.ReadLine(), "created");
  again.Kill();
  // Reaps the helper, so that its process is entirely gone before the name is looked up.
  again.Wait();
  // Unlike create, open has no state to start a new semaphore from, so a block without a live
  // opener counts as missing.
  EXPECT_EQ(OpenSemaphoreA(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "a stale block names nothing";
  EXPECT_FALSE(Exists(FileOf(name))) << "and is removed";
}

}  // namespace
