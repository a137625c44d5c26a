/*
 * Tests the library at three levels: the client calls against a separate host process, the server
 * half in this process or through raw sockets, and the frame reader on memory and socket pairs.
 * Client tests run RPCClientConnect on a second thread, because it blocks for the life of the
 * connection, and learn of its progress through the shared `received` record. The fixture clears
 * that record before each of its tests. These tests also share one runtime folder, so each uses
 * endpoint names of its own.
 */
#include "siblings/callwire/callwire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "siblings/callwire/callwire_frame.h"
#include "siblings/callwire/callwire_test_support.h"
#include "win32/rpc.h"

namespace {

using Callwire::FrameResult;
using Callwire::testing::ScopedRuntimeFolder;
using Callwire::testing::TestHost;

// Built on the first call and kept until the process exits. SetUp makes that call, so the folder
// exists before a test body starts a host or a server.
ScopedRuntimeFolder& Folder() {
  static ScopedRuntimeFolder folder;
  return folder;
}

// What the client callbacks saw; one connection at a time.
struct Received {
  // Guards key and packets, which the callbacks change on the connecting thread while the test
  // waits on its own.
  std::mutex lock;
  std::condition_variable changed;
  uint32_t key = 0;
  std::deque<std::vector<uint8_t>> packets;
} received;

void OnContext(uint32_t key) {
  std::lock_guard<std::mutex> hold(received.lock);
  received.key = key;
  received.changed.notify_all();
}
// Copies the packet before handing the bytes back, since they belong to this callback until
// RPCFree. The key is ignored because only one connection is in use at a time.
void OnReceive(uint32_t, uint32_t size, void* bytes) {
  std::lock_guard<std::mutex> hold(received.lock);
  auto* begin = static_cast<uint8_t*>(bytes);
  received.packets.emplace_back(begin, begin + size);
  RPCFree(bytes);
  received.changed.notify_all();
}
const CallwireCallbacks kCallbacks{&OnContext, &OnReceive};

// Builds a binding in two steps, through a binding string that is released here. The binding
// itself is the caller's, to be released with RpcBindingFree.
RPC_BINDING_HANDLE Bind(const char* endpoint) {
  unsigned char* text = nullptr;
  EXPECT_EQ(RpcStringBindingComposeA(nullptr, (unsigned char*)"ncalrpc", nullptr,
                                     (unsigned char*)endpoint, nullptr, &text),
            RPC_S_OK);
  RPC_BINDING_HANDLE binding = nullptr;
  EXPECT_EQ(RpcBindingFromStringBindingA(text, &binding), RPC_S_OK);
  RpcStringFreeA(&text);
  return binding;
}

class CallwireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder();
    std::lock_guard<std::mutex> hold(received.lock);
    // Zero means that no key has come. A key left from an earlier test would satisfy the wait for
    // `key != 0` before this test's connection is made.
    received.key = 0;
    received.packets.clear();
  }
};

TEST_F(CallwireTest, PacketsRoundTripThroughTheHost) {
  TestHost host(CALLWIRE_TEST_HOST, {"echo"});
  ASSERT_TRUE(host.Ready());
  RPC_BINDING_HANDLE binding = Bind("echo");
  // The async policy matters: a deferred call would not start before get(), and the wait for the
  // key below would time out.
  auto connect = std::async(std::launch::async, [&] { return RPCClientConnect(binding, &kCallbacks); });
  std::unique_lock<std::mutex> hold(received.lock);
  // The predicate is tested before the first wait, so a key that came before this line is not
  // missed.
  ASSERT_TRUE(received.changed.wait_for(hold, std::chrono::seconds(10), [] { return received.key != 0; }));
  const std::vector<uint8_t> packet(64, 0x5a);
  // Released for the send because the echo arrives through OnReceive, which takes the same lock.
  hold.unlock();
  ASSERT_EQ(RPCClientSend(binding, received.key, 64, packet.data()), 0u);
  hold.lock();
  ASSERT_TRUE(received.changed.wait_for(hold, std::chrono::seconds(10),
                                        [] { return !received.packets.empty(); }));
  EXPECT_EQ(received.packets.front(), packet);
  hold.unlock();
  // Freeing a binding in use ends its connection: a made one answers 0.
  EXPECT_EQ(RpcBindingFree(&binding), RPC_S_OK);
  EXPECT_EQ(connect.get(), 0u);
  EXPECT_NE(RPCClientSend(binding, 1, 64, packet.data()), 0u) << "freed binding";
}

TEST_F(CallwireTest, ConnectionsThatWereNeverMadeAnswerNonZero) {
  RPC_BINDING_HANDLE nobody = Bind("nobody-serves-this");
  EXPECT_NE(RPCClientConnect(nobody, &kCallbacks), 0u);
  RpcBindingFree(&nobody);

  // A host that withholds the key: the cancel ends the wait at once.
  TestHost host(CALLWIRE_TEST_HOST, {"withheld", "--withhold"});
  ASSERT_TRUE(host.Ready());
  RPC_BINDING_HANDLE binding = Bind("withheld");
  auto connect = std::async(std::launch::async, [&] { return RPCClientConnect(binding, &kCallbacks); });
  // Still waiting after 200 ms shows that the connect is in progress and was not refused at once,
  // so the result below comes from the cancel.
  EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  RPCClientCancel(binding);
  EXPECT_NE(connect.get(), 0u);
  // Two seconds is far below the default key wait of 30, so a connect that merely ran out of time
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(received.key, 0u);
  RpcBindingFree(&binding);
}

// A host that withholds the key refuses the client once the key wait is
// over; nobody has to cancel.
TEST_F(CallwireTest, AWithheldKeyEndsTheConnectAfterTheKeyWait) {
  TestHost host(CALLWIRE_TEST_HOST, {"withheld-long", "--withhold"});
  ASSERT_TRUE(host.Ready());
  // This setting holds for the whole process, which is why the test puts the default back at its
  // end.
  RPCClientSetKeyWait(300);
  RPC_BINDING_HANDLE binding = Bind("withheld-long");
  auto connect = std::async(std::launch::async, [&] { return RPCClientConnect(binding, &kCallbacks); });
  // The limit lies between the 300 ms set above and the 30 s default: a connect that ignored the
  // setting would still be waiting after 20 s.
  const bool ended = connect.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Without the cancel, get() below would go on waiting for a connect that is stuck.
  if (!ended) RPCClientCancel(binding);
  EXPECT_TRUE(ended) << "the connect still waits for the key";
  EXPECT_NE(connect.get(), 0u);
  EXPECT_EQ(received.key, 0u);
  RpcBindingFree(&binding);
  RPCClientSetKeyWait(0);
}

// The host's figure of `field` ("Threads:", "VmSize:") in /proc.
long HostStatus(pid_t pid, const char* field) {
  FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return -1;
  char line[256];
  long value = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, std::strlen(field)) == 0) value = std::atol(line + std::strlen(field));
  }
  std::fclose(status);
  return value;
}

// One client that takes its key and goes; false when the host did not
// answer.
bool ConnectAndDrop(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    uint8_t frame[8];
    size_t got = 0;
    while (got < sizeof frame) {
      const ssize_t n = ::recv(fd, frame + got, sizeof frame - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    answered = got == sizeof frame;
  }
  ::close(fd);
  return answered;
}

// Every ended connection's reader thread goes: a host serving many short
// clients keeps its threads and its address space.
TEST_F(CallwireTest, ManyShortConnectionsLeaveTheHostFlat) {
  TestHost host(CALLWIRE_TEST_HOST, {"many"});
  ASSERT_TRUE(host.Ready());
  const std::string path = Folder().SocketFolder() + "/many.sock";
  // The figures are taken after 20 clients, so whatever the host sets up for its first connections
  // is already in them.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(ConnectAndDrop(path));
  const long threads = HostStatus(host.Pid(), "Threads:");
  const long size = HostStatus(host.Pid(), "VmSize:");
  ASSERT_GT(threads, 0);
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(ConnectAndDrop(path)) << "connection " << i;
  // The last readers end as their clients go; the next accept reaps them
  // (on a loaded machine they may take a while to end).
  // The C library keeps a few ended threads' stacks for reuse; 2,000 kept
  // readers would hold gigabytes.
  long threadsAfter = 0;
  long sizeAfter = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(ConnectAndDrop(path));
    threadsAfter = HostStatus(host.Pid(), "Threads:");
    sizeAfter = HostStatus(host.Pid(), "VmSize:");
    // VmSize is in kB, so the allowance is 64 MiB. The loop stops early only at the old thread
    // count; the final check allows two more, for readers that are just ending.
    if (threadsAfter <= threads && sizeAfter <= size + 64 * 1024) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(threadsAfter, threads + 2) << "from " << threads;
  EXPECT_LE(sizeAfter, size + 64 * 1024) << "kB, from " << size;
}

// A host without room for another reader thread refuses that one client
// (closed before its key) and lives on; once clients go, new ones are
// served again.
TEST_F(CallwireTest, AClientWithoutAThreadIsRefusedAndTheHostLivesOn) {
  TestHost host(CALLWIRE_TEST_HOST, {"cramped", "--room=48"});
  if (!host.Ready()) GTEST_SKIP() << "the host cannot cap its address space here";
  const std::string path = Folder().SocketFolder() + "/cramped.sock";
  // The sockets stay open so that each accepted client keeps its reader thread; closing them in
  // the loop would give the room back.
  std::vector<int> held;
  bool refused = false;
  // Reader stacks are several MiB each: 48 MiB of room runs out well
  // before 64 clients.
  for (int i = 0; i < 64 && !refused; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << i;
    uint8_t frame[8];
    // MSG_WAITALL waits for the whole key frame, so a short count, the end of the stream or an
    // error counts as refused.
    refused = ::recv(fd, frame, sizeof frame, MSG_WAITALL) != static_cast<ssize_t>(sizeof frame);
    held.push_back(fd);
  }
  EXPECT_TRUE(refused) << "every client got a thread";
  for (int fd : held) ::close(fd);
  bool served = false;
  // Closing the clients does not end their readers at once, so the connect is tried up to 200
  // times with 10 ms between tries.
  for (int i = 0; i < 200 && !served; ++i) {
    served = ConnectAndDrop(path);
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served) << "the host serves again";
}

// A second server never takes over a live endpoint; a socket whose server
// has gone is taken over.
TEST_F(CallwireTest, OnlyADeadEndpointsSocketIsTakenOver) {
  // No callbacks at all: the connects below still expect a key, so a server without `accepted` has
  // to let its clients in.
  const CallwireServerCallbacks callbacks{nullptr, nullptr, nullptr};
  const uint32_t first = CallwireServerListen("taken", &callbacks, nullptr);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(CallwireServerListen("taken", &callbacks, nullptr), 0u) << "endpoint in use";
  const std::string path = Folder().SocketFolder() + "/taken.sock";
  // Goes through the path again, so it would also fail if the refused second listen had removed or
  // replaced the first server's socket file.
  EXPECT_TRUE(ConnectAndDrop(path)) << "the first server still answers";
  CallwireServerClose(first);

  // A socket left behind: bound, never unlinked, nobody listening.
  const std::string stale = Folder().SocketFolder() + "/stale.sock";
  const int left = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(left, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(left);
  // The leftover file would make a plain bind fail with EADDRINUSE, so a handle here means that
  // the dead socket was replaced.
  const uint32_t second = CallwireServerListen("stale", &callbacks, nullptr);
  EXPECT_NE(second, 0u);
  EXPECT_TRUE(ConnectAndDrop(stale));
  CallwireServerClose(second);
}

TEST_F(CallwireTest, BindingStringsAreLocalOnly) {
  unsigned char* text = nullptr;
  EXPECT_EQ(RpcStringBindingComposeA(nullptr, (unsigned char*)"ncacn_ip_tcp", nullptr,
                                     (unsigned char*)"x", nullptr, &text),
            RPC_S_PROTSEQ_NOT_SUPPORTED);
  RPC_BINDING_HANDLE binding = nullptr;
  // In order: nothing, an empty endpoint, no brackets, another protocol, and a closing bracket
  // inside the endpoint.
  for (const char* bad : {"", "ncalrpc:[]", "ncalrpc:x", "tcp:[x]", "ncalrpc:[a]b]"}) {
    EXPECT_NE(RpcBindingFromStringBindingA((unsigned char*)bad, &binding), RPC_S_OK) << bad;
  }
  // A value that no call handed out has to be answered with an error.
  RPC_BINDING_HANDLE unknown = reinterpret_cast<RPC_BINDING_HANDLE>(0x7fff0000);
  EXPECT_EQ(RpcBindingFree(&unknown), RPC_S_INVALID_BINDING);
}

TEST_F(CallwireTest, UnsafeFoldersAreRefused) {
  const std::string base = Folder().Path() + "/places";
  ::mkdir(base.c_str(), 0700);
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  };
  // Each maker leaves an entry at the path, so the mkdir in SocketPath meets EEXIST and the folder
  // check has to refuse it. The mode is set with chmod because mkdir's mode is cut by the umask.
  const Case cases[] = {
      {"mode 0755", [](const std::string& p) { ::mkdir(p.c_str(), 0700); ::chmod(p.c_str(), 0755); }},
      {"a link", [](const std::string& p) {
         // The target would pass as a folder, so the link alone is the reason for the refusal.
         const std::string target = p + "-target";
         ::mkdir(target.c_str(), 0700);
         (void)::symlink(target.c_str(), p.c_str());
       }},
      {"a file", [](const std::string& p) { ::close(::creat(p.c_str(), 0700)); }},
      {"another user's", [](const std::string& p) {
         ::mkdir(p.c_str(), 0700);
         (void)::chown(p.c_str(), 65534, 65534);
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Only root can give a folder away; for others the chown would fail and leave a folder that is
    // rightly accepted.
    if (std::strcmp(c.name, "another user's") == 0 && ::geteuid() != 0) continue;
    const std::string path = base + "/" + std::to_string(index++);
    c.make(path);
    EXPECT_EQ(Callwire::SocketPath("x", path.c_str()), "") << c.name;
  }
  // Not made beforehand: the first SocketPath call creates it with mode 0700 and the later ones
  // find it.
  const std::string good = base + "/good";
  // The dots stay and the slash, 0x2F, becomes %2F, so the result is one file name and not a step
  // upwards.
  EXPECT_EQ(Callwire::SocketPath("../x", good.c_str()), good + "/..%2Fx.sock");
  EXPECT_EQ(Callwire::SocketPath("a b/c", good.c_str()), good + "/a%20b%2Fc.sock");
  EXPECT_EQ(Callwire::SocketPath(std::string(200, 'n'), good.c_str()), "") << "too long";
}

// A client of another user reaches the socket (the test opens the way) and
// is dropped before it learns a key.
TEST_F(CallwireTest, ClientsOfAnotherUserAreDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  TestHost host(CALLWIRE_TEST_HOST, {"guarded"});
  ASSERT_TRUE(host.Ready());
  const std::string folder = Folder().SocketFolder();
  // Connecting needs write permission on the socket and search permission on the folder; 0711
  // gives the latter without letting others list it.
  ASSERT_EQ(::chmod((folder + "/guarded.sock").c_str(), 0666), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The order matters: the folder is entered while the child is still root, as the folders above
    // it may be closed to the other user, and the group goes first because setuid gives up the
    // right to change it. _exit skips the static destructors copied by the fork, among them that
    // of the shared folder.
    if (::chdir(folder.c_str()) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "guarded.sock");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    char byte;
    ::_exit(::recv(fd, &byte, 1, 0) == 0 ? 0 : 12);  // closed without a key
  }
  int status = 0;
  const pid_t waited = ::waitpid(child, &status, 0);
  ::chmod(folder.c_str(), 0700);
  // Checked only after the mode is back at 0700: a failed ASSERT leaves the test at once, and
  // SocketPath refuses the folder in any other mode.
  ASSERT_EQ(waited, child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Frames from memory, for the reader's cases.
class MemorySource final : public Callwire::FrameSource {
 public:
  // Chunks of 3 bytes split even the 4-byte length word over two reads, so each frame exercises
  // the loops for short reads.
  explicit MemorySource(std::vector<uint8_t> bytes, size_t chunk = 3)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  ssize_t Read(void* buffer, size_t n) override {
    const size_t left = bytes_.size() - at_;
    const size_t take = std::min({n, left, chunk_});
    if (take == 0) return 0;
    std::memcpy(buffer, bytes_.data() + at_, take);
    at_ += take;
    return static_cast<ssize_t>(take);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t chunk_;
  size_t at_ = 0;
};

// The length word and the number of body bytes are set apart, so a frame can claim more than it
// brings.
std::vector<uint8_t> Frame(uint32_t length, size_t present) {
  std::vector<uint8_t> bytes(4 + present, 0x33);
  std::memcpy(bytes.data(), &length, 4);
  return bytes;
}

// Frees without looking at the result: ReadFrame leaves the pointer null and the length 0 unless
// it read a whole frame.
FrameResult Read(std::vector<uint8_t> bytes, uint32_t* size = nullptr) {
  MemorySource source(std::move(bytes));
  uint8_t* frame = nullptr;
  uint32_t length = 0;
  FrameResult result = Callwire::ReadFrame(source, &frame, &length);
  std::free(frame);
  if (size != nullptr) *size = length;
  return result;
}

TEST(CallwireFrameTest, LengthsAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    FrameResult expected;
  };
  const Case cases[] = {
      {"a frame", Frame(5, 5), FrameResult::kFrame},
      {"nothing", {}, FrameResult::kEnd},
      {"zero length", Frame(0, 0), FrameResult::kBad},
      {"above the limit", Frame(CALLWIRE_MAX_FRAME + 1, 8), FrameResult::kBad},
      {"at the limit, cut short", Frame(CALLWIRE_MAX_FRAME, 100), FrameResult::kBad},
      {"half a length", {1, 0}, FrameResult::kBad},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.bytes), c.expected) << c.name;
}

TEST(CallwireFrameTest, TruncationAndBitFlips) {
  const std::vector<uint8_t> whole = Frame(200, 200);
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    std::vector<uint8_t> part(whole.begin(), whole.begin() + cut);
    // Only the empty input is a proper end. Cuts 1 to 3 break the length word, and 4 to 203 leave
    // the body short.
    EXPECT_EQ(Read(part), cut == 0 ? FrameResult::kEnd : FrameResult::kBad) << cut;
  }
  // Flips each bit of the length word. On a little-endian machine 200 has bits 3, 6 and 7 set, so
  // clearing one gives 192, 136 or 72, which can be read; setting any other asks for more than the
  // 200 bytes there.
  for (size_t bit = 0; bit < 32; ++bit) {
    std::vector<uint8_t> flipped = whole;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    uint32_t size = 0;
    const FrameResult result = Read(flipped, &size);
    // Only a shorter length can still be read whole; never more than present.
    if (result == FrameResult::kFrame) {
      EXPECT_LE(size, 200u) << bit;
    }
  }
}

}  // namespace

namespace {

// Frames that arrive together, in one write, are taken apart exactly: the
// socket source's buffer holds the next frame's start, and a frame larger
// than the buffer continues past it.
TEST(CallwireFrameTest, FramesSentTogetherAreReadOneByOneFromASocket) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Chosen around the source's 4096-byte buffer: 9000 outgrows it, 4092 fills it exactly with its
  // length word, and 4096 exceeds it by that word.
  const uint32_t sizes[] = {5, 1, 9000, 3, 4092, 4096};
  std::vector<uint8_t> wire;
  for (uint32_t size : sizes) {
    const uint8_t* length = reinterpret_cast<const uint8_t*>(&size);
    wire.insert(wire.end(), length, length + 4);
    // The pattern depends on both size and position, so bytes shifted by one or taken from a
    // neighbouring frame show up.
    for (uint32_t i = 0; i < size; ++i) wire.push_back(static_cast<uint8_t>(size + i));
  }
  // Sends on its own thread because a blocking send may have to wait until the reader makes room.
  // The shutdown that follows lets the last ReadFrame meet the end of the stream instead of
  // waiting.
  std::thread writer([&] {
    ASSERT_EQ(::send(pair[0], wire.data(), wire.size(), 0), static_cast<ssize_t>(wire.size()));
    ::shutdown(pair[0], SHUT_WR);
  });
  Callwire::SocketSource source(pair[1]);
  for (uint32_t size : sizes) {
    uint8_t* bytes = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(Callwire::ReadFrame(source, &bytes, &length), FrameResult::kFrame) << size;
    EXPECT_EQ(length, size);
    bool same = true;
    for (uint32_t i = 0; i < length; ++i) same = same && bytes[i] == static_cast<uint8_t>(size + i);
    EXPECT_TRUE(same) << size;
    std::free(bytes);
  }
  uint8_t* bytes = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(Callwire::ReadFrame(source, &bytes, &length), FrameResult::kEnd);
  writer.join();
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
