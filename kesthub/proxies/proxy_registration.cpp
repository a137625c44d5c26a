// The proxy makers of every family built so far, registered by the
// library's start-up so that a typed cast of an object held elsewhere
// gives its typed proxy. A family adds its rows to kMakers.
#include <cstdint>
#include <iterator>

#include "core/startup_steps.h"
#include "proxies/global_proxies.h"
#include "proxies/network_proxies.h"
#include "proxies/stream_proxies.h"
#include "remoting/proxy_lookup.h"

namespace Processor {
namespace {

using namespace Proxies;

struct MakerRow {
  uint32_t interfaceId;
  Remoting::ProxyMaker maker;
};

constexpr MakerRow kMakers[] = {
    {Kestrum::Logon::kInterfaceId, &MakeProxy<LogonProxy, Kestrum::Logon>},
    {Global::kInterfaceId, &MakeProxy<GlobalProxy, Global>},
    {Kestrum::ObjectInfo::kInterfaceId, &MakeProxy<ObjectInfoProxy, Kestrum::ObjectInfo>},
    {Kestrum::StreamErrorAccessor::kInterfaceId,
     &MakeProxy<StreamErrorAccessorProxy, Kestrum::StreamErrorAccessor>},
    {Kestrum::ComputerIdentifier::kInterfaceId,
     &MakeProxy<ComputerIdentifierProxy, Kestrum::ComputerIdentifier>},
    {Duvoviroz::ClientAuthProvider::kInterfaceId,
     &MakeProxy<ClientAuthProviderProxy, Duvoviroz::ClientAuthProvider>},
    {Duvoviroz::ClientAuthHandler::kInterfaceId,
     &MakeProxy<ClientAuthHandlerProxy, Duvoviroz::ClientAuthHandler>},
    {Kestrum::InputStreamSynchronizer::kInterfaceId,
     &MakeProxy<InputStreamSynchronizerProxy, Kestrum::InputStreamSynchronizer>},
    {Kestrum::OutputStreamSynchronizer::kInterfaceId,
     &MakeProxy<OutputStreamSynchronizerProxy, Kestrum::OutputStreamSynchronizer>},
};

}  // namespace

bool StartupProxyMakers() {
  try {
    for (const MakerRow& row : kMakers) Remoting::RegisterProxyMaker(row.interfaceId, row.maker);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace Processor
