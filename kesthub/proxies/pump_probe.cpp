// A test copy of the shared library (libkesthub_pump_probe.so: the
// library's objects, its load and unload, and this file) with one more
// entry point, which walks a host program's object enumerator through the
// enumerator factory over a plug-in host's peer road (marshaller type 1):
// the factory takes the pump only if the library's own start-up installed
// its maker at load, for nothing here installs it.
#include <cstring>
#include <string>

#include "boundary/object_ids.h"
#include "bus/connection_providers.h"
#include "enumerators/enumerator_pump.h"
#include "interfaces/interface_variant.h"
#include "interfaces/property_path.h"
#include "remoting/serve_connection.h"

namespace Processor::Proxies::probe {

using Objects = Kestrum::ObjectElements<Kestrum::AnyObject>;

// "route=<pump|other> ids=<ids,>", or "error <code>".
std::string Walk(const char* endpoint, const char* name) {
  try {
    ResultRef<Network::Connection> connection = ConnectLocalEndpoint(endpoint);
    if (!connection) return "error connect";
    ResultRef<ConnectionClient> client = ConnectClient(connection.get());
    auto provider = ResultRef<ObjectProvider>::Adopt(new HostConnectionProvider(client.get(), 1));
    std::string report;
    {
      const KestrumObjectRef ref = provider->GetObject(name);
      const InterfaceRef imported = ResolveObjectId({ref.id | KESTRUM_OBJECT_ID_COUNTED, ref.high});
      auto walked = Kestrum::CreateEnumeratorAdapter<Objects>(imported);
      report += dynamic_cast<Kestrum::PumpEnumeratorFront<Objects>*>(walked.get()) != nullptr
                    ? "route=pump ids="
                    : "route=other ids=";
      for (; walked->IsValid(); walked->Next()) {
        ResultRef<InterfaceLookup> lookup = ToInterfaceLookup(
            MakeInterfaceVariant(MakeInterfaceRef<RefObject>(walked->Current().get())));
        report += std::to_string(GetProperty(lookup.get(), "Id").ToULong()) + ",";
      }
    }
    client->Close();
    return report;
  } catch (const Common::Error& error) {
    return "error " + std::to_string(error.Code());
  } catch (...) {
    return "error unknown";
  }
}

}  // namespace Processor::Proxies::probe

// Writes the report into `out` (at most `size` bytes with its NUL). Never
// throws.
extern "C" __attribute__((visibility("default"))) void PumpProbeWalk(const char* endpoint,
                                                                     const char* name, char* out,
                                                                     unsigned size) {
  const std::string report = Processor::Proxies::probe::Walk(endpoint, name);
  if (size == 0) return;
  const size_t n = report.size() < size - 1 ? report.size() : size - 1;
  std::memcpy(out, report.data(), n);
  out[n] = '\0';
}
