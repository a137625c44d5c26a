// The peer process of the enumerator tests and benchmark between two
// processes: it serves object enumerators by name over a local-RPC
// endpoint and prints "ready" once clients may connect:
//   remote_enumerators_host --local=<endpoint>
// Names: "Catalogue<N>" (N records, catalogue_test_support.h), "Endless"
// (records without end, one each 20 ms), "Numbers" (unsigned 1, 2, 3),
// "FailingNumbers" (1, 2, then an error with its code and text). It runs until its standard input
// ends. Tests and benchmarks only.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/startup_steps.h"
#include "platform/host_message_table.h"
#include "proxies/catalogue_test_support.h"
#include "remoting/local_endpoint_server.h"
#include "remoting/serve_connection.h"

namespace {

using namespace Processor;

InterfaceRef Served(const char* name, uint32_t) {
  if (std::strncmp(name, "Catalogue", 9) == 0) {
    const long count = std::strtol(name + 9, nullptr, 10);
    if (count <= 0 || count > 10000000) return {};
    return MakeInterfaceRef<Kestrum::Enumerator>(
        testing::MakeCatalogue(static_cast<uint32_t>(count)).get());
  }
  if (std::strcmp(name, "Numbers") == 0) {
    auto numbers = Kestrum::SortedListEnumerator<Kestrum::Elements<TULong>>::Make(
        std::vector<uint32_t>{1, 2, 3});
    return MakeInterfaceRef<Kestrum::Enumerator>(numbers.get());
  }
  if (std::strcmp(name, "FailingNumbers") == 0) {
    auto numbers = ResultRef<testing::FailingNumbers>::Adopt(new testing::FailingNumbers());
    return MakeInterfaceRef<Kestrum::Enumerator>(numbers.get());
  }
  if (std::strcmp(name, "Endless") == 0) {
    auto endless = ResultRef<testing::EndlessCatalogue>::Adopt(
        new testing::EndlessCatalogue(std::chrono::milliseconds(20)));
    return MakeInterfaceRef<Kestrum::Enumerator>(endless.get());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // The proxies: what a client hands the host (a condition, a receiver) is
  // called through its typed proxy; the pump and the streams as in the
  // library's own start-up.
  if (!StartupHostMessageTable() || !StartupObjectProtocol() || !StartupDefaultObjectTable() ||
      !StartupProxyMakers() || !StartupEnumeratorConstructor() || !StartupPreparedSequences() ||
      !StartupEnumeratorStreams() || !StartupEnumeratorPump()) {
    return 1;
  }
  std::string local;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--local=", 8) == 0) local = argv[i] + 8;
  }
  if (local.empty()) {
    std::fprintf(stderr, "usage: remote_enumerators_host --local=<endpoint>\n");
    return 2;
  }
  std::unique_ptr<LocalEndpointServer> server = LocalEndpointServer::Listen(local, &Served);
  if (!server) return 1;
  std::puts("ready");
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  server->Close();
  return 0;
}
