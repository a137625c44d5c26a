// A test copy of the shared library (libkesthub_proxies_probe.so: the
// library's objects, its load and unload, and this file) with one more
// entry point, which reaches a host program's Global object through this
// library's own connection and casts: the typed proxies it gets are the
// ones the library's start-up registered at load. Only the Global service
// "Kestrum.GlobalCreateLogon" has no proxy of the library's; its test
// proxy is registered here.
#include <cstdio>
#include <cstring>
#include <string>

#include "boundary/object_ids.h"
#include "bus/connection_providers.h"
#include "global/global_members.h"
#include "interfaces/interface_cast.h"
#include "proxies/enumerator_proxies.h"
#include "proxies/global_proxies.h"
#include "proxies/service_proxies_test_support.h"
#include "remoting/proxy_lookup.h"
#include "remoting/serve_connection.h"

namespace Processor::Proxies::probe {

using serviceproxies::CreateLogonProxy;

std::string Narrow(const String& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// "global=<kind> logon=<user> password=<code> global-member=<0|1>
// logon-member=<0|1> walk=<values,> slicer=<kind> evaluate=<0|1>", or
// "error <code>".
std::string CallHost(const char* endpoint, bool tcp) {
  try {
    ResultRef<Network::Connection> connection =
        tcp ? ConnectTcpPort(static_cast<uint16_t>(std::atoi(endpoint)))
            : ConnectLocalEndpoint(endpoint);
    if (!connection) return "error connect";
    ResultRef<ConnectionClient> client = ConnectClient(connection.get());
    ResultRef<ObjectProvider> provider = CreatePeerHandlerObject(client.get());
    std::string report;
    {
      const KestrumObjectRef ref = provider->GetObject("Global");
      const InterfaceRef imported = ResolveObjectId({ref.id | KESTRUM_OBJECT_ID_COUNTED, ref.high});
      const ResultRef<Global> global = QueryInterface<Global>(imported);
      report += "global=";
      report += !global ? "none" : dynamic_cast<GlobalProxy*>(global.get()) ? "proxy" : "other";
      const ResultRef<Kestrum::GlobalCreateLogon> creator =
          QueryObject<Kestrum::GlobalCreateLogon>(global.get());
      if (creator) {
        const ResultRef<Kestrum::Logon> logon = creator->CreateLogon(String(u"ann"), String(u"pw"));
        report += " logon=" + (logon && dynamic_cast<LogonProxy*>(logon.get()) ? Narrow(logon->GetUser())
                                                                              : std::string("none"));
        uint32_t code = 0;
        try {
          if (logon) logon->GetPassword();
        } catch (const Common::Error& error) {
          code = error.Code();
        }
        char text[16];
        std::snprintf(text, sizeof text, "0x%x", code);
        report += std::string(" password=") + text;
      }
      const ResultRef<Kestrum::ObjectInfo> info = QueryObject<Kestrum::ObjectInfo>(global.get());
      if (info && dynamic_cast<ObjectInfoProxy*>(info.get())) {
        report += std::string(" global-member=") + (info->IsMemberOf("Kestrum.Global") ? "1" : "0");
        report += std::string(" logon-member=") + (info->IsMemberOf("Kestrum.Logon") ? "1" : "0");
      }
    }
    {
      // The enumerator and expression families: the host's list walked
      // and sliced, its sequence evaluated.
      const KestrumObjectRef list = provider->GetObject("Enumerator");
      const InterfaceRef imported = ResolveObjectId({list.id | KESTRUM_OBJECT_ID_COUNTED, list.high});
      const ResultRef<Kestrum::Enumerator> walked = QueryInterface<Kestrum::Enumerator>(imported);
      report += " walk=";
      if (walked) {
        for (walked->Reset(); walked->IsValid(); walked->Next()) {
          report += std::to_string(walked->Value().ToULong()) + ",";
        }
      }
      const ResultRef<Kestrum::EnumeratorSlicer> slicer =
          QueryInterface<Kestrum::EnumeratorSlicer>(imported);
      report += std::string(" slicer=") +
                (slicer && dynamic_cast<EnumeratorSlicerProxy*>(slicer.get()) ? "proxy" : "other");
      const KestrumObjectRef seq = provider->GetObject("Sequence");
      const ResultRef<Kestrum::Sequence> sequence = QueryInterface<Kestrum::Sequence>(
          ResolveObjectId({seq.id | KESTRUM_OBJECT_ID_COUNTED, seq.high}));
      report += std::string(" evaluate=") +
                (sequence && dynamic_cast<SequenceProxy*>(sequence.get())
                     ? (sequence->Evaluate().ToBool() ? "1" : "0")
                     : "none");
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
extern "C" __attribute__((visibility("default"))) void ProxiesProbeCallHost(const char* endpoint,
                                                                            int tcp, char* out,
                                                                            unsigned size) {
  using namespace Processor::Proxies;
  static bool registered = false;
  if (!registered) {
    registered = true;
    try {
      Processor::Remoting::RegisterProxyMaker(
          Kestrum::GlobalCreateLogon::kInterfaceId,
          &MakeProxy<probe::CreateLogonProxy, Kestrum::GlobalCreateLogon>);
    } catch (...) {
    }
  }
  const std::string report = probe::CallHost(endpoint, tcp != 0);
  if (size == 0) return;
  const size_t n = report.size() < size - 1 ? report.size() : size - 1;
  std::memcpy(out, report.data(), n);
  out[n] = '\0';
}
