#include "plugins/remote_host.h"

#include <atomic>

#include "bus/connection_providers.h"
#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "bus/request_adapters.h"
#include "core/error.h"
#include "core/message_table.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "plugins/plugin_host_registry.h"
#include "plugins/plugin_manager.h"
#include "plugins/plugin_module.h"
#include "remoting/auth_remote.h"

namespace Processor {
namespace {

constexpr uint32_t kRemoteHostTagA = 0x6c2e91f4;
constexpr uint32_t kProtocolTagB = 0x3a70d215;
constexpr uint32_t kConnectTagB = 0x3a70d216;
constexpr uint64_t kRemoteExportLineTag = 0x2d6b0f4e91c37a08;
constexpr uint32_t kMessageProtocolNotSupported = 682;
constexpr uint32_t kMessageUnableToConnect = 684;

ResultRef<PeerConnection> NoBinder(ComputerConnector&, const std::string&) { return {}; }

std::atomic<HostBinderConnect> g_connect{&NoBinder};

[[noreturn]] void ThrowPlugin(uint32_t tagB, uint32_t code, uint32_t message) {
  throw PluginError(MakeTokenError(kRemoteHostTagA, tagB, code, MessageText(message), nullptr));
}

template <typename I>
ResultRef<I> ObjectOf(const uint64_t* id) {
  const KestrumObjectRef ref{static_cast<uint32_t>(*id), static_cast<uint32_t>(*id >> 32)};
  return QueryInterface<I>(ResolveObjectId(ref));
}

}  // namespace

ComputerConnector::ComputerConnector(Kestrum::ComputerIdentifier* computer, Kestrum::Logon* logon)
    : computer_(computer), logon_(logon) {
  // Null when the logon is no provider (or the cast fails): the binders
  // then authenticate with the default provider and no logon goes along.
  if (logon != nullptr) {
    authProvider_ = Network::AdaptClientAuthProvider(MakeInterfaceRef<Kestrum::Logon>(logon));
  }
}

ComputerConnector::~ComputerConnector() {
  if (authProvider_ != nullptr) authProvider_->Delete();
}

int64_t ComputerConnector::Connect(uint32_t protocol, uint32_t minVersion, uint32_t version,
                                   const Network::ClientAuthProvider* provider) {
  // A logon that is no provider is the credentials the computer signs on
  // with: it goes with every socket (dropping it would sign on as whoever
  // the computer takes by default). A provider logon goes only with its own
  // provider's sockets.
  const bool mine = authProvider_ == nullptr || (provider != nullptr && provider == authProvider_);
  Kestrum::Logon* logon = mine ? logon_.get() : nullptr;
  return computer_->Connect(protocol, minVersion, version, logon);
}

void SetHostBinderConnect(HostBinderConnect connect) noexcept {
  g_connect.store(connect != nullptr ? connect : &NoBinder);
}

ResultRef<PeerConnection> ConnectHost(const std::string& name,
                                      Kestrum::ComputerIdentifier* computer,
                                      Kestrum::Logon* logon) {
  if (computer == nullptr) ThrowNullReference();
  if (!computer->IsProtocolSupported(19, 2, 2)) {
    for (uint32_t protocol : {20u, 21u, 22u}) {
      if (!computer->IsProtocolSupported(protocol, 1, 1)) {
        ThrowPlugin(kProtocolTagB, kErrorPluginProtocolNotSupported, kMessageProtocolNotSupported);
      }
    }
  }
  auto connector = ResultRef<ComputerConnector>::Adopt(new ComputerConnector(computer, logon));
  ResultRef<PeerConnection> connection = g_connect.load()(*connector, name);
  if (!connection) ThrowPlugin(kConnectTagB, kErrorPluginUnableToConnect, kMessageUnableToConnect);
  return connection;
}

}  // namespace Processor

// The plug-in `name` on another computer, through the computer's agent.
// No error leaves it: every failure becomes an error block {44002}.
KESTHUB_API bool KestrumGetRemotePluginObject(const char* name, const uint64_t* computerId,
                                              const uint64_t* logonId, uint64_t* objectOut,
                                              KestrumTaggedBlock** errorOut) {
  bool found = false;
  AnswerErrors(KESTRUM_REPLY_ERROR, errorOut, [&] {
    using namespace Processor;
    if (objectOut == nullptr || computerId == nullptr || name == nullptr) {
      throw Common::Error(kRemoteExportLineTag, kErrorInvalidParameterValue);
    }
    const ResultRef<Kestrum::ComputerIdentifier> computer =
        ObjectOf<Kestrum::ComputerIdentifier>(computerId);
    ResultRef<Kestrum::Logon> logon;
    if (logonId != nullptr) logon = ObjectOf<Kestrum::Logon>(logonId);
    const ResultRef<ObjectProvider> host =
        PluginHostRegistry::Instance()->GetOrStart(name, computer.get(), logon.get());
    if (!host) return;
    const KestrumObjectRef ref = host->GetObject(name);
    *objectOut = uint64_t{ref.id} | (uint64_t{ref.high} << 32);
    found = ref.id != 0;
  });
  return found;
}
