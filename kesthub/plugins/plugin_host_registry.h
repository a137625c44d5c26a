// The process-wide registry of plug-in hosts on other computers: one entry
// per connected host, keyed by its connection's identifier, and in each
// entry one host plug-in object per plug-in name, held weakly. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "bus/object_provider.h"
#include "bus/peer_connection.h"
#include "core/critical_section.h"
#include "core/member_ref.h"
#include "core/singleton.h"
#include "global/global_interfaces.h"
#include "network/computer_identifier.h"
#include "plugins/plugin_name_map.h"

namespace Processor {

// One connected host. Its connection link is weak: the host plug-in
// objects keep the connection, through their peer handlers. A host
// plug-in object is the peer handler object of the connection, which runs
// its request loop; one serves every name asked while it lives.
class HostEntry final : public virtual RefObject {
 public:
  // `computer` and `logon` (either may be null) are what the connection was
  // made through; held weakly, only to match later asks.
  HostEntry(PeerConnection* connection, Kestrum::ComputerIdentifier* computer, Kestrum::Logon* logon)
      : connection_(this, connection), computer_(this, computer), logon_(this, logon),
        hadLogon_(logon != nullptr) {}
  ~HostEntry() override;

  ResultRef<PeerConnection> Connection() const noexcept { return connection_.Resolve(); }
  // Whether the connection is alive and not closed, and (once it served)
  // a host plug-in object over it still lives.
  bool Usable() const;
  // Whether the entry was made through this computer and logon, both still
  // alive. The connection's identifier alone does not name its peer: each
  // agent channel numbers its connections from 1.
  bool ReachedThrough(Kestrum::ComputerIdentifier* computer, Kestrum::Logon* logon) const;
  // The live host plug-in object of `name`, or a new one over `connection`
  // (which replaces a dead one); null when no peer handler can be made.
  ResultRef<ObjectProvider> GetPlugin(const std::string& name, PeerConnection* connection);

 private:
  ProtectedObject lock_;
  MemberRefPtr<PeerConnection, kMemberWeak> connection_;
  MemberRefPtr<Kestrum::ComputerIdentifier, kMemberWeak> computer_;
  MemberRefPtr<Kestrum::Logon, kMemberWeak> logon_;
  const bool hadLogon_;
  std::map<std::string, WeakObjectHolder*> plugins_;  // under the lock; byte-wise order
};

// The connection's identifier, the host's key: the transport connection's
// id under a connection client, else 0.
uint32_t HostKeyOf(PeerConnection* connection);
// Whether the connection's transport is closed (state 3).
bool HostConnectionClosed(PeerConnection* connection);

// The collector singleton. It holds itself while it has entries (nothing
// else holds it between calls); an entry lives while the registry holds it
// and is replaced when a later GetOrStart finds it dead or closed.
class PluginHostRegistry final : public Singleton<PluginHostRegistry> {
 public:
  static ResultRef<PluginHostRegistry> Instance() { return Get(); }
  ~PluginHostRegistry() override;

  // The host plug-in object of `name` on the host that `computer` leads
  // to: connects (ConnectHost, on every call), keeps a usable entry of the
  // same key reached through the same computer and logon and drops the new
  // connection (closed at once, no wait), else stores a new entry (one of
  // that key and computer that is no longer usable goes); then the entry's
  // GetPlugin.
  ResultRef<ObjectProvider> GetOrStart(const std::string& name,
                                       Kestrum::ComputerIdentifier* computer, Kestrum::Logon* logon);
  // Entries now (tests).
  size_t HostCount();
  // The library's unload step: lets every entry go (their weak links to
  // the connections and their holders of host plug-in objects end with
  // them) and the registry's hold on itself, so that no link of it
  // outlives the collector. Objects callers still hold stay theirs.
  static void DropAtUnload() noexcept;

 private:
  ProtectedObject lock_;
  // Under the lock. Several entries may share a key: connections of
  // different computers or logons.
  std::multimap<uint32_t, ResultRef<HostEntry>> hosts_;
  ResultRef<PluginHostRegistry> pinned_;            // under the lock: while hosts_ has entries
};

}  // namespace Processor
