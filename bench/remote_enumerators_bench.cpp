// Enumerators between two processes: this program as the client of
// remote_enumerators_host over local RPC, joined as a plug-in host's peer
// (marshaller type 1), so that object enumerators are pumped. Goals, in one
// run:
// - 10^7 unsigned numbers from the host's marshaller, read at the client
//   as a marshalled stream by the block, at least 50% of the rate of a raw Unix-socket
//   stream of the same bytes in 64 KiB writes between the same processes;
//   the walk of the same numbers through "Kestrum.Enumerator" reported;
// - Query + Sort + Slice(0, 9) at the host over N = 10^3, 10^4, 10^5
//   records: the bytes both ways (the process's traffic counters) flat in
//   N, within 5%; beside them the bytes of moving all N records to the
//   client to filter there, which grow with N;
// - objects through the pump, per object, at most 1.5 times one
//   fast-invoke round trip (a no-argument call on the host's enumerator
//   through its proxy).
// - 10^6 texts of 16 units from the host's marshaller, read at the client
//   through a stream pair of the bench's own with a decoder of its own
//   (the library reads only unsigned and object streams), against the raw
//   Unix-socket stream of the same bytes.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_baseline.h"
#include "boundary/object_ids.h"
#include "bus/connection_providers.h"
#include "core/startup_steps.h"
#include "enumerators/enumerator_interfaces.h"
#include "enumerators/enumerator_pump.h"
#include "enumerators/marshal_seam.h"
#include "expressions/prepared_sequence.h"
#include "expressions/sequence_impl.h"
#include "kesthub/kesthub.h"
#include "network/traffic_counters.h"
#include "remoting/remote_test_host_support.h"
#include "remoting/serve_connection.h"
#include "siblings/callwire/callwire_test_support.h"
#include "streams/local_stream_pair.h"

namespace {

using namespace Processor;
using Objects = Kestrum::ObjectElements<Kestrum::AnyObject>;

// The host and one joined connection for the whole run.
struct World {
  World() {
    const std::string endpoint = "enumerators-bench-" + std::to_string(::getpid());
    rawPath = folder.Path() + "/raw-stream";
    host = std::make_unique<testing::HostProgram>(
        REMOTE_ENUMERATORS_HOST,
        std::vector<std::string>{"--local=" + endpoint, "--raw-stream=" + rawPath});
    if (!host->Ready()) return;
    connection = ConnectLocalEndpoint(endpoint);
    if (!connection) return;
    client = ConnectClient(connection.get());
    provider = ResultRef<ObjectProvider>::Adopt(new HostConnectionProvider(client.get(), 1));
  }
  InterfaceRef Import(const std::string& name) {
    const KestrumObjectRef ref = provider->GetObject(name.c_str());
    return ResolveObjectId({ref.id | KESTRUM_OBJECT_ID_COUNTED, ref.high});
  }
  // One import per catalogue size.
  ResultRef<Kestrum::TypedEnumeratorBase<Objects>> Catalogue(int64_t count) {
    auto& held = catalogues[count];
    if (!held) held = Kestrum::CreateEnumeratorAdapter<Objects>(Import("Catalogue" + std::to_string(count)));
    return held;
  }

  Callwire::testing::ScopedRuntimeFolder folder;
  std::string rawPath;
  std::unique_ptr<testing::HostProgram> host;
  ResultRef<Network::Connection> connection;
  ResultRef<ConnectionClient> client;
  ResultRef<ObjectProvider> provider;
  std::map<int64_t, ResultRef<Kestrum::TypedEnumeratorBase<Objects>>> catalogues;
};

World& TheWorld() {
  static World* world = new World();
  return *world;
}

void SetBytes(benchmark::State& state, const Network::TrafficCounts& t) {
  const double iterations = static_cast<double>(state.iterations());
  state.counters["bytes/op"] = static_cast<double>(t.bytesSent + t.bytesReceived) / iterations;
  state.counters["packets/op"] = static_cast<double>(t.packetsSent + t.packetsReceived) / iterations;
}

constexpr int64_t kNumbers = 10000000;
// The bytes one pass of the numbers' stream took, for the raw baseline.
uint64_t g_streamBytes = 0;

void StreamedNumbers(benchmark::State& state) {
  using ULongs = Kestrum::Elements<TULong>;
  auto numbers = Kestrum::CreateEnumeratorAdapter<ULongs>(
      TheWorld().Import("Numbers" + std::to_string(kNumbers)));
  if (dynamic_cast<Kestrum::StreamTypedEnumerator<ULongs>*>(numbers.get()) == nullptr) {
    state.SkipWithError("not the stream road");
    return;
  }
  const Network::TrafficCounts before = Network::ReadTraffic();
  // By the block where the enumerator has one at hand, else one element.
  std::vector<uint32_t> block(4096);
  // A fresh stream starts at its first IsValid; a Reset then would have
  // the host write a pass only to have it drained.
  bool first = true;
  for (auto _ : state) {
    int64_t walked = 0;
    uint64_t sum = 0;
    if (!first) numbers->Reset();
    first = false;
    while (numbers->IsValid()) {
      const uint32_t taken = numbers->TakeReady(block.data(), static_cast<uint32_t>(block.size()));
      if (taken == 0) {
        sum += numbers->Current();
        ++walked;
        numbers->Next();
        continue;
      }
      for (uint32_t i = 0; i < taken; ++i) sum += block[i];
      walked += taken;
    }
    benchmark::DoNotOptimize(sum);
    if (walked != kNumbers) state.SkipWithError("short walk");
  }
  const uint64_t bytes = Network::ReadTraffic().Since(before).streamBytes;
  g_streamBytes = bytes / static_cast<uint64_t>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * kNumbers);
}
BENCHMARK(StreamedNumbers)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int64_t kTexts = 1000000;
constexpr uint32_t kTextUnits = 16;
uint64_t g_textBytes = 0;

// Reads a text stream's items as they come, in reads of up to 64 KiB: the
// header (checked by the library's reader), then per item a 4-byte length unit (after an escape byte when
// its first byte is 0xFE or above) and the text's UTF-16 units, up to the
// 4-byte end mark. One thread.
class TextDecoder {
 public:
  explicit TextDecoder(RawInputStream* input) : input_(input), block_(65536) {}
  // The texts of one pass, -1 for a damaged or cut stream; `units` the
  // units they held.
  // The header comes once, before the first pass.
  int64_t Pass(bool first, uint64_t& units) {
    if (first && !Kestrum::ReadStreamHeader(input_, Kestrum::kStreamFormat, Kestrum::kKindString)) {
      return -1;
    }
    int64_t texts = 0;
    for (;;) {
      if (!Need(1)) return -1;
      if (block_[at_] == Kestrum::kStreamEndMark) {
        if (!Need(4)) return -1;
        at_ += 4;
        return texts;
      }
      if (block_[at_] == Kestrum::kStreamEscape) ++at_;
      if (!Need(4)) return -1;
      uint32_t length = 0;
      std::memcpy(&length, &block_[at_], 4);
      at_ += 4;
      if (length > 1024 || !Need(size_t{2} * length)) return -1;
      at_ += size_t{2} * length;
      units += length;
      ++texts;
    }
  }

 private:
  // At least n bytes from at_ on, reading more as needed.
  bool Need(size_t n) {
    while (end_ - at_ < n) {
      if (at_ > 0) {
        std::memmove(block_.data(), block_.data() + at_, end_ - at_);
        end_ -= at_;
        at_ = 0;
      }
      const uint64_t got = input_->Read(block_.data() + end_, 1, block_.size() - end_);
      if (got == 0) return false;
      end_ += static_cast<size_t>(got);
    }
    return true;
  }

  RawInputStream* input_;
  std::vector<uint8_t> block_;
  size_t at_ = 0;
  size_t end_ = 0;
};

void StreamedTexts(benchmark::State& state) {
  // A marshaller holds its source only while the enumerator lives.
  const InterfaceRef texts = TheWorld().Import("Texts" + std::to_string(kTexts));
  const ResultRef<Kestrum::EnumeratorMarshaller> marshaller =
      QueryInterface<Kestrum::EnumeratorMarshaller>(texts);
  if (!marshaller) {
    state.SkipWithError("no marshaller");
    return;
  }
  // One Marshal for the run, a pass per iteration: Restart asks for the
  // next, Finish ends the call; the writing end goes with it.
  // The pair the library's block readers get.
  LocalStreamPair pair = CreateLocalStreamPair(Kestrum::kBlockStreamPairCapacity);
  std::thread producer([&marshaller, writer = std::move(pair.writer)]() mutable {
    try {
      marshaller->Marshal(Kestrum::MakeClientData(TString),
                          MakeInterfaceRef<RawOutputStream>(writer.get()));
    } catch (const Common::Error&) {
      // The decoder then finds the stream cut.
    }
    writer = {};
  });
  TextDecoder decoder(pair.reader.get());
  bool first = true;
  const Network::TrafficCounts before = Network::ReadTraffic();
  for (auto _ : state) {
    if (!first) marshaller->Restart();
    uint64_t units = 0;
    const int64_t passed = decoder.Pass(first, units);
    first = false;
    if (passed != kTexts || units != kTexts * kTextUnits) {
      state.SkipWithError("short or damaged pass");
      break;
    }
  }
  const uint64_t bytes = Network::ReadTraffic().Since(before).streamBytes;
  try {
    marshaller->Finish();
  } catch (const Common::Error&) {
  }
  pair.reader = {};
  producer.join();
  g_textBytes = bytes / static_cast<uint64_t>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * kTexts);
}
BENCHMARK(StreamedTexts)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes as one pass of a stream (Arg 0 the numbers', 1 the
// texts'), over a plain Unix socket from the same host process, read in
// 64 KiB blocks.
void RawUnixStream(benchmark::State& state) {
  const uint64_t passBytes = state.range(0) == 0 ? g_streamBytes : g_textBytes;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", TheWorld().rawPath.c_str());
  if (fd < 0 || passBytes == 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    state.SkipWithError("no raw stream");
    return;
  }
  std::vector<uint8_t> block(65536);
  for (auto _ : state) {
    uint64_t count = passBytes;
    if (::send(fd, &count, sizeof count, MSG_NOSIGNAL) != sizeof count) break;
    while (count > 0) {
      const ssize_t got = ::recv(fd, block.data(), block.size(), 0);
      if (got <= 0) break;
      count -= static_cast<uint64_t>(got);
    }
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(passBytes) * state.iterations());
}
BENCHMARK(RawUnixStream)->Arg(0)->Arg(1)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The numbers walked through the host's "Kestrum.Enumerator" (its fast
// adaptor: one call per element), for the record.
void EnumeratorWalk(benchmark::State& state) {
  ResultRef<Kestrum::Enumerator> numbers =
      QueryInterface<Kestrum::Enumerator>(TheWorld().Import("Numbers10000"));
  if (!numbers) {
    state.SkipWithError("no enumerator");
    return;
  }
  for (auto _ : state) {
    int64_t walked = 0;
    for (numbers->Reset(); numbers->IsValid(); numbers->Next()) ++walked;
    benchmark::DoNotOptimize(walked);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(EnumeratorWalk)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void QueryAtTheHost(benchmark::State& state) {
  auto catalogue = TheWorld().Catalogue(state.range(0));
  ResultRef<Kestrum::Sequence> where = Kestrum::CreatePrepareProvider(String(u"Size > 500"), nullptr);
  ResultRef<Kestrum::Sequence> bySizeDown = Kestrum::SequenceImpl::Create();
  bySizeDown->Variable("Size", Variant())->Not();
  auto run = [&] {
    auto queried = catalogue->MakeQuery(MakeInterfaceRef<Kestrum::Sequence>(where.get()));
    auto sorted = queried->MakeSort(MakeInterfaceRef<Kestrum::Sequence>(bySizeDown.get()));
    auto sliced = sorted->MakeSlice(0, Kestrum::OptionalULong::Of(9), Kestrum::OptionalULong::None());
    int walked = 0;
    for (; sliced->IsValid(); sliced->Next()) ++walked;
    return walked;
  };
  // The first query of a catalogue also pays for its proxies; it is left
  // out, so that each size counts what one query costs.
  run();
  const Network::TrafficCounts before = Network::ReadTraffic();
  for (auto _ : state) {
    if (run() != 10) state.SkipWithError("not ten records");
  }
  SetBytes(state, Network::ReadTraffic().Since(before));
}
BENCHMARK(QueryAtTheHost)->Arg(1000)->Arg(10000)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The records moved to the client for a filter there: every one pushed
// through the pump (the filter's own property reads not counted).
void FilterAtTheClient(benchmark::State& state) {
  auto catalogue = TheWorld().Catalogue(state.range(0));
  const Network::TrafficCounts before = Network::ReadTraffic();
  for (auto _ : state) {
    int64_t walked = 0;
    for (catalogue->Reset(); catalogue->IsValid(); catalogue->Next()) ++walked;
    if (walked != state.range(0)) state.SkipWithError("short walk");
  }
  SetBytes(state, Network::ReadTraffic().Since(before));
}
BENCHMARK(FilterAtTheClient)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(2)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void PumpPerObject(benchmark::State& state) {
  auto catalogue = TheWorld().Catalogue(10000);
  // A fresh pump's first Reset skips the whole pass its producer starts
  // with; one walk before the timed ones leaves that pass out of the count
  // when this row runs alone.
  for (catalogue->Reset(); catalogue->IsValid(); catalogue->Next()) {
  }
  for (auto _ : state) {
    int64_t walked = 0;
    for (catalogue->Reset(); catalogue->IsValid(); catalogue->Next()) ++walked;
    benchmark::DoNotOptimize(walked);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(PumpPerObject)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One fast invoke there and back: IsValid of the host's enumerator through
// the slicer's proxy, which asks every time.
void FastInvokeRoundTrip(benchmark::State& state) {
  ResultRef<Kestrum::EnumeratorSlicer> slicer =
      QueryInterface<Kestrum::EnumeratorSlicer>(TheWorld().Import("Catalogue3"));
  if (!slicer) {
    state.SkipWithError("no slicer");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(slicer->IsValid());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FastInvokeRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The raw baselines send as many bytes as the stream's pass before them
  // took, so this program's benchmarks keep their order whatever the
  // caller asks (scripts/bench interleaves at random); the flag given last
  // wins.
  std::vector<char*> args(argv, argv + argc);
  char keepOrder[] = "--benchmark_enable_random_interleaving=false";
  args.push_back(keepOrder);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (!StartupInterfaceSystem() || !StartupObjectProtocol() || !StartupDefaultObjectTable() ||
      !StartupProxyMakers() || !StartupEnumeratorConstructor() || !StartupPreparedSequences() ||
      !StartupEnumeratorStreams() || !StartupEnumeratorPump()) {
    return 1;
  }
  if (!TheWorld().provider) {
    std::fprintf(stderr, "remote_enumerators_bench: no host\n");
    return 1;
  }
  // The walks block on the other process, so wall-clock time is their cost.
  bench::RatioReporter reporter(bench::RatioReporter::Clock::kReal);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A stream's rate against the raw Unix stream of the same bytes.
  const auto rate = [&](const char* name, const char* streamed, const char* raw) {
    const double ours = reporter.Counter(streamed, "bytes_per_second");
    const double theirs = reporter.Counter(raw, "bytes_per_second");
    if (ours <= 0 || theirs <= 0) return;
    const double ratio = ours / theirs;
    std::printf("%-58s %6.2f (goal >= 0.5) %s\n", name, ratio, ratio >= 0.5 ? "met" : "NOT MET");
  };
  rate("numbers' stream rate / raw Unix stream rate", "StreamedNumbers/iterations:2/real_time",
       "RawUnixStream/0/iterations:4/real_time");
  rate("texts' stream rate / raw Unix stream rate", "StreamedTexts/iterations:2/real_time",
       "RawUnixStream/1/iterations:4/real_time");
  const double small = reporter.Counter("QueryAtTheHost/1000/real_time", "bytes/op");
  const double large = reporter.Counter("QueryAtTheHost/100000/real_time", "bytes/op");
  if (small > 0 && large > 0) {
    const double ratio = large / small;
    std::printf("%-58s %6.3f (goal <= 1.05) %s\n", "query bytes, N = 10^5 / N = 10^3", ratio,
                ratio <= 1.05 ? "met" : "NOT MET");
  }
  const double clientSmall = reporter.Counter("FilterAtTheClient/1000/iterations:2/real_time", "bytes/op");
  const double clientLarge = reporter.Counter("FilterAtTheClient/100000/iterations:2/real_time", "bytes/op");
  if (clientSmall > 0 && clientLarge > 0) {
    std::printf("%-58s %6.1f (grows with N)\n", "client-side filter bytes, N = 10^5 / N = 10^3",
                clientLarge / clientSmall);
  }
  const double perObject = reporter.Time("PumpPerObject/real_time") / 10000.0;
  const double roundTrip = reporter.Time("FastInvokeRoundTrip/real_time");
  if (perObject > 0 && roundTrip > 0) {
    const double ratio = perObject / roundTrip;
    std::printf("%-58s %6.2f (goal <= 1.5) %s\n", "pump per object / one fast-invoke round trip",
                ratio, ratio <= 1.5 ? "met" : "NOT MET");
  }
  benchmark::Shutdown();
  return 0;
}
