// A test copy of the shared library (libkesthub_plugins_probe.so: the
// library's objects, its load and unload, and this file) with one more entry
// point, which asks the remote road what the library's own start-up put
// behind it: a computer whose agent speaks the agent protocol is asked for
// a socket to it. Used by host_binder_check.
#include <atomic>

#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "boundary/tagged_block.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "network/computer_identifier.h"
#include "plugins/plugin_module.h"
#include "plugins/remote_host.h"

namespace {

// Speaks the agent protocol and nothing else; hands out no socket.
class RefusingComputer final : public Kestrum::ComputerIdentifier {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    if (id != kInterfaceId) return {};
    return Processor::OwnCast<Kestrum::ComputerIdentifier>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Kestrum::ComputerIdentifier>();
  }
  bool IsAvailable() override { return true; }
  Processor::String Name() override { return Processor::String(u"elsewhere"); }
  bool IsProtocolSupported(uint32_t protocol, uint32_t minVersion, uint32_t version) override {
    return protocol == 19 && minVersion == 2 && version == 2;
  }
  uint32_t GetCommonVersion(uint32_t, uint32_t, uint32_t) override { return 0; }
  int64_t Connect(uint32_t protocol, uint32_t minVersion, uint32_t version, Kestrum::Logon*) override {
    if (protocol == 19 && minVersion == 2 && version == 2) ++agentConnects;
    return -1;
  }
  std::atomic<int> agentConnects{0};
};

uint32_t ErrorCode(const KestrumTaggedBlock* block) {
  TaggedElementView e;
  if (block == nullptr || !TaggedBlock::Find(block, KESTRUM_TAG_ERROR, e)) return 0;
  return ErrorFromElement(e).Code();
}

}  // namespace

// 0 when the host binder asked the computer for its agent; else the number
// of the first step that failed.
extern "C" __attribute__((visibility("default"))) int PluginsProbeAskTheAgent() {
  try {
    auto computer = Processor::ResultRef<RefusingComputer>::Adopt(new RefusingComputer);
    KestrumObjectRef ref =
        RegisterObjectId(Processor::MakeInterfaceRef<Kestrum::ComputerIdentifier>(computer.get()));
    if (ref.id == 0) return 1;
    const uint64_t id = uint64_t{ref.id & 0x7fffffffu} | (uint64_t{ref.high} << 32);
    uint64_t object = 0;
    KestrumTaggedBlock* error = nullptr;
    const bool found = KestrumGetRemotePluginObject("Remote", &id, nullptr, &object, &error);
    const uint32_t code = ErrorCode(error);
    KestrumFree(error);
    DestroyObjectId(ref);
    if (found) return 2;
    // No socket: no binder fits, so the road cannot connect.
    if (code != Processor::kErrorPluginUnableToConnect) return 3;
    // The binder got as far as the computer's connector.
    if (computer->agentConnects.load() != 1) return 4;
    return 0;
  } catch (const Common::Error&) {
    return 5;
  }
}
