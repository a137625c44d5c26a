// The named-object classes as their users call them, with a second process
// (the helper program) where the point is sharing.
#include "platform/named_objects.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/message_table.h"
#include "win32/test_child.h"
#include "win32/error.h"
#include "win32/sync.h"

namespace {

using Processor::NamedFileMapping;
using Processor::NamedMutex;
using Processor::NamedSemaphore;

// Tests the named-object classes against real named objects, with a second process where two must
// share one. Expected failures run through ExpectError, which checks the error's code, line tag,
// text, token and Windows sub-error. UniqueName keeps tests and parallel runs off each other's
// objects, and Wide widens those ASCII names to the UTF-16 the classes take. Tests with a second
// process wait for its line or byte before they rely on what it did, so their order does not
// depend on timing.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// The process id separates parallel runs and the counter the calls within one: two calls for "sem"
// in process 412 may give sem-412-0 and sem-412-1.
std::string UniqueName(const char* base) {
  static std::atomic<int> serial{0};
  return std::string(base) + "-" + std::to_string(getpid()) + "-" +
         std::to_string(serial.fetch_add(1));
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The message texts the classes raise, as the start-up would load them.
class NamedObjects : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetMessageText(167, u"Access denied.");
    SetMessageText(168, u"Named resource already exists.");
    SetMessageText(170, u"Creation failed.");
    SetMessageText(174, u"Not enough memory.");
  }
};

// The helper program as a child whose standard input and output are pipes.
class Helper : public Win32Testing::TestChild {
 public:
  explicit Helper(const std::vector<std::string>& arguments)
      : TestChild(KESTHUB_NAMED_OBJECTS_HELPER, arguments) {}
};

// Runs `body`, which must throw Common::Error, and checks the record.
void ExpectError(const char* what, const std::function<void()>& body, uint32_t code,
                 const char16_t* text, uint64_t lineTag, const std::string& token,
                 DWORD windowsError) {
  try {
    body();
    ADD_FAILURE() << what << ": no error";
  } catch (const Common::Error& error) {
    ErrorRecord* record = error.get();
    // A failed ASSERT leaves only this function; the calling test goes on with its next step.
    ASSERT_NE(record, nullptr) << what;
    EXPECT_EQ(record->code, code) << what;
    EXPECT_EQ(record->LineTag(), lineTag) << what;
    EXPECT_TRUE(record->Text() == Processor::String(text)) << what;
    const char16_t* field = record->WideField("token");
    ASSERT_NE(field, nullptr) << what;
    EXPECT_EQ(std::u16string(field), Wide(token)) << what;
    ASSERT_NE(record->subError, nullptr) << what;
    EXPECT_EQ(record->subError->code, kErrorCodeWindows) << what;
    // The sub-error holds the Windows error in its HRESULT form, so the plain code is converted
    // before comparing.
    EXPECT_EQ(record->subError->NumberField("code"), HresultFromWindowsError(windowsError))
        << what;
  }
}

TEST_F(NamedObjects, ChildMapsTheParentsSectionAndSeesThatItExisted) {
  const std::string name = UniqueName("t1");
  // Starts as true so that the false below proves Create wrote it.
  bool existed = true;
  auto mapping = NamedFileMapping::Create(4096, Wide(name), true, &existed);
  EXPECT_FALSE(existed);
  EXPECT_EQ(mapping->Size(), 4096u);
  EXPECT_TRUE(Exists("/dev/shm/kesthub." + name)) << "in the global namespace";
  const unsigned char bytes[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::memcpy(mapping->View(), bytes, sizeof bytes);
  Helper helper({"map", name, "8"});
  EXPECT_EQ(helper.ReadLine(), "existed");
  EXPECT_EQ(helper.ReadLine(), "0123456789abcdef");
  EXPECT_EQ(helper.Wait(), 0);
  // The child has exited, so this drops the last handle and the name must go with it.
  mapping.reset();
  EXPECT_FALSE(Exists("/dev/shm/kesthub." + name));
}

TEST_F(NamedObjects, SemaphoreCreateSaysWhenItExisted) {
  const std::string name = UniqueName("sem");
  bool existed = true;
  auto first = NamedSemaphore::Create(Wide(name), 0, true, &existed);
  EXPECT_FALSE(existed);
  auto second = NamedSemaphore::Create(Wide(name), 5, true, &existed);
  EXPECT_TRUE(existed);
  EXPECT_FALSE(second->Wait(0)) << "the existing count, not 5";
  // The count is 0 after both creates, 2 here, then 1 and 0 after the two waits; the unlimited
  // Wait() would hang if less had been released.
  EXPECT_TRUE(first->Release(2));
  EXPECT_TRUE(second->Wait(0));
  EXPECT_EQ(second->Wait(), WAIT_OBJECT_0);
  EXPECT_FALSE(second->Wait(0));
  auto opened = NamedSemaphore::Open(Wide(name));
  EXPECT_TRUE(opened->Release());
  EXPECT_TRUE(first->Wait(0));
}

TEST_F(NamedObjects, ExistingObjectsWhereOpeningIsNotAllowed) {
  const std::string name = UniqueName("taken");
  auto semaphore = NamedSemaphore::Create(Wide(name + "-s"), 0, false, nullptr);
  auto mapping = NamedFileMapping::Create(100, Wide(name + "-m"), false, nullptr);
  ExpectError(
      "semaphore",
      [&] { NamedSemaphore::Create(Wide(name + "-s"), 0, false, nullptr); },
      3, u"Named resource already exists.", 0x239f1fca4582bfdd, name + "-s",
      ERROR_ALREADY_EXISTS);
  ExpectError(
      "mapping",
      [&] {
        bool existed = true;
        NamedFileMapping::Create(100, Wide(name + "-m"), false, &existed);
      },
      3, u"Named resource already exists.", 0xca94545cfaf09f38, name + "-m",
      ERROR_ALREADY_EXISTS);
}

TEST_F(NamedObjects, FailuresNameTheObject) {
  const std::string name = UniqueName("fail");
  ExpectError(
      "open of a missing semaphore", [&] { NamedSemaphore::Open(Wide(name)); }, 6,
      u"Creation failed.", 0x239f1fca4582bff3, name, ERROR_FILE_NOT_FOUND);
  // This failure and the one on the semaphore's name below share code 6 and the text; the line tag
  // and the Windows error tell the failing steps apart.
  auto small = NamedFileMapping::Create(100, Wide(name + "-m"), true, nullptr);
  ExpectError(
      "a view larger than the existing section",
      [&] { NamedFileMapping::Create(100000, Wide(name + "-m"), true, nullptr); }, 6,
      u"Creation failed.", 0xca94545cfaf09f00, name + "-m", ERROR_ACCESS_DENIED);
  ExpectError(
      "a mutex of a name too long",
      [&] { NamedMutex::Create(Wide(std::string(300, 'x'))); }, 6, u"Creation failed.",
      0xce7d20c01e933324, std::string(300, 'x'), ERROR_FILENAME_EXCED_RANGE);
  // Object kinds share one set of names: while this semaphore lives, a mapping cannot take its
  // name.
  auto semaphore = NamedSemaphore::Create(Wide(name + "-k"), 0, true, nullptr);
  ExpectError(
      "a mapping of a semaphore's name",
      [&] { NamedFileMapping::Create(100, Wide(name + "-k"), true, nullptr); }, 6,
      u"Creation failed.", 0xca94545cfaf09ef7, name + "-k", ERROR_INVALID_HANDLE);
}

TEST_F(NamedObjects, AnotherUsersSemaphoreIsNotOpened) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make an object as another user";
  const std::string name = UniqueName("other-user");
  // `ready` tells the parent that the semaphore exists; closing `done` tells the child to finish.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    // Otherwise the child would itself hold a write end of `done`, and its read below would never
    // see end of file.
    close(done[1]);
    // The group goes first: after setuid the process no longer has the right to change it.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, ("Global\\" + name).c_str());
    if (semaphore == nullptr) _exit(3);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(4);
    if (read(done[0], &c, 1) < 0) _exit(5);
    CloseHandle(semaphore);
    _exit(0);
  }
  // With the parent's copy closed, a child that ends early gives a read of 0 bytes and a failed
  // assertion, not a hang.
  close(ready[1]);
  close(done[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ExpectError(
      "opening allowed", [&] { NamedSemaphore::Create(Wide(name), 0, true, nullptr); }, 6,
      u"Creation failed.", 0x239f1fca4582bff3, name, ERROR_ACCESS_DENIED);
  // The Windows error is the same as above, but with opening forbidden it is reported as an
  // existing name, code 3 instead of 6.
  ExpectError(
      "opening not allowed", [&] { NamedSemaphore::Create(Wide(name), 0, false, nullptr); }, 3,
      u"Named resource already exists.", 0x239f1fca4582bfdd, name, ERROR_ACCESS_DENIED);
  // Must come before waitpid: the child holds its semaphore until it reads this end of file.
  close(done[1]);
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(NamedObjects, MutexOfAKilledHolderIsAbandoned) {
  const std::string name = UniqueName("guard");
  auto mutex = NamedMutex::Create(Wide(name));
  EXPECT_TRUE(Exists("/dev/shm/kesthub.SharedMutex%2F" + name));
  Helper helper({"hold", name});
  // The child prints this only after its Wait returned, so from here on it owns the mutex.
  ASSERT_EQ(helper.ReadLine(), "held");
  EXPECT_FALSE(mutex->Release()) << "not the owner";
  helper.Kill();
  EXPECT_EQ(helper.Wait(), 128 + SIGKILL);
  // An abandoned wait still grants ownership, so this thread now holds the mutex once.
  EXPECT_EQ(mutex->Wait(), WAIT_ABANDONED);
  auto again = NamedMutex::Create(Wide(name));
  // The thread now holds it twice, so two releases succeed, through either object, and the third
  // fails.
  EXPECT_EQ(again->Wait(), WAIT_OBJECT_0) << "the same mutex, recursively";
  EXPECT_TRUE(again->Release());
  EXPECT_TRUE(mutex->Release());
  EXPECT_FALSE(mutex->Release());
}

}  // namespace
