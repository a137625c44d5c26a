// Connects to query_server as a plug-in host's peer, asks its catalogue
// for Query "Size > 500", Sort "not Size" and Slice(0, 9) where the records
// are, and prints the ten records it gets back (pushed by the server
// through the pump); then reads all ids as a marshalled stream; and prints
// the traffic of each step:
//   query_client --local=<endpoint>
// The condition is a prepared sequence made here from text; it crosses as
// its text once, and the server evaluates it against each record without
// calling back.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "boundary/object_ids.h"
#include "bus/connection_providers.h"
#include "core/startup_steps.h"
#include "enumerators/enumerator_factory.h"
#include "expressions/prepared_sequence.h"
#include "expressions/sequence_impl.h"
#include "interfaces/interface_variant.h"
#include "interfaces/property_path.h"
#include "kesthub/kesthub.h"
#include "network/traffic_counters.h"
#include "remoting/serve_connection.h"

namespace {

using namespace Processor;
using Objects = Kestrum::ObjectElements<Kestrum::AnyObject>;

void PrintTraffic(const char* step, const Network::TrafficCounts& t) {
  std::printf("%-22s sent %llu packets, %llu bytes; received %llu packets, %llu bytes; "
              "streams %llu bytes\n",
              step, static_cast<unsigned long long>(t.packetsSent),
              static_cast<unsigned long long>(t.bytesSent),
              static_cast<unsigned long long>(t.packetsReceived),
              static_cast<unsigned long long>(t.bytesReceived),
              static_cast<unsigned long long>(t.streamBytes));
}

int Run(const std::string& endpoint) {
  ResultRef<Network::Connection> connection = ConnectLocalEndpoint(endpoint);
  if (!connection) {
    std::fprintf(stderr, "query_client: no server at %s\n", endpoint.c_str());
    return 1;
  }
  ResultRef<ConnectionClient> client = ConnectClient(connection.get());
  // The server as a plug-in host's peer is seen (mode 1): its enumerators
  // report marshaller type 1, so objects are pushed through the pump and
  // numbers arrive as a marshalled stream.
  auto provider = ResultRef<ObjectProvider>::Adopt(new HostConnectionProvider(client.get(), 1));
  const KestrumObjectRef ref = provider->GetObject("Catalogue");
  const InterfaceRef imported = ResolveObjectId({ref.id | KESTRUM_OBJECT_ID_COUNTED, ref.high});
  // The factory picks the road by what the reference reports.
  ResultRef<Kestrum::TypedEnumeratorBase<Objects>> catalogue =
      Kestrum::CreateEnumeratorAdapter<Objects>(imported);

  ResultRef<Kestrum::Sequence> where = Kestrum::CreatePrepareProvider(String(u"Size > 500"), nullptr);
  ResultRef<Kestrum::Sequence> bySizeDown = Kestrum::SequenceImpl::Create();
  bySizeDown->Variable("Size", Variant())->Not();

  Network::TrafficCounts before = Network::ReadTraffic();
  auto queried = catalogue->MakeQuery(MakeInterfaceRef<Kestrum::Sequence>(where.get()));
  const Network::TrafficCounts afterQuery = Network::ReadTraffic();
  auto sorted = queried->MakeSort(MakeInterfaceRef<Kestrum::Sequence>(bySizeDown.get()));
  const Network::TrafficCounts afterSort = Network::ReadTraffic();
  auto sliced = sorted->MakeSlice(0, Kestrum::OptionalULong::Of(9), Kestrum::OptionalULong::None());
  const Network::TrafficCounts afterSlice = Network::ReadTraffic();
  std::vector<ResultRef<RefObject>> records;
  for (; sliced->IsValid(); sliced->Next()) records.push_back(sliced->Current());
  const Network::TrafficCounts afterWalk = Network::ReadTraffic();

  for (const ResultRef<RefObject>& record : records) {
    ResultRef<InterfaceLookup> lookup =
        ToInterfaceLookup(MakeInterfaceVariant(MakeInterfaceRef<RefObject>(record.get())));
    std::printf("Id %5u  Name %-14s Size %u\n", GetProperty(lookup.get(), "Id").ToULong(),
                GetProperty(lookup.get(), "Name").ToIdentifier().c_str(),
                GetProperty(lookup.get(), "Size").ToULong());
  }
  PrintTraffic("Query \"Size > 500\":", afterQuery.Since(before));
  PrintTraffic("Sort \"not Size\":", afterSort.Since(afterQuery));
  PrintTraffic("Slice(0, 9):", afterSlice.Since(afterSort));
  PrintTraffic("the ten records:", afterWalk.Since(afterSlice));

  // Every id, as a marshalled stream of unsigned numbers.
  const KestrumObjectRef idsRef = provider->GetObject("CatalogueIds");
  const Network::TrafficCounts beforeIds = Network::ReadTraffic();
  uint64_t count = 0;
  uint64_t sum = 0;
  {
    ResultRef<Kestrum::TypedEnumeratorBase<Kestrum::Elements<TULong>>> ids =
        Kestrum::CreateEnumeratorAdapter<Kestrum::Elements<TULong>>(
            ResolveObjectId({idsRef.id | KESTRUM_OBJECT_ID_COUNTED, idsRef.high}));
    for (; ids->IsValid(); ids->Next()) {
      ++count;
      sum += ids->Current();
    }
  }
  std::printf("%llu ids, their sum %llu\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(sum));
  PrintTraffic("all ids as a stream:", Network::ReadTraffic().Since(beforeIds));
  client->Close();
  return records.size() == 10 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string local;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--local=", 8) == 0) local = argv[i] + 8;
  }
  if (local.empty()) {
    std::fprintf(stderr, "usage: query_client --local=<endpoint>\n");
    return 2;
  }
  if (!StartupInterfaceSystem() || !StartupObjectProtocol() || !StartupDefaultObjectTable() ||
      !StartupProxyMakers() || !StartupEnumeratorConstructor() || !StartupPreparedSequences() ||
      !StartupEnumeratorStreams() || !StartupEnumeratorPump()) {
    return 1;
  }
  try {
    return Run(local);
  } catch (const Common::Error& e) {
    std::fprintf(stderr, "query_client: error 0x%x\n", e.Code());
    return 1;
  }
}
