// The greeter served by its own host program, through the exports alone:
// records in a registry store of the test's own name the host programs
// (one built for a plug-in of one client, one for an attachable plug-in);
// clients are this process and copies of greeter_client. Host processes
// are found by their program's file in /proc, and none is left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kesthub/kesthub.h"

// Runs four tests over two registry records, written once before the first test, that differ in
// their program and in whether clients may attach to a running host. Hosted drives the plug-in
// from inside this process with hand-built request blocks, while Client starts greeter_client and
// talks to it over two pipes. The tests count and compare host pids found by HostsOf, so a host
// left running by one test would upset the next. Each test therefore ends by letting its clients
// go, and the one with the attachable host also calls EndHosts.
extern char** environ;

namespace {

// Each name pairs with its own program file, HOST_SINGLE or HOST_SHARED, which lets HostsOf tell
// by file alone which record a process was started for.
constexpr char kSingle[] = "GreeterHostSingle";
constexpr char kShared[] = "GreeterHostShared";
constexpr uint32_t kGreeterInterface = 0x67726565;
constexpr uint32_t kInterfaceReply = 44005;
constexpr uint32_t kInvokeReply = 44010;

std::string g_folder;

// The pids of live processes running the program at `path`.
std::set<pid_t> HostsOf(const std::string& path) {
  std::set<pid_t> pids;
  // The exe links in /proc hold resolved paths, so the program's path is resolved too before the
  // two are compared. The program must exist, or canonical throws.
  const std::filesystem::path program = std::filesystem::canonical(path);
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    // The link cannot be read for kernel threads, for processes that ended meanwhile or for those
    // of other users; they are skipped like any other program.
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (error || exe != program) continue;
    // A zombie has ended; reap it when it is ours.
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // Reached only for processes running the host program, so this never takes the exit status of
    // a greeter_client that Client::Finish waits for. For a process that is not our child waitpid
    // returns -1 and the check goes on.
    if (waitpid(pid, nullptr, WNOHANG) == pid) continue;
    std::FILE* stat = std::fopen((entry.path() / "stat").c_str(), "r");
    char state = '?';
    if (stat != nullptr) {
      // Skips the pid and the name in parentheses and takes the third field, the state letter.
      // This counts on a program name without blanks. An unreadable state stays '?' and counts as
      // live.
      if (std::fscanf(stat, "%*d %*s %c", &state) != 1) state = '?';
      std::fclose(stat);
    }
    if (state != 'Z') pids.insert(pid);
  }
  return pids;
}

// Waits, bounded, until no process runs the program.
bool NoHostLeft(const std::string& path) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!HostsOf(path).empty()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Needed for a host that stays when its clients have gone: it gets SIGTERM, then up to 20 seconds
// to disappear.
void EndHosts(const std::string& path) {
  for (const pid_t pid : HostsOf(path)) kill(pid, SIGTERM);
  EXPECT_TRUE(NoHostLeft(path));
}

// Gives the program's exit code, or -1 when it could not be started or was ended by a signal.
// posix_spawn does not search PATH, so the first word must be a path.
int Run(const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The assertions need a void function, and a failed one leaves only this function, not its caller.
// KESTHUB_REGISTRY must be set before the call, since KESTREG learns of the store through the
// inherited environment.
void WriteRecord(const std::string& name, const std::string& program, bool attach) {
  const std::string key = std::string("HKLM\\Software\\Tolvend\\Kestrum\\Plugins\\") + name;
  ASSERT_EQ(Run({KESTREG, "set", key, "Path", "REG_SZ", program}), 0);
  ASSERT_EQ(Run({KESTREG, "set", key, "Id", "REG_DWORD", "7"}), 0);
  ASSERT_EQ(Run({KESTREG, "set", key, "RunInSeparateProcess", "REG_DWORD", "1"}), 0);
  ASSERT_EQ(Run({KESTREG, "set", key, "AttachToExistingProcess", "REG_DWORD", attach ? "1" : "0"}), 0);
}

class Store : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kesthub-greeter-host-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern must be a writable string, and it holds
    // the folder's real name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    g_folder = pattern;
    // Before the library's first look at the repository; the clients
    // inherit it.
    setenv("KESTHUB_REGISTRY", (g_folder + "/registry.db").c_str(), 1);
    WriteRecord(kSingle, HOST_SINGLE, false);
    WriteRecord(kShared, HOST_SHARED, true);
  }
  void TearDown() override {
    // The hosts end before the folder holding their registry store is removed.
    EndHosts(HOST_SINGLE);
    EndHosts(HOST_SHARED);
    unsetenv("KESTHUB_REGISTRY");
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
  }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// object and deletes it.
const auto* const store = ::testing::AddGlobalTestEnvironment(new Store);

// A greeter_client: it greets, reports, and holds the plug-in until its
// standard input is closed.
class Client {
 public:
  explicit Client(const char* name) {
    int in[2];
    int out[2];
    // Close-on-exec keeps this client's pipe ends out of clients started later. Otherwise a second
    // client would hold the first one's input open, and closing it here would not end the first
    // one's wait. The copies made by dup2 as 0 and 1 do not carry the flag and survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string program = GREETER_CLIENT;
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(name), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    // With the child's ends closed here, Report sees the end of the output when the client exits
    // without a report, instead of waiting for the timeout.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~Client() { Finish(); }
  // Its report, "greeted PID TEXT", or "" when it ended without one.
  std::string Report() {
    std::string line;
    char byte;
    // The 30 seconds apply to each byte, not to the whole line; on a timeout the part read so far
    // is returned.
    pollfd wait{output_, POLLIN, 0};
    while (poll(&wait, 1, 30000) == 1 && read(output_, &byte, 1) == 1 && byte != '\n') line += byte;
    return line;
  }
  // Closing the input ends the client's read loop, so it lets the plug-in go and exits. Call
  // Report first: with the output closed, a client that has yet to print is ended by SIGPIPE and
  // gives -1. Later calls, the destructor's included, return the kept status.
  int Finish() {
    if (pid_ == 0) return status_;
    close(input_);
    close(output_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  int status_ = -1;
};

// Copies instead of casting because a word may be unaligned, as the error code at offset 21 is.
uint32_t Word(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, 4);
  return value;
}

// This process as a client: the plug-in loaded by name, its object's
// table, and greetings through it.
class Hosted {
 public:
  explicit Hosted(const char* name) : name_(name) {
    KestrumTaggedBlock* error = nullptr;
    plugin_ = KestrumLoadPlugin(name, nullptr, &error);
    if (plugin_ == 0) {
      failure_ = "load: " + Failure(error);
      return;
    }
    table_ = KestrumGetObject(plugin_, name, &object_, &error);
    if (table_ == nullptr) failure_ = "object: " + Failure(error);
  }
  // Releasing and detaching go through the table, so the table is freed after them and the plug-in
  // is unloaded last.
  ~Hosted() {
    if (table_ != nullptr) {
      // The reference KestrumGetObject handed out.
      Release(object_);
      table_->detach();
      KestrumFree(table_);
    }
    if (plugin_ != 0) KestrumUnloadPlugin(plugin_, nullptr);
  }
  // Empty when the plug-in's object was reached, else what failed.
  const std::string& Failed() const { return failure_; }
  // The greeting, or "error 0x..." with the code of the failed call.
  std::string Greet() {
    std::string failure;
    const KestrumObjectRef greeter = QueryGreeter(&failure);
    if (greeter.id == 0) return failure;
    std::string text = Invoke(greeter);
    Release(greeter);
    return text;
  }
  // The greeter's reference, which the caller gives back with Release;
  // {0, 0} with the failure.
  KestrumObjectRef QueryGreeter(std::string* failure) {
    std::vector<uint8_t> request = Start(KESTRUM_REQUEST_QUERY_INTERFACE, object_);
    // An item is its length, its tag and its data, the length counting all three: 4 + 4 + 4 = 12.
    // With the 28 bytes from Start the request is 40 bytes long.
    Put(request, 12);
    Put(request, KESTRUM_TAG_INTERFACE_ID);
    Put(request, kGreeterInterface);
    KestrumTaggedBlock* reply = Send(request, table_->queryInterface);
    // A reply with a reference needs 28 bytes: a 12-byte header, then length, tag and the two
    // words at 20 and 24.
    if (reply == nullptr || reply->code != kInterfaceReply || reply->size < 28) {
      *failure = Failure(reply);
      return {0, 0};
    }
    const auto* r = reinterpret_cast<const uint8_t*>(reply);
    const KestrumObjectRef greeter{Word(r + 20), Word(r + 24)};
    KestrumFree(reply);
    return greeter;
  }
  std::string Invoke(KestrumObjectRef greeter) {
    std::vector<uint8_t> request = Start(KESTRUM_REQUEST_INVOKE, greeter);
    // 8 bytes of length and tag plus "Greet" with its zero make 14, and the request 42.
    Put(request, 14);
    Put(request, KESTRUM_TAG_MEMBER_NAME);
    request.insert(request.end(), {'G', 'r', 'e', 'e', 't', 0});
    KestrumTaggedBlock* reply = Send(request, table_->invoke);
    const auto* r = reinterpret_cast<const uint8_t*>(reply);
    if (reply != nullptr && reply->code == kInvokeReply && reply->size > 20 &&
        Word(r + 16) == KESTRUM_TAG_OBJECT_NAME) {
      std::string text = reinterpret_cast<const char*>(r + 20);
      KestrumFree(reply);
      return text;
    }
    return Failure(reply);
  }
  // The answer is freed unread, so a release over a broken connection passes silently.
  void Release(KestrumObjectRef ref) {
    std::vector<uint8_t> request = Start(KESTRUM_REQUEST_RELEASE_REFERENCE, ref);
    KestrumFree(Send(request, table_->forwardRelease));
  }

 private:
  static void Put(std::vector<uint8_t>& bytes, uint32_t value) {
    const auto* at = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), at, at + 4);
  }
  // Lays out seven words, 28 bytes: code, size, zero, then the target item of 16 bytes with its
  // tag and the two halves of the reference. The size at offset 4 stays zero until Send fills it
  // in.
  static std::vector<uint8_t> Start(uint32_t code, KestrumObjectRef target) {
    std::vector<uint8_t> bytes;
    for (const uint32_t word : {code, 0u, 0u, 16u, uint32_t{KESTRUM_TAG_OBJECT_REF},
                                target.id & KESTRUM_OBJECT_ID_KEY_MASK, target.high}) {
      Put(bytes, word);
    }
    return bytes;
  }
  // Entry is deduced so that one helper serves the different table entries. The request must be
  // complete, as its size is written here; the caller frees the reply, which may be null.
  template <typename Entry>
  static KestrumTaggedBlock* Send(std::vector<uint8_t>& request, Entry entry) {
    const auto size = static_cast<uint32_t>(request.size());
    std::memcpy(request.data() + 4, &size, 4);
    KestrumTaggedBlock* reply = nullptr;
    entry(reinterpret_cast<const KestrumTaggedBlock*>(request.data()), &reply);
    return reply;
  }
  // Takes over the reply and frees it, so callers must not touch it afterwards. The code sits one
  // byte past the item's data start, at 21, hence the minimum of 21 + 4 = 25 bytes.
  static std::string Failure(KestrumTaggedBlock* reply) {
    std::string text = "no answer";
    const auto* r = reinterpret_cast<const uint8_t*>(reply);
    if (reply != nullptr && reply->size >= 25 && Word(r + 16) == KESTRUM_TAG_ERROR) {
      char code[24];
      std::snprintf(code, sizeof code, "error 0x%x", Word(r + 21));
      text = code;
    }
    KestrumFree(reply);
    return text;
  }

  std::string name_;
  std::string failure_;
  uint32_t plugin_ = 0;
  KestrumObjectRef object_{0, 0};
  KestrumHandlerTable* table_ = nullptr;
};

constexpr char kGreeting[] = "Hello, world, from the greeter.";

TEST(GreeterHost, ThePluginIsServedByItsHostInAnotherProcessUntilItsClientLetsGo) {
  {
    Hosted hosted(kSingle);
    ASSERT_EQ(hosted.Failed(), "");
    EXPECT_EQ(hosted.Greet(), kGreeting);
    const std::set<pid_t> hosts = HostsOf(HOST_SINGLE);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_NE(*hosts.begin(), getpid());
  }
  EXPECT_TRUE(NoHostLeft(HOST_SINGLE)) << "the host ends when its client lets go";
}

TEST(GreeterHost, TwoClientsOfAPluginOfOneClientGetAHostEach) {
  Client first(kSingle);
  Client second(kSingle);
  EXPECT_NE(first.Report().find(kGreeting), std::string::npos);
  EXPECT_NE(second.Report().find(kGreeting), std::string::npos);
  // Both clients still hold their plug-in here, as neither input has been closed, so both hosts
  // must be alive.
  EXPECT_EQ(HostsOf(HOST_SINGLE).size(), 2u);
  EXPECT_EQ(first.Finish(), 0);
  EXPECT_EQ(second.Finish(), 0);
  EXPECT_TRUE(NoHostLeft(HOST_SINGLE));
}

TEST(GreeterHost, SixClientsAtOnceStartOneAttachableHostThatALaterClientReachesAgain) {
  std::vector<std::unique_ptr<Client>> clients;
  // The constructor does not wait for the client, so all six are started before the first report
  // is read and their loads can overlap.
  for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<Client>(kShared));
  for (auto& client : clients) EXPECT_NE(client->Report().find(kGreeting), std::string::npos);
  const std::set<pid_t> hosts = HostsOf(HOST_SHARED);
  ASSERT_EQ(hosts.size(), 1u);
  for (auto& client : clients) EXPECT_EQ(client->Finish(), 0);
  // Started "/permanent": it stays for the next client.
  Client later(kShared);
  EXPECT_NE(later.Report().find(kGreeting), std::string::npos);
  // Comparing pids, not just the count, shows that the same process served the later client.
  EXPECT_EQ(HostsOf(HOST_SHARED), hosts);
  EXPECT_EQ(later.Finish(), 0);
  EndHosts(HOST_SHARED);
}

TEST(GreeterHost, AKilledHostFailsTheClientsCallsAndTheNextLoadStartsANewHost) {
  pid_t killed = 0;
  {
    Hosted hosted(kSingle);
    ASSERT_EQ(hosted.Failed(), "");
    std::string failure;
    // Query and Invoke are called apart, not through Greet, to keep one reference across the kill.
    const KestrumObjectRef greeter = hosted.QueryGreeter(&failure);
    ASSERT_NE(greeter.id, 0u) << failure;
    ASSERT_EQ(hosted.Invoke(greeter), kGreeting);
    const std::set<pid_t> hosts = HostsOf(HOST_SINGLE);
    ASSERT_EQ(hosts.size(), 1u);
    killed = *hosts.begin();
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    // The connection's end may take a moment to be seen; a call on its way
    // then, and every one after, fails as the connection's end.
    std::string answer;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
      answer = hosted.Invoke(greeter);
    } while (answer == kGreeting && std::chrono::steady_clock::now() < limit);
    EXPECT_EQ(answer, "error 0x120016");
    EXPECT_EQ(hosted.Invoke(greeter), "error 0x120016");
    hosted.Release(greeter);
  }
  EXPECT_TRUE(NoHostLeft(HOST_SINGLE));
  Hosted again(kSingle);
  ASSERT_EQ(again.Failed(), "");
  EXPECT_EQ(again.Greet(), kGreeting);
  const std::set<pid_t> hosts = HostsOf(HOST_SINGLE);
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_NE(*hosts.begin(), killed);
}

}  // namespace
