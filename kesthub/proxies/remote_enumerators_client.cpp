// A reader process for the enumerator tests between processes: it joins
// remote_enumerators_host's local-RPC endpoint as a plug-in host's peer
// (marshaller type 1: numbers come as a marshalled stream, objects through
// the pump), walks one pass of the named enumerator, prints "ready <count>"
// and then holds everything until its standard input ends or it is killed,
// so that the host's producer waits between passes meanwhile:
//   remote_enumerators_client --local=<endpoint> --numbers=<name>
//   remote_enumerators_client --local=<endpoint> --objects=<name>
// With --stream=<name> it reads the first 3 bytes of the host's stream of
// that name instead, prints "ready 3" and holds the stream.
// Tests only.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "boundary/object_ids.h"
#include "bus/connection_providers.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "enumerators/enumerator_factory.h"
#include "enumerators/stream_enumerator.h"
#include "enumerators/enumerator_pump.h"
#include "kesthub/kesthub.h"
#include "remoting/serve_connection.h"
#include "interfaces/interface_cast.h"

namespace {

using namespace Processor;

// One pass of the enumerator, which `held` then keeps; -1 when it did not
// come over the road asked.
template <typename E, typename Road>
long WalkOnce(const InterfaceRef& imported, std::shared_ptr<void>& held) {
  auto e = Kestrum::CreateEnumeratorAdapter<E>(imported);
  if (dynamic_cast<Road*>(e.get()) == nullptr) return -1;
  long count = 0;
  for (; e->IsValid(); e->Next()) ++count;
  held = std::make_shared<decltype(e)>(std::move(e));
  return count;
}

void WaitForInputEnd() {
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!StartupInterfaceSystem() || !StartupEnumeratorConstructor() || !StartupObjectProtocol() ||
      !StartupDefaultObjectTable() || !StartupProxyMakers() || !StartupPreparedSequences() ||
      !StartupEnumeratorStreams() || !StartupEnumeratorPump()) {
    return 1;
  }
  std::string local;
  std::string numbers;
  std::string objects;
  std::string stream;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--local=", 8) == 0) local = argv[i] + 8;
    if (std::strncmp(argv[i], "--numbers=", 10) == 0) numbers = argv[i] + 10;
    if (std::strncmp(argv[i], "--objects=", 10) == 0) objects = argv[i] + 10;
    if (std::strncmp(argv[i], "--stream=", 9) == 0) stream = argv[i] + 9;
  }
  const int roads = !numbers.empty() + !objects.empty() + !stream.empty();
  if (local.empty() || roads != 1) {
    std::fprintf(stderr,
                 "usage: remote_enumerators_client --local=<endpoint> "
                 "(--numbers=<name> | --objects=<name> | --stream=<name>)\n");
    return 2;
  }
  try {
    const ResultRef<Network::Connection> connection = ConnectLocalEndpoint(local);
    if (!connection) return 1;
    const ResultRef<ConnectionClient> client = ConnectClient(connection.get());
    const ResultRef<ObjectProvider> provider =
        ResultRef<ObjectProvider>::Adopt(new HostConnectionProvider(client.get(), 1));
    const std::string& name = !numbers.empty() ? numbers : !objects.empty() ? objects : stream;
    const KestrumObjectRef ref = provider->GetObject(name.c_str());
    const InterfaceRef imported = ResolveObjectId({ref.id | KESTRUM_OBJECT_ID_COUNTED, ref.high});
    if (!stream.empty()) {
      const ResultRef<RawInputStream> input =
          QueryObject<RawInputStream>(InterfaceRef::ToRefObject(imported).get());
      if (!input) return 1;
      char first[3];
      const uint64_t got = input->Read(first, sizeof first, sizeof first);
      std::printf("ready %llu\n", static_cast<unsigned long long>(got));
      std::fflush(stdout);
      WaitForInputEnd();
      // Leaves with the stream held, as a killed reader would.
      std::_Exit(0);
    }
    using ULongs = Kestrum::Elements<TULong>;
    using Objects = Kestrum::ObjectElements<Kestrum::AnyObject>;
    // Held until the process ends: the host's producer has finished its
    // pass and waits for a Restart or a Finish that never come.
    std::shared_ptr<void> held;
    const long count =
        numbers.empty()
            ? WalkOnce<Objects, Kestrum::PumpEnumeratorFront<Objects>>(imported, held)
            : WalkOnce<ULongs, Kestrum::StreamTypedEnumerator<ULongs>>(imported, held);
    std::printf("ready %ld\n", count);
    std::fflush(stdout);
    WaitForInputEnd();
    // Leaves with its references held, as a killed reader would.
    std::_Exit(0);
  } catch (const Common::Error& error) {
    std::fprintf(stderr, "remote_enumerators_client: error 0x%x\n", error.Code());
    return 1;
  }
}
