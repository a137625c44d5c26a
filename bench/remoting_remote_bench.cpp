// The object protocol between two processes: this program as the client
// of remote_test_host, joined to its connections as the connection
// providers join them, calling the host's collection through a typed
// proxy over local RPC (a Unix socket) and over TCP on loopback. Goals, as
// ratios in one run:
// - a no-argument fast invoke (Count) and Contains with a 16-unit text,
//   each within 1.3 times a raw ping-pong of the same request and reply
//   bytes over the same socket kind to the same host process;
// - 4 client threads on one connection make at least 3 times the calls
//   per second of one (1, 2, 4 and 8 are run);
// - a call by name (the member layer) sends one request per call after
//   the first, and the host's tables do not grow;
// - faster than Cap'n Proto RPC to a host of its own over a Unix socket,
//   with the same bytes out and back (when built with it).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_baseline.h"
#include "bench/socket_bench_support.h"
#include "bus/connection_providers.h"
#include "core/startup_steps.h"
#include "interfaces/member_info_interfaces.h"
#include "remoting/fast_request.h"
#include "remoting/proxy_test_support.h"
#include "remoting/remote_class_info.h"
#include "remoting/remote_test_host_support.h"
#include "remoting/remote_member_proxy.h"
#include "remoting/serve_connection.h"
#include "siblings/callwire/callwire_test_support.h"
#include "siblings/memhost/memhost.h"

#ifdef KESTHUB_BENCH_CAPNP
#include "capnp_bench_support.h"
#endif

namespace {

using namespace Processor;

// A UTF-16 text of 16 units (wire kind 3, 80 bytes of request), not a
// narrow identifier.
const char16_t kKey[] = u"sixteen units ok";
static_assert(sizeof kKey / sizeof kKey[0] == 17);

// Counts the replies that reach one connection: the requests its end sent.
class ReplyCounter final : public Network::ConnectionHandler {
 public:
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<ConnectionHandler>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ConnectionHandler>(); }
  void StateChanged(Network::Connection*, uint32_t) override {}
  void PacketReceived(Network::Connection*, Network::TolvendPacket& packet) override {
    const uint32_t code = packet.code();
    if (code == 43000 || (code >= 44002 && code <= 44016)) replies.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> replies{0};
};


// One joined connection with the host's collection and a counter behind it.
struct Side {
  bool Open(ResultRef<Network::Connection> made) {
    connection = std::move(made);
    if (!connection) return false;
    counter = ResultRef<ReplyCounter>::Adopt(new ReplyCounter);
    // Attached only while CallByName counts: a handler that sees replies
    // sends every reply through the delivery thread.
    client = ConnectClient(connection.get());
    if (!client) return false;
    provider = CreatePeerHandlerObject(client.get());
    try {
      collectionRef = provider->GetObject("Collection");
      counterRef = provider->GetObject("Counter");
    } catch (const Common::Error&) {
      return false;
    }
    target = ResultRef<testing::HandleTarget>::Adopt(new testing::HandleTarget(collectionRef));
    proxy = ResultRef<testing::CollectionTestProxy>::Adopt(new testing::CollectionTestProxy(target.get()));
    return true;
  }
  ResultRef<Network::Connection> connection;
  ResultRef<ReplyCounter> counter;
  ResultRef<ConnectionClient> client;
  ResultRef<ObjectProvider> provider;
  KestrumObjectRef collectionRef{0, 0};
  KestrumObjectRef counterRef{0, 0};
  ResultRef<testing::HandleTarget> target;
  ResultRef<testing::CollectionTestProxy> proxy;
};

struct HostFixture {
  HostFixture() {
    StartupObjectProtocol();
    StartupDefaultObjectTable();
    if (!host.Ready()) return;
    tcpPort = host.Port(0);
    rawTcpPort = host.Port(1);
    local.Open(ConnectLocalEndpoint(endpoint));
    tcp.Open(ConnectTcpPort(tcpPort));
  }
  Callwire::testing::ScopedRuntimeFolder folder;
  std::string endpoint = "remote-bench-" + std::to_string(::getpid());
  std::string rawPath = folder.Path() + "/raw.sock";
  testing::HostProgram host{REMOTE_TEST_HOST,
                            {"--local=" + endpoint, "--tcp", "--raw-tcp", "--raw=" + rawPath}};
  uint16_t tcpPort = 0;
  uint16_t rawTcpPort = 0;
  Side local;
  Side tcp;
};

HostFixture& Host();

// The request bytes of the two calls, as the proxy sends them.
std::vector<uint8_t> CountBytes() {
  Remoting::FastRequest request(1, Kestrum::Collection::kInterfaceId, testing::CollectionTestProxy::kCount);
  return {request.Data(), request.Data() + request.Size()};
}
std::vector<uint8_t> ContainsBytes() {
  Remoting::FastRequest request = Remoting::FastRequest::WithValue(
      1, Kestrum::Collection::kInterfaceId, testing::CollectionTestProxy::kContains, Variant(kKey));
  return {request.Data(), request.Data() + request.Size()};
}

Side& SideOf(benchmark::State& state) { return state.range(0) == 0 ? Host().local : Host().tcp; }

void FastCount(benchmark::State& state) {
  Side& side = SideOf(state);
  if (!side.proxy) {
    state.SkipWithError("no connection to the host");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(side.proxy->Count());
  state.counters["calls"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

void FastContains(benchmark::State& state) {
  Side& side = SideOf(state);
  if (!side.proxy) {
    state.SkipWithError("no connection to the host");
    return;
  }
  const Variant key(kKey);
  for (auto _ : state) benchmark::DoNotOptimize(side.proxy->Contains(key));
}

int TcpClient(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

// The raw ping-pong of one call's bytes: range(0) the socket kind,
// range(1) 0 for Count's bytes, 1 for Contains'.
void RawPingPong(benchmark::State& state) {
  const std::vector<uint8_t> request = state.range(1) == 0 ? CountBytes() : ContainsBytes();
  uint8_t reply[24];
  const size_t replySize = request.size() == 32 ? 24 : 21;
  if (state.range(0) == 0) {
    bench::RunUnixPingPong(state, Host().rawPath, request.data(), request.size(), reply, replySize);
    return;
  }
  const int fd = TcpClient(Host().rawTcpPort);
  if (fd < 0) {
    state.SkipWithError("no raw TCP echo");
    return;
  }
  for (auto _ : state) {
    if (!bench::SocketPingPong(fd, request.data(), request.size(), reply, replySize)) {
      state.SkipWithError("the raw echo stopped answering");
      break;
    }
  }
  ::close(fd);
}

// A call by name through the member layer: requests counted at the reply
// side of the connection, the host's exported objects before and after.
void CallByName(benchmark::State& state) {
  Side& side = Host().local;
  if (!side.proxy) {
    state.SkipWithError("no connection to the host");
    return;
  }
  auto target = ResultRef<testing::HandleTarget>::Adopt(new testing::HandleTarget(side.counterRef));
  ResultRef<InterfaceDescription> description =
      Remoting::CreateRemoteClassInfo({target.get(), kInterfaceLookupId, 0});
  ResultRef<MethodInvoker> add =
      description ? QueryObject<MethodInvoker>(description->QueryMemberByName("Add", false).get())
                  : ResultRef<MethodInvoker>();
  ResultRef<RemoteProxy> exports = description ? description->QueryMemberByName("Exports", false)
                                               : ResultRef<RemoteProxy>();
  if (!add || !exports) {
    state.SkipWithError("the counter's members were not found");
    return;
  }
  auto read = QueryObject<RemoteProxyExtension2>(exports.get());
  add->FindArgument("By", false)->SetValue(Variant(int32_t{1}));
  Variant result;
  add->Call(result);  // the first call may ask for what it needs
  const int32_t before = read->Get().ToLong();
  side.connection->AddHandler(side.counter.get());
  const uint64_t start = side.counter->replies.load();
  for (auto _ : state) add->Call(result);
  const uint64_t requests = side.counter->replies.load() - start;
  side.connection->RemoveHandler(side.counter.get());
  const int32_t after = read->Get().ToLong();
  state.counters["requests/call"] =
      benchmark::Counter(static_cast<double>(requests) / static_cast<double>(state.iterations()));
  state.counters["table growth"] = benchmark::Counter(static_cast<double>(after - before));
}

#ifdef KESTHUB_BENCH_CAPNP
// Cap'n Proto's two-party RPC to a host of its own over a Unix socket:
// Count's 32 bytes out, 24 back.
void CapnpRoundTrip(benchmark::State& state) {
  const std::vector<uint8_t> payload = CountBytes();
  bench::RunCapnpEcho(state, Host().folder.Path(), payload.data(), payload.size(), 24);
}
BENCHMARK(CapnpRoundTrip)->UseRealTime();
#endif

BENCHMARK(RawPingPong)->ArgNames({"tcp", "contains"})->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->UseRealTime();
BENCHMARK(FastCount)->ArgName("tcp")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(FastContains)->ArgName("tcp")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(FastCount)->ArgName("tcp")->Arg(0)->UseRealTime()->Threads(2)->Threads(4)->Threads(8);
BENCHMARK(CallByName)->UseRealTime();

HostFixture& Host() {
  static HostFixture* fixture = [] {
    auto* made = new HostFixture();  // ends with the program
    return made;
  }();
  return *fixture;
}

// KESTHUB_BENCH_CALLS=n KESTHUB_BENCH_PATH=raw|count|contains|tcp-raw|tcp-count:
// n calls of one path and nothing else, for bench/syscalls-per-call, which
// counts the system calls of two such runs and divides their difference.
int CountedCalls(const char* path, long calls) {
  const std::string name = path != nullptr ? path : "count";
  const bool tcp = name.rfind("tcp-", 0) == 0;
  const std::string kind = tcp ? name.substr(4) : name;
  Side& side = tcp ? Host().tcp : Host().local;
  if (kind == "raw") {
    const std::vector<uint8_t> request = CountBytes();
    uint8_t reply[24];
    bench::UnixSocketClient client(Host().rawPath);
    const int fd = tcp ? TcpClient(Host().rawTcpPort) : client.Fd();
    if (fd < 0) return 1;
    for (long i = 0; i < calls; ++i) {
      if (!bench::SocketPingPong(fd, request.data(), request.size(), reply, sizeof reply)) return 1;
    }
    return 0;
  }
  if (!side.proxy) return 1;
  const Variant key(kKey);
  for (long i = 0; i < calls; ++i) {
    if (kind == "contains") {
      benchmark::DoNotOptimize(side.proxy->Contains(key));
    } else {
      benchmark::DoNotOptimize(side.proxy->Count());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Host();
  if (const char* calls = std::getenv("KESTHUB_BENCH_CALLS")) {
    return CountedCalls(std::getenv("KESTHUB_BENCH_PATH"), std::strtol(calls, nullptr, 10));
  }
  // The round trips block in the kernel, so wall-clock time is their cost.
  bench::RatioReporter reporter(bench::RatioReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("Count over local RPC / raw Unix ping-pong", "FastCount/tcp:0/real_time",
                      "RawPingPong/tcp:0/contains:0/real_time", 1.3);
  reporter.PrintRatio("Contains over local RPC / raw Unix ping-pong", "FastContains/tcp:0/real_time",
                      "RawPingPong/tcp:0/contains:1/real_time", 1.3);
  reporter.PrintRatio("Count over TCP / raw TCP ping-pong", "FastCount/tcp:1/real_time",
                      "RawPingPong/tcp:1/contains:0/real_time", 1.3);
  reporter.PrintRatio("Contains over TCP / raw TCP ping-pong", "FastContains/tcp:1/real_time",
                      "RawPingPong/tcp:1/contains:1/real_time", 1.3);
#ifdef KESTHUB_BENCH_CAPNP
  reporter.PrintRatio("Count over local RPC / Cap'n Proto RPC round trip", "FastCount/tcp:0/real_time",
                      "CapnpRoundTrip/real_time", 1.0);
#endif
  const double one = reporter.Counter("FastCount/tcp:0/real_time", "calls");
  for (int threads : {2, 4, 8}) {
    const double many =
        reporter.Counter(("FastCount/tcp:0/real_time/threads:" + std::to_string(threads)).c_str(), "calls");
    if (one > 0 && many > 0) {
      const double ratio = many / one;
      if (threads == 4 || threads == 8) {
        const double goal = threads == 4 ? 3 : 5;
        std::printf("calls per second, %d threads / 1 thread %24s %6.2f (goal >= %.0f) %s\n", threads, "",
                    ratio, goal, ratio >= goal ? "met" : "NOT MET");
      } else {
        std::printf("calls per second, %d threads / 1 thread %24s %6.2f\n", threads, "", ratio);
      }
    }
  }
  const double requests = reporter.Counter("CallByName/real_time", "requests/call");
  const double growth = reporter.Counter("CallByName/real_time", "table growth");
  std::printf("%-58s %6.2f (goal 1) %s\n", "call by name: requests per call after the first", requests,
              requests <= 1.0 ? "met" : "NOT MET");
  std::printf("%-58s %6.0f (goal 0) %s\n", "call by name: growth of the host's tables", growth,
              growth == 0 ? "met" : "NOT MET");
  benchmark::Shutdown();
  return 0;
}
