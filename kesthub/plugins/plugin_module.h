// The in-process side of one plug-in library: made with nothing but the
// library's path, it loads the library, reads the connection protocol from
// its module descriptor and connects through the plug-in's "Connect" entry
// only when an object is first asked of it, and calls "Shutdown" when it
// goes.
#pragma once

#include <cstdint>

#include "boundary/block_readers.h"
#include "bus/handler_table.h"
#include "bus/object_provider.h"
#include "core/member_ref.h"
#include "core/processor_string.h"
#include "kesthub/plugin.h"
#include "plugins/library_object.h"

namespace Processor {

// Owned by the one plug-in object that serves it (an ExportedObjectBase),
// which calls GetObject under its own lock and only while it has no target,
// so the calls never overlap; the module takes no lock of its own.
class PluginModule final : public virtual ObjectProvider {
 public:
  static ResultRef<PluginModule> Create(const String& path);
  // Calls "Shutdown" once when the library is loaded and exports it.
  ~PluginModule() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  // Loads and connects as needed; every call connects anew. Old form
  // (protocol below 17) and protocols 17 and 18: the reference the plug-in
  // gave, its table served by a stub registered in the object registry.
  // Protocol 19 and above: the first object id of the reply with a non-zero
  // low word (else the last id seen, or 0). Raises 0x1b0004 when the library
  // has no "Connect", 0x1b0006 when the plug-in rejects the connection, the
  // error of an error element, 0x120018 for a malformed reply.
  KestrumObjectRef GetObject(const char* name) override;
  // The interface registry of the last connection, once: later calls answer
  // null until a connection reports another.
  ResultRef<RefObject> GetImportedRegistry() override;

  // Loads the library once; while its object lives, later calls do nothing.
  void EnsureLoaded();

  const String& Path() const noexcept { return path_; }
  uint32_t Protocol() const noexcept { return protocol_; }
  // The registry id of the stub the last connection served; 0 before one.
  uint32_t ServedId() const noexcept { return servedId_; }

 private:
  explicit PluginModule(const String& path);

  KestrumObjectRef ConnectOldForm(const char* name);
  KestrumObjectRef ConnectBlockForm(const char* name);
  KestrumObjectRef ReadObjectIds(const KestrumTaggedBlock* reply);
  // Serves `table` through a stub that keeps the library loaded.
  void ServeTable(const HandlerTable& table);

  String path_;
  MemberRefPtr<LibraryObject> library_;
  MemberRefPtr<RefObject> interfaceRegistry_;
  KestrumPluginShutdownFn shutdown_ = nullptr;
  KestrumPluginConnectBlockFn connect_ = nullptr;
  uint32_t protocol_ = 0;
  uint32_t servedId_ = 0;
};

// The old form's table over the defaults: entries 0 to 9 from the plug-in
// (a null one keeps its default), 10 to 12 left at their defaults.
HandlerTable TableFromPlugin(const KestrumPluginTable& plugin) noexcept;

// The object id a protocol-19 connect reply answers: the first reference
// element whose low word is not 0 (else the last one seen, or {0, 0}); each
// reference after that goes to `later`. Raises 0x120018 for a malformed
// reply or a reference element too short for its 8 bytes, and the error of
// an error element.
template <typename Later>
KestrumObjectRef ReadConnectReplyIds(TaggedBlockReader reply, Later&& later) {
  KestrumObjectRef id{0, 0};
  bool taken = false;
  VisitBlockElements(reply, [&](const TaggedElementView& e) {
    if (e.tag != KESTRUM_TAG_OBJECT_REF) return;
    if (e.size < 16) ThrowMalformedBlock(BlockFault::kPayloadTooShort);
    const KestrumObjectRef value{e.PayloadU32(0), e.PayloadU32(4)};
    if (taken) {
      later(value);
      return;
    }
    id = value;
    taken = value.id != 0;
  });
  return id;
}

// Error codes of connecting.
constexpr uint32_t kErrorPluginUnableToConnect = 0x1b0004;
constexpr uint32_t kErrorPluginConnectionRejected = 0x1b0006;

}  // namespace Processor
