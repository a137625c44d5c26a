// The host program under load, over TCP and over local RPC: one peer
// pipelines 10,000 requests on its connection without waiting for any
// answer, while 16 other clients call and a new one connects. The host's
// pool stays within its bound, its address space under kHostAddressSpace,
// every other client is answered, and every flooded request is answered
// once, never ahead of the requests the serving limit lets run beside it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "boundary/tagged_block.h"
#include "boundary/tagged_block_writer.h"
#include "bus/connection_providers.h"
#include "core/startup_steps.h"
#include "kesthub/kesthub.h"
#include "network/agent_channel.h"
#include "network/raw_socket_test_support.h"
#include "network/reply_queue.h"
#include "network/request_channel.h"
#include "remoting/remote_test_host_support.h"
#include "remoting/serve_connection.h"
#include "siblings/callwire/callwire_test_support.h"
#include "siblings/memhost/memhost.h"
#include "siblings/taskrun/taskrun.h"

namespace Processor {
namespace {

constexpr uint32_t kFlood = 10000;
constexpr int kOtherClients = 16;
constexpr int kCallsEach = 50;
constexpr uint32_t kFirstId = 0xc0010000u;
// The host's address space under this load (18 connections, a full
// serving limit on one): its pool's stacks, one reader per connection
// (and over local RPC a delivery thread each), the heap.
// The host's threads that belong to no connection and no pool: main, the
// acceptor, the release worker and the like.
constexpr uint32_t kOwnThreads = 8;
constexpr uint64_t kHostAddressSpace = uint64_t{640} << 20;

Callwire::testing::ScopedRuntimeFolder& Folder() {
  static Callwire::testing::ScopedRuntimeFolder folder;
  return folder;
}

uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t word = 0;
  if (offset + 4 <= bytes.size()) std::memcpy(&word, bytes.data() + offset, 4);
  return word;
}

// The first result element's value of a reply, or -1.
int64_t ResultOf(const uint8_t* block, uint32_t size) {
  TaggedBlockReader reader(reinterpret_cast<const KestrumTaggedBlock*>(block), size);
  TaggedElementView element;
  while (reader.Next(element)) {
    if ((element.tag & 0xffff0000u) == 0x6060000u && element.PayloadSize() >= 4) return element.PayloadU32();
  }
  return -1;
}

// A peer that speaks the wire by hand: whole blocks out and in.
class RawPeer {
 public:
  virtual ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connected() const { return fd_ >= 0; }
  virtual bool Send(const std::vector<uint8_t>& block) = 0;
  // The next block of the host; false when the connection ended.
  virtual bool Receive(std::vector<uint8_t>& block) = 0;
  void ShutDown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 protected:
  bool Write(const void* bytes, size_t size) {
    const auto* at = static_cast<const uint8_t*>(bytes);
    while (size != 0) {
      const ssize_t sent = ::send(fd_, at, size, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      at += sent;
      size -= static_cast<size_t>(sent);
    }
    return true;
  }
  bool Read(void* bytes, size_t size) { return testing::ReadAll(fd_, static_cast<uint8_t*>(bytes), size); }
  int fd_ = -1;
};

// Agent frames of logical connection 1 on a TCP socket.
class TcpPeer final : public RawPeer {
 public:
  explicit TcpPeer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool Send(const std::vector<uint8_t>& block) override {
    const uint32_t id = 1;
    return Write(&id, 4) && Write(block.data(), block.size());
  }
  bool Receive(std::vector<uint8_t>& block) override {
    for (;;) {
      uint32_t head[3];
      if (!Read(head, sizeof head) || head[2] < 8) return false;
      block.resize(head[2]);
      std::memcpy(block.data(), &head[1], 8);
      if (!Read(block.data() + 8, head[2] - 8)) return false;
      if (head[1] == Network::kFrameEnd || head[1] == Network::kFrameClose) return false;
      if (head[1] != Network::kFrameOpen) return true;  // the host's open of id 1
    }
  }
};

// Callwire frames {length, block} on the endpoint's Unix socket.
class LocalPeer final : public RawPeer {
 public:
  explicit LocalPeer(const std::string& endpoint) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Folder().SocketFolder() + "/" + endpoint + ".sock";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    uint32_t length = 0;
    uint32_t key = 0;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || !Read(&length, 4) ||
        length != 4 || !Read(&key, 4)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool Send(const std::vector<uint8_t>& block) override {
    const uint32_t length = static_cast<uint32_t>(block.size());
    return Write(&length, 4) && Write(block.data(), block.size());
  }
  bool Receive(std::vector<uint8_t>& block) override {
    uint32_t length = 0;
    if (!Read(&length, 4) || length < 12 || length > (1u << 20)) return false;
    block.resize(length);
    return Read(block.data(), length);
  }
};

std::vector<uint8_t> Bytes(const TaggedBlockWriter& writer) {
  const auto* data = static_cast<const uint8_t*>(writer.Data());
  return std::vector<uint8_t>(data, data + LoadU32(data + 4));
}

void StampId(std::vector<uint8_t>& block, uint32_t id) { std::memcpy(block.data() + 8, &id, 4); }

// The host's threads: all of them, and those of its pool.
struct HostSample {
  uint32_t threads = 0;
  uint32_t poolThreads = 0;
  uint64_t addressSpace = 0;
};

HostSample SampleHost(int pid) {
  HostSample sample;
  const std::string base = "/proc/" + std::to_string(pid);
  if (DIR* tasks = ::opendir((base + "/task").c_str())) {
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      ++sample.threads;
      std::ifstream comm(base + "/task/" + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == TASKRUN_THREAD_NAME) ++sample.poolThreads;
    }
    ::closedir(tasks);
  }
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    unsigned long kib = 0;
    if (std::sscanf(line.c_str(), "VmSize: %lu kB", &kib) == 1) sample.addressSpace = uint64_t{kib} * 1024;
  }
  return sample;
}

using Client = testing::HostClient;

// Invoke by name with long arguments, through the handle's table.
int64_t Call(KestrumObjectRef ref, const char* member, std::vector<int32_t> values = {}) {
  TaggedBlockWriter request(43009);
  request.AddObjectRef(ref.id & KESTRUM_OBJECT_ID_KEY_MASK, ref.high);
  request.AddNarrowText(0x2020007, member);
  for (int32_t value : values) request.AddLong(0x3060000, value);
  KestrumTaggedBlock* error = nullptr;
  const KestrumHandlerTable* table = KestrumResolveObject(ref.id & KESTRUM_OBJECT_ID_KEY_MASK, nullptr, &error);
  KestrumFree(error);
  if (table == nullptr) return -1;
  KestrumTaggedBlock* reply = nullptr;
  __atomic_load_n(&table->invoke, __ATOMIC_ACQUIRE)(reinterpret_cast<const KestrumTaggedBlock*>(request.Data()),
                                                    &reply);
  const int64_t result = reply != nullptr ? ResultOf(reinterpret_cast<uint8_t*>(reply), reply->size) : -1;
  KestrumFree(reply);
  return result;
}

class HostUnderLoad : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    Folder();
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
  }
  void SetUp() override {
    host_ = std::make_unique<testing::HostSession>(REMOTE_TEST_HOST, "load-", Tcp());
    ASSERT_TRUE(host_->Ready());
  }
  bool Tcp() const { return GetParam(); }
  std::unique_ptr<Client> NewClient() { return host_->NewClient(); }
  std::unique_ptr<RawPeer> NewPeer() {
    if (Tcp()) return std::make_unique<TcpPeer>(host_->Port());
    return std::make_unique<LocalPeer>(host_->Endpoint());
  }

  std::unique_ptr<testing::HostSession> host_;
};

TEST_P(HostUnderLoad, APipeliningPeerSlowsItselfAndNobodyElse) {
  auto watcher = NewClient();
  ASSERT_TRUE(watcher->Connected());
  const int host = static_cast<int>(Call(watcher->Get("Counter"), "Process"));
  ASSERT_GT(host, 0);

  // The flooding peer takes a counter of its own by hand.
  std::unique_ptr<RawPeer> peer = NewPeer();
  ASSERT_TRUE(peer->Connected());
  TaggedBlockWriter open(Network::kOpenRequestCode);
  open.AddObjectName("Counter");
  open.AddU32(Network::kTagOpenMode, 0);
  std::vector<uint8_t> request = Bytes(open);
  StampId(request, kFirstId - 1);
  ASSERT_TRUE(peer->Send(request));
  std::vector<uint8_t> reply;
  ASSERT_TRUE(peer->Receive(reply));
  const Network::OpenReply opened = Network::ReadOpenReply(reply.data(), reply.size());
  ASSERT_NE(opened.ref.id, 0u);
  TaggedBlockWriter add(43009);
  add.AddObjectRef(opened.ref.id, opened.ref.high);
  add.AddNarrowText(0x2020007, "Add");
  add.AddLong(0x3060000, 1);
  const std::vector<uint8_t> addRequest = Bytes(add);

  std::atomic<bool> flooding{true};
  HostSample most;
  std::thread sampler([&] {
    while (flooding.load()) {
      const HostSample now = SampleHost(host);
      most.threads = std::max(most.threads, now.threads);
      most.poolThreads = std::max(most.poolThreads, now.poolThreads);
      most.addressSpace = std::max(most.addressSpace, now.addressSpace);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  // Everybody else calls meanwhile, each on a connection of its own.
  std::atomic<int> othersAnswered{0};
  std::vector<std::thread> others;
  for (int i = 0; i < kOtherClients; ++i) {
    others.emplace_back([&] {
      auto client = NewClient();
      if (!client->Connected()) return;
      const KestrumObjectRef counter = client->Get("Counter");
      for (int call = 1; call <= kCallsEach; ++call) {
        if (Call(counter, "Add", {1}) != call) return;
      }
      ++othersAnswered;
    });
  }

  std::thread writer([&] {
    std::vector<uint8_t> block = addRequest;
    for (uint32_t i = 0; i < kFlood; ++i) {
      StampId(block, kFirstId + i);
      if (!peer->Send(block)) return;
    }
  });

  std::vector<uint32_t> seen(kFlood, 0);
  std::vector<bool> valueSeen(kFlood + 1, false);
  uint32_t answered = 0;
  uint32_t refused = 0;
  uint32_t foreign = 0;
  int64_t mostAhead = 0;  // how far an answer came before its turn
  int64_t badValues = 0;
  std::thread newcomer;
  std::atomic<bool> newcomerServed{false};
  while (answered < kFlood && peer->Receive(reply)) {
    const uint32_t index = WordAt(reply, 8) - kFirstId;
    if (index >= kFlood) {
      ++foreign;
      continue;
    }
    ++seen[index];
    mostAhead = std::max<int64_t>(mostAhead, int64_t{index} - int64_t{answered});
    ++answered;
    if (WordAt(reply, 0) == Network::kErrorReplyCode) {
      ++refused;
      continue;
    }
    const int64_t value = ResultOf(reply.data(), static_cast<uint32_t>(reply.size()));
    if (value < 1 || value > kFlood || valueSeen[value]) {
      ++badValues;
    } else {
      valueSeen[value] = true;
    }
    if (answered == 500) {
      // A client that arrives in the middle of the flood is served.
      newcomer = std::thread([&] {
        auto client = NewClient();
        if (client->Connected() && Call(client->Get("Counter"), "Process") == host) newcomerServed = true;
      });
    }
  }
  writer.join();
  for (std::thread& other : others) other.join();
  if (newcomer.joinable()) newcomer.join();
  flooding = false;
  sampler.join();

  EXPECT_EQ(answered, kFlood);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1u), static_cast<long>(kFlood)) << "each answered once";
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(foreign, 0u);
  EXPECT_EQ(badValues, 0);
  // A request is read only once all but the limit's worth of those before
  // it are answered.
  EXPECT_LT(mostAhead, int64_t{Network::kDefaultServingLimit}) << "answers run ahead of the serving limit";
  EXPECT_EQ(othersAnswered.load(), kOtherClients);
  EXPECT_TRUE(newcomerServed.load());
  EXPECT_GT(most.poolThreads, 0u);
  EXPECT_LE(most.poolThreads, TASKRUN_DEFAULT_THREADS);
  // Besides its pool: a reader per connection (over local RPC a delivery
  // thread as well) and a few of its own.
  EXPECT_LE(most.threads, TASKRUN_DEFAULT_THREADS + 2 * (kOtherClients + 3) + kOwnThreads);
#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow is address space too
  EXPECT_LT(most.addressSpace, kHostAddressSpace);
#endif
  std::printf("host under load: %u threads at most (%u of its pool), %llu MiB of address space\n", most.threads,
              most.poolThreads, static_cast<unsigned long long>(most.addressSpace >> 20));
  // The host still serves after the flood.
  EXPECT_EQ(Call(watcher->Get("Counter"), "Process"), host);
}

INSTANTIATE_TEST_SUITE_P(Transports, HostUnderLoad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tcp" : "LocalRpc";
                         });

}  // namespace
}  // namespace Processor
