// Enumerators between two processes: this program is the client of the
// host program remote_enumerators_host over local RPC. A host enumerator
// of objects reaches the client through the enumerator factory, which
// picks the pump (its reference reports marshaller type 1); Query, Sort
// and Slice run at the host, and the condition crosses as its text.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "boundary/object_ids.h"
#include "bus/connection_providers.h"
#include "core/startup_steps.h"
#include "enumerators/enumerator_pump.h"
#include "enumerators/evaluator.h"
#include "expressions/prepared_sequence.h"
#include "expressions/sequence_impl.h"
#include "interfaces/interface_variant.h"
#include "interfaces/property_path.h"
#include "kesthub/kesthub.h"
#include "network/traffic_counters.h"
#include "proxies/catalogue_test_support.h"
#include "remoting/remote_test_host_support.h"
#include "remoting/serve_connection.h"
#include "siblings/callwire/callwire_test_support.h"

namespace Processor::Proxies {
namespace {

using Objects = Kestrum::ObjectElements<Kestrum::AnyObject>;
using Network::ReadTraffic;
using Network::TrafficCounts;

Callwire::testing::ScopedRuntimeFolder& Folder() {
  static Callwire::testing::ScopedRuntimeFolder folder;
  return folder;
}

uint32_t ErrorCodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// The "Id" of a record of the host, read through its lookup (calls to the
// host, made after any traffic is counted).
uint32_t IdOf(const ResultRef<RefObject>& record) {
  if (!record) return 0;
  ResultRef<InterfaceLookup> lookup =
      ToInterfaceLookup(MakeInterfaceVariant(MakeInterfaceRef<RefObject>(record.get())));
  if (!lookup) return 0;
  return GetProperty(lookup.get(), "Id").ToULong();
}

std::vector<uint32_t> Ids(Kestrum::TypedEnumeratorBase<Objects>* e) {
  std::vector<uint32_t> ids;
  for (; e->IsValid(); e->Next()) ids.push_back(IdOf(e->Current()));
  return ids;
}

struct Road {
  uint32_t mode;
  bool pumped;  // else the adapter over the remote "Kestrum.Enumerator"
};

class RemoteEnumerators : public ::testing::TestWithParam<Road> {
 protected:
  static void SetUpTestSuite() {
    Folder();
    ASSERT_TRUE(StartupInterfaceSystem());
    ASSERT_TRUE(StartupEnumeratorConstructor());
    ASSERT_TRUE(StartupObjectProtocol());
    ASSERT_TRUE(StartupDefaultObjectTable());
    ASSERT_TRUE(StartupProxyMakers());
    ASSERT_TRUE(StartupPreparedSequences());
    ASSERT_TRUE(StartupEnumeratorStreams());
    ASSERT_TRUE(StartupEnumeratorPump());
  }
  void SetUp() override {
    endpoint_ = "enumerators-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    const std::string& endpoint = endpoint_;
    host_ = std::make_unique<testing::HostProgram>(REMOTE_ENUMERATORS_HOST,
                                                   std::vector<std::string>{"--local=" + endpoint});
    ASSERT_TRUE(host_->Ready());
    connection_ = ConnectLocalEndpoint(endpoint);
    ASSERT_TRUE(connection_);
    client_ = ConnectClient(connection_.get());
    // Mode 1: as a plug-in host's connection is seen, whose object
    // enumerators are pumped; mode 2: as the host registry's peers are.
    if (GetParam().mode == 1) {
      provider_ = ResultRef<ObjectProvider>::Adopt(new HostConnectionProvider(client_.get(), 1));
    } else {
      provider_ = CreatePeerHandlerObject(client_.get());
    }
    ASSERT_TRUE(provider_);
  }
  void TearDown() override {
    if (client_) client_->Close();
    provider_.Reset();
    client_.Reset();
    connection_.Reset();
    host_.reset();
  }

  // The host's enumerator `name` through the factory, as a proxy's
  // enumerator result would be read.
  ResultRef<Kestrum::TypedEnumeratorBase<Objects>> Enumerator(const char* name) {
    const KestrumObjectRef ref = provider_->GetObject(name);
    const InterfaceRef imported = ResolveObjectId({ref.id | KESTRUM_OBJECT_ID_COUNTED, ref.high});
    return Kestrum::CreateEnumeratorAdapter<Objects>(imported);
  }

  ResultRef<Kestrum::TypedEnumeratorBase<Kestrum::Elements<TULong>>> Numbers(const char* name) {
    const KestrumObjectRef ref = provider_->GetObject(name);
    const InterfaceRef imported = ResolveObjectId({ref.id | KESTRUM_OBJECT_ID_COUNTED, ref.high});
    return Kestrum::CreateEnumeratorAdapter<Kestrum::Elements<TULong>>(imported);
  }
  // Which road the factory took.
  static bool Pumped(const ResultRef<Kestrum::TypedEnumeratorBase<Objects>>& e) {
    return dynamic_cast<Kestrum::PumpEnumeratorFront<Objects>*>(e.get()) != nullptr;
  }

  static inline int counter_ = 0;
  std::string endpoint_;
  std::unique_ptr<testing::HostProgram> host_;
  ResultRef<Network::Connection> connection_;
  ResultRef<ConnectionClient> client_;
  ResultRef<ObjectProvider> provider_;
};

TEST_P(RemoteEnumerators, ObjectsComeOverTheirRoadAndResetStartsANewPass) {
  auto records = Enumerator("Catalogue3");
  ASSERT_TRUE(records);
  EXPECT_EQ(Pumped(records), GetParam().pumped);
  EXPECT_EQ(Ids(records.get()), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(ErrorCodeOf([&] { records->Value(); }), 0x470001u);
  // Reset in the middle of a pass: the rest of it is dropped.
  records->Reset();
  ASSERT_TRUE(records->IsValid());
  EXPECT_EQ(IdOf(records->Current()), 1u);
  records->Next();
  records->Reset();
  EXPECT_EQ(Ids(records.get()), (std::vector<uint32_t>{1, 2, 3}));
}

// Query "Size > 10" from text, Sort by "not Size", Slice(0, 1) at the
// host: the two largest records, and the same traffic for ten times the
// records, so nothing travels per element of the source.
TEST_P(RemoteEnumerators, AQueryFromTextSortAndSliceRunAtTheHost) {
  ResultRef<Kestrum::Sequence> where =
      Kestrum::CreatePrepareProvider(String(u"Size > 10"), nullptr);
  ResultRef<Kestrum::Sequence> bySizeDown = Kestrum::SequenceImpl::Create();
  bySizeDown->Variable("Size", Variant())->Not();
  std::vector<TrafficCounts> traffic;
  for (uint32_t count : {100u, 1000u}) {
    auto records = Enumerator(("Catalogue" + std::to_string(count)).c_str());
    const TrafficCounts before = ReadTraffic();
    auto queried = records->MakeQuery(MakeInterfaceRef<Kestrum::Sequence>(where.get()));
    auto sorted = queried->MakeSort(MakeInterfaceRef<Kestrum::Sequence>(bySizeDown.get()));
    auto sliced = sorted->MakeSlice(0, Kestrum::OptionalULong::Of(1), Kestrum::OptionalULong::None());
    EXPECT_EQ(Pumped(sliced), GetParam().pumped) << "the result takes the source's road";
    std::vector<ResultRef<RefObject>> got;
    for (; sliced->IsValid(); sliced->Next()) got.push_back(sliced->Current());
    traffic.push_back(ReadTraffic().Since(before));
    // The largest sizes are count and count - 1 (one record each).
    ASSERT_EQ(got.size(), 2u) << count;
    std::vector<uint32_t> sizes;
    for (const auto& record : got) {
      const uint32_t id = IdOf(record);
      sizes.push_back(testing::CatalogueSize(id, count));
    }
    EXPECT_EQ(sizes, (std::vector<uint32_t>{count, count - 1})) << count;
  }
  // The first round's releases (its records and the four enumerators'
  // proxies) go in the background and may fall in the second's count when
  // the release worker runs late; a request per element would add 900.
  EXPECT_LE(traffic[1].packetsReceived, traffic[0].packetsReceived + 32)
      << "no request from the host per element";
  EXPECT_LE(traffic[1].packetsSent, traffic[0].packetsSent + 32);
}

// The host killed while the client waits for elements: the client's next
// steps raise the broken connection's error, not wait for ever.
// Unsigned numbers take the stream road on a plug-in host's peer (its
// marshaller writes into this process's stream pair through the peer's
// streams) and the adapter road on the host registry's; a producer that
// fails after two values gives 1, 2, then its error with its code and
// text, on either road.
TEST_P(RemoteEnumerators, NumbersComeOverTheirRoadAndAProducersErrorFollowsTheLastValue) {
  using ULongs = Kestrum::Elements<TULong>;
  auto numbers = Numbers("Numbers");
  const bool streamed = dynamic_cast<Kestrum::StreamTypedEnumerator<ULongs>*>(numbers.get()) != nullptr;
  EXPECT_EQ(streamed, GetParam().pumped) << "type 1: stream; type 2: adapter";
  std::vector<uint32_t> values;
  for (; numbers->IsValid(); numbers->Next()) values.push_back(numbers->Current());
  EXPECT_EQ(values, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(ErrorCodeOf([&] { numbers->Value(); }), 0x470001u) << "past the end";
  numbers->Reset();
  ASSERT_TRUE(numbers->IsValid());
  EXPECT_EQ(numbers->Current(), 1u) << "Reset: a new pass";

  auto failing = Numbers("FailingNumbers");
  values.clear();
  std::string text;
  uint32_t code = 0;
  try {
    for (; failing->IsValid(); failing->Next()) values.push_back(failing->Current());
  } catch (const Common::Error& e) {
    code = e.Code();
    e.Record()->Text().toUTF8String(text);
  }
  EXPECT_EQ(values, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(code, testing::FailingNumbers::kCode);
  EXPECT_NE(text.find("the producer's own failure"), std::string::npos) << text;
}

// The stream road with a reader that falls behind: the host writes more
// than the connection's buffers hold, fails, and lets the stream go while
// most of its values are still on their way. Every value still comes, in
// order, before the error.
class SlowStreamReader : public RemoteEnumerators {};

TEST_P(SlowStreamReader, GetsEveryValueBeforeTheProducersError) {
  constexpr uint32_t kLast = 100000;
  auto failing = Numbers(("FailingNumbers" + std::to_string(kLast)).c_str());
  ASSERT_TRUE(dynamic_cast<Kestrum::StreamTypedEnumerator<Kestrum::Elements<TULong>>*>(
      failing.get()) != nullptr);
  ASSERT_TRUE(failing->IsValid());
  // The host goes on writing, fails and lets go meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint32_t count = 0;
  uint32_t outOfOrder = 0;
  uint32_t code = 0;
  try {
    for (; failing->IsValid(); failing->Next()) {
      if (failing->Current() != ++count) ++outOfOrder;
    }
  } catch (const Common::Error& e) {
    code = e.Code();
  }
  EXPECT_EQ(count, kLast);
  EXPECT_EQ(outOfOrder, 0u);
  EXPECT_EQ(code, testing::FailingNumbers::kCode);
}

TEST_P(RemoteEnumerators, AHostKilledDuringAWalkRaisesInsteadOfHanging) {
  auto endless = Enumerator("Endless");
  EXPECT_EQ(Pumped(endless), GetParam().pumped);
  ASSERT_TRUE(endless->IsValid());
  endless->Next();
  host_->Kill();
  uint32_t code = 0;
  for (int step = 0; step < 1000 && code == 0; ++step) {
    code = ErrorCodeOf([&] { endless->Next(); });
  }
  EXPECT_EQ(code, 0x120016u);
  EXPECT_EQ(ErrorCodeOf([&] { endless->IsValid(); }), code) << "every later step raises it again";
}

// A reader process (remote_enumerators_client) walks one pass of a host's
// enumerator and is killed while the host's producer waits between passes:
// the producer's call must return, so that the host lets the enumerator
// go. Or it reads the first bytes of a host's stream pair, whose writer
// then waits for its reader to go while the host's send pump waits on the
// pair for more: the writer must learn that its reader went. The host
// reports either on a pipe; the wait for it is bounded only so that a
// fault shows as a failure, not a hung run.
struct KilledReaderCase {
  const char* name;
  const char* argument;  // the client's road: the stream, the pump or a raw stream
};

class KilledReader : public ::testing::TestWithParam<KilledReaderCase> {
 protected:
  static constexpr int kHangGuardMs = 120000;

  void SetUp() override {
    Folder();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    report_ = fds[0];
    // Only the host keeps the writing end.
    ASSERT_EQ(::fcntl(fds[1], F_SETFD, 0), 0);
    endpoint_ = "killed-reader-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    host_ = std::make_unique<testing::HostProgram>(
        REMOTE_ENUMERATORS_HOST, std::vector<std::string>{"--local=" + endpoint_,
                                                          "--report-fd=" + std::to_string(fds[1])});
    ::close(fds[1]);
    ASSERT_TRUE(host_->Ready());
  }
  void TearDown() override {
    host_.reset();
    if (report_ >= 0) ::close(report_);
  }

  // What the host reported, up to the end of its line; empty when nothing
  // came within `waitMs`, or the host's end closed.
  std::string Reported(int waitMs) {
    std::string line;
    pollfd watch{report_, POLLIN, 0};
    while (::poll(&watch, 1, waitMs) == 1) {
      char c = 0;
      if (::read(report_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  static inline int counter_ = 0;
  std::string endpoint_;
  int report_ = -1;
  std::unique_ptr<testing::HostProgram> host_;
};

TEST_P(KilledReader, TheHostsProducerReturnsAndLetsItsEnumeratorGo) {
  const KilledReaderCase& c = GetParam();
  testing::HostProgram reader(REMOTE_ENUMERATORS_CLIENT,
                              {"--local=" + endpoint_, std::string(c.argument) + c.name});
  ASSERT_TRUE(reader.Ready()) << "the reader could not walk " << c.name;
  EXPECT_EQ(reader.Port(), 3u) << "one whole pass on the road asked, or the stream's 3 bytes";
  EXPECT_EQ(Reported(0), "") << "the reader still holds it";
  reader.Kill();
  EXPECT_EQ(Reported(kHangGuardMs), std::string("released ") + c.name);
}

INSTANTIATE_TEST_SUITE_P(Roads, KilledReader,
                         ::testing::Values(KilledReaderCase{"WatchedNumbers", "--numbers="},
                                           KilledReaderCase{"WatchedCatalogue", "--objects="},
                                           KilledReaderCase{"WatchedStream", "--stream="}),
                         [](const ::testing::TestParamInfo<KilledReaderCase>& info) {
                           return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(StreamRoad, SlowStreamReader, ::testing::Values(Road{1, true}),
                         [](const ::testing::TestParamInfo<Road>&) {
                           return std::string("PluginPeerPump");
                         });

INSTANTIATE_TEST_SUITE_P(Roads, RemoteEnumerators,
                         ::testing::Values(Road{1, true}, Road{2, false}),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return info.param.pumped ? std::string("PluginPeerPump")
                                                    : std::string("RegistryPeerAdapter");
                         });

}  // namespace
}  // namespace Processor::Proxies
