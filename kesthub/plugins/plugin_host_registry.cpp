#include "plugins/plugin_host_registry.h"

#include <new>
#include <vector>

#include "bus/connection_providers.h"
#include "core/error.h"
#include "plugins/remote_host.h"
#include "remoting/serve_connection.h"

namespace Processor {
namespace {

constexpr uint32_t kConnectionClosed = 3;

ResultRef<ObjectProvider> ProviderOf(RefObject* object) {
  return ResultRef<ObjectProvider>(dynamic_cast<ObjectProvider*>(object));
}

}  // namespace

uint32_t HostKeyOf(PeerConnection* connection) {
  auto* client = dynamic_cast<ConnectionClient*>(connection);
  if (client == nullptr) return 0;
  const ResultRef<Network::Connection> transport = client->GetConnection();
  return transport ? transport->GetId() : 0;
}

bool HostConnectionClosed(PeerConnection* connection) {
  auto* client = dynamic_cast<ConnectionClient*>(connection);
  if (client == nullptr) return false;
  const ResultRef<Network::Connection> transport = client->GetConnection();
  return !transport || transport->GetState() == kConnectionClosed;
}

HostEntry::~HostEntry() {
  for (auto& [name, holder] : plugins_) holder->Drop();
  connection_.ReleaseMember();
  computer_.ReleaseMember();
  logon_.ReleaseMember();
}

bool HostEntry::ReachedThrough(Kestrum::ComputerIdentifier* computer, Kestrum::Logon* logon) const {
  const ResultRef<Kestrum::ComputerIdentifier> mine = computer_.Resolve();
  if (!mine || mine.get() != computer) return false;
  if (!hadLogon_) return logon == nullptr;
  const ResultRef<Kestrum::Logon> myLogon = logon_.Resolve();
  return myLogon && myLogon.get() == logon;
}

bool HostEntry::Usable() const {
  const ResultRef<PeerConnection> connection = Connection();
  if (!connection || HostConnectionClosed(connection.get())) return false;
  // One peer handler object serves a connection (it runs the connection's
  // request loop): without a live one the connection cannot be asked again.
  ProtectedObject::Guard guard(lock_);
  for (const auto& [name, holder] : plugins_) {
    if (holder->Resolve()) return true;
  }
  return plugins_.empty();
}

ResultRef<ObjectProvider> HostEntry::GetPlugin(const std::string& name, PeerConnection* connection) {
  {
    ProtectedObject::Guard guard(lock_);
    auto found = plugins_.find(name);
    if (found != plugins_.end()) {
      const ResultRef<RefObject> live = found->second->Resolve();
      if (live) return ProviderOf(live.get());
    }
    // Another name's live object serves this connection for every name.
    for (const auto& [other, holder] : plugins_) {
      const ResultRef<RefObject> live = holder->Resolve();
      if (live) return ProviderOf(live.get());
    }
  }
  ResultRef<ObjectProvider> made = CreatePeerHandlerObject(connection);
  auto* object = dynamic_cast<RefObject*>(made.get());
  if (!made || object == nullptr) return {};
  ProtectedObject::Guard guard(lock_);
  auto found = plugins_.find(name);
  if (found != plugins_.end()) {
    const ResultRef<RefObject> live = found->second->Resolve();
    // Made meanwhile by another thread: that one is kept, the new one goes.
    if (live) return ProviderOf(live.get());
    found->second->Drop();
    plugins_.erase(found);
  }
  plugins_.emplace(name, new WeakObjectHolder(this, object));
  return made;
}

PluginHostRegistry::~PluginHostRegistry() = default;

ResultRef<ObjectProvider> PluginHostRegistry::GetOrStart(const std::string& name,
                                                         Kestrum::ComputerIdentifier* computer,
                                                         Kestrum::Logon* logon) {
  ResultRef<PeerConnection> connection = ConnectHost(name, computer, logon);
  auto made = ResultRef<HostEntry>::Adopt(new HostEntry(connection.get(), computer, logon));
  const uint32_t key = HostKeyOf(connection.get());
  ResultRef<HostEntry> chosen;
  std::vector<ResultRef<HostEntry>> gone;  // released after the lock
  {
    ProtectedObject::Guard guard(lock_);
    const auto range = hosts_.equal_range(key);
    for (auto it = range.first; it != range.second; ++it) {
      if (it->second->ReachedThrough(computer, logon) && it->second->Usable()) {
        chosen = it->second;
        break;
      }
    }
    if (!chosen) {
      hosts_.emplace(key, made);
      chosen = made;
    }
    // Entries of ended connections go whenever the registry is asked (a
    // dead one of this key among them).
    for (auto it = hosts_.begin(); it != hosts_.end();) {
      if (it->second.get() != chosen.get() && !it->second->Usable()) {
        gone.push_back(std::move(it->second));
        it = hosts_.erase(it);
      } else {
        ++it;
      }
    }
    if (!pinned_) pinned_ = ResultRef<PluginHostRegistry>(this);
  }
  ResultRef<PeerConnection> use = chosen->Connection();
  if (chosen.get() != made.get()) {
    // The kept entry's connection serves; the new one is closed now (a
    // closing notice, no wait for the peer's answer).
    connection->Close();
  }
  if (!use) use = connection;
  return chosen->GetPlugin(name, use.get());
}

void PluginHostRegistry::DropAtUnload() noexcept {
  if (Current() == nullptr) return;
  try {
    const ResultRef<PluginHostRegistry> registry = Get();
    std::multimap<uint32_t, ResultRef<HostEntry>> hosts;
    ResultRef<PluginHostRegistry> pin;
    {
      ProtectedObject::Guard guard(registry->lock_);
      hosts.swap(registry->hosts_);
      pin = std::move(registry->pinned_);
    }
    // Outside the lock: an entry's end drops its holders.
    hosts.clear();
  } catch (const Common::Error&) {
    // Nothing to drop when no registry can be had.
  } catch (const std::bad_alloc&) {
  }
}

size_t PluginHostRegistry::HostCount() {
  ProtectedObject::Guard guard(lock_);
  return hosts_.size();
}

}  // namespace Processor
