// Serves a catalogue of N records {Id, Name, Size} under the name
// "Catalogue", and their ids as unsigned numbers under "CatalogueIds", to
// other processes over a local-RPC endpoint, until its standard input
// ends:
//   query_server --local=<endpoint> [--records=<N>]   (N defaults to 10000)
// Prints "serving <endpoint>" once clients may connect. Queries, sorts and
// slices that clients ask of the catalogue run here; only their results
// travel.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue.h"
#include "core/startup_steps.h"
#include "platform/host_message_table.h"
#include "remoting/local_endpoint_server.h"
#include "remoting/serve_connection.h"

int main(int argc, char** argv) {
  std::string local;
  long records = 10000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--local=", 8) == 0) local = argv[i] + 8;
    if (std::strncmp(argv[i], "--records=", 10) == 0) records = std::strtol(argv[i] + 10, nullptr, 10);
  }
  if (local.empty() || records <= 0 || records > 10000000) {
    std::fprintf(stderr, "usage: query_server --local=<endpoint> [--records=<N>]\n");
    return 2;
  }
  // The conditions clients send are rebuilt here from their text: the
  // prepared sequences, the proxies and the enumerator rows are needed.
  if (!Processor::StartupHostMessageTable() || !Processor::StartupObjectProtocol() ||
      !Processor::StartupDefaultObjectTable() || !Processor::StartupProxyMakers() ||
      !Processor::StartupEnumeratorConstructor() || !Processor::StartupPreparedSequences() ||
      !Processor::StartupEnumeratorStreams() || !Processor::StartupEnumeratorPump()) {
    return 1;
  }
  Processor::ResultRef<Kestrum::Enumerator> catalogue =
      Example::MakeCatalogue(static_cast<uint32_t>(records));
  std::vector<uint32_t> ids(static_cast<size_t>(records));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<uint32_t>(i + 1);
  auto idList = Kestrum::SortedListEnumerator<Kestrum::Elements<Processor::TULong>>::Make(ids);
  Processor::ConnectResponder responder = [catalogue, idList](const char* name, uint32_t) {
    if (std::strcmp(name, "Catalogue") == 0) {
      return Processor::MakeInterfaceRef<Kestrum::Enumerator>(catalogue.get());
    }
    if (std::strcmp(name, "CatalogueIds") == 0) {
      return Processor::MakeInterfaceRef<Kestrum::Enumerator>(idList.get());
    }
    return Processor::InterfaceRef();
  };
  std::unique_ptr<Processor::LocalEndpointServer> server =
      Processor::LocalEndpointServer::Listen(local, responder);
  if (!server) {
    std::fprintf(stderr, "query_server: the endpoint %s cannot be served\n", local.c_str());
    return 1;
  }
  std::printf("serving %s\n", local.c_str());
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  server->Close();
  server.reset();
  responder = nullptr;
  catalogue.Reset();
  idList.Reset();
  return 0;
}
