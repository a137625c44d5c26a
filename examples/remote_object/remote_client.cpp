// Connects to remote_server, lists the members of its "Counter" and calls
// them by name:
//   remote_client --local=<endpoint>
//   remote_client --tcp=<port>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/connection_providers.h"
#include "core/startup_steps.h"
#include "interfaces/member_info_interfaces.h"
#include "kesthub/kesthub.h"
#include "remoting/remote_class_info.h"
#include "remoting/remote_member_proxy.h"
#include "remoting/serve_connection.h"
#include "siblings/memhost/memhost.h"

namespace {

using namespace Processor;

// The server's counter as the member layer reaches it: the handle this
// process's peer handler made for it.
class HandleTarget final : public Remoting::RemoteTarget {
 public:
  // Keeps only the key bits of the id, so GetObjectId and the table lookup both use the bare key;
  // high passes unchanged.
  explicit HandleTarget(KestrumObjectRef ref) noexcept : ref_{ref.id & KESTRUM_OBJECT_ID_KEY_MASK, ref.high} {}
  ObjectTableId GetObjectId() override { return {ref_.id, ref_.high}; }
  uint32_t TakeReference() override { return 1; }
  void AddReference() override {}
  uint32_t GetContext() override { return 1; }
  const KestrumHandlerTable* GetHandlerTable() override {
    KestrumTaggedBlock* error = nullptr;
    // Looked up anew on each call. The error block is freed here unread, so the caller learns of a
    // failure only from the returned table.
    const KestrumHandlerTable* table = KestrumResolveObject(ref_.id, nullptr, &error);
    KestrumFree(error);
    return table;
  }
  ResultRef<RefObject> GetChunkOwner() override { return {}; }

 private:
  KestrumObjectRef ref_;
};

int Run(ResultRef<Network::Connection> connection) {
  if (!connection) {
    std::fprintf(stderr, "remote_client: no server to connect to\n");
    return 1;
  }
  // Each object is built on the one before: client on the connection, provider on the client, then
  // the counter's handle and its description. The client is closed last, after the final call by
  // name.
  ResultRef<ConnectionClient> client = ConnectClient(connection.get());
  ResultRef<ObjectProvider> provider = CreatePeerHandlerObject(client.get());
  const KestrumObjectRef counter = provider->GetObject("Counter");
  auto target = ResultRef<HandleTarget>::Adopt(new HandleTarget(counter));
  // Asks for the lookup interface, which CounterObject::GetInterface answers from its record; the
  // names listed below come from there.
  ResultRef<InterfaceDescription> description =
      Remoting::CreateRemoteClassInfo({target.get(), kInterfaceLookupId, 0});

  std::printf("%s:", description->GetName().c_str());
  for (InfoCursorPtr cursor = description->CreateCursor(0); cursor->IsValid(); cursor->Next()) {
    // An item that does not answer as a RemoteProxy is skipped, not printed.
    if (ResultRef<RemoteProxy> member = QueryObject<RemoteProxy>(cursor->CurrentItem().get())) {
      std::printf(" %s", member->GetName().c_str());
    }
  }
  std::printf("\n");

  ResultRef<MethodInvoker> add = QueryObject<MethodInvoker>(description->QueryMemberByName("Add", false).get());
  Variant result;
  // The argument is stored on the invoker before the call. The same invoker serves the second
  // call, so By is set again there to replace the 5.
  add->FindArgument("By", false)->SetValue(Variant(int32_t{5}));
  add->Call(result);
  std::printf("Add(5) = %d\n", result.ToLong());
  ResultRef<RemoteProxy> value = description->QueryMemberByName("Value", false);
  // Setting overwrites whatever Add left. With a fresh server and no other client the output is
  // Add(5) = 5, Value = 40, Add(2) = 42; the counter is shared, so earlier runs change the first
  // figure.
  QueryObject<PropertySetter>(value.get())->Set(Variant(int32_t{40}));
  std::printf("Value = %d\n", QueryObject<RemoteProxyExtension2>(value.get())->Get().ToLong());
  add->FindArgument("By", false)->SetValue(Variant(int32_t{2}));
  add->Call(result);
  std::printf("Add(2) = %d\n", result.ToLong());
  client->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: remote_client --local=<endpoint> | --tcp=<port>\n");
    return 2;
  }
  if (!StartupObjectProtocol() || !StartupDefaultObjectTable()) return 1;
  try {
    // The 8 is the length of the prefix, so the text after it is the endpoint; likewise 6 below,
    // where --tcp=5000 leaves 5000.
    if (std::strncmp(argv[1], "--local=", 8) == 0) return Run(ConnectLocalEndpoint(argv[1] + 8));
    if (std::strncmp(argv[1], "--tcp=", 6) == 0) {
      return Run(ConnectTcpPort(static_cast<uint16_t>(std::strtol(argv[1] + 6, nullptr, 10))));
    }
  } catch (const Common::Error& error) {
    std::fprintf(stderr, "remote_client: error 0x%x\n", error.Code());
    return 1;
  }
  // Reached only when the one argument has neither prefix, since both branches above return.
  std::fprintf(stderr, "usage: remote_client --local=<endpoint> | --tcp=<port>\n");
  return 2;
}
