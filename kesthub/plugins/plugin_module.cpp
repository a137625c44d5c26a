/*
 * Connects an in-process plug-in library to the object bus. The first GetObject loads the library
 * and reads its protocol number, which picks how the plug-in is called: below 17 with plain
 * arguments, from 17 on with a tagged block. Through protocol 18 the plug-in's handlers are laid
 * over the default table and served by a registered stub; from 19 on only object ids are read from
 * its reply. EnsureLoaded sets the library, its entry points and the protocol that both connect
 * paths rely on.
 */
#include "plugins/plugin_module.h"

#include <cstring>
#include <memory>
#include <utility>

#include "boundary/block_readers.h"
#include "bus/connection_providers.h"
#include "boundary/error_block.h"
#include "bus/module_stub.h"
#include "boundary/object_ids.h"
#include "bus/object_registry.h"
#include "bus/object_storage.h"
#include "bus/object_table.h"
#include "boundary/tagged_block_writer.h"
#include "core/error.h"
#include "core/message_table.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_registry.h"
#include "kesthub/kesthub.h"
#include "plugins/module_descriptor.h"

namespace Processor {
namespace {

constexpr uint32_t kPluginModuleTagA = 0x3c9e51d2;
constexpr uint32_t kUnableToConnectTagB = 0x8a04b611;
constexpr uint32_t kRejectedTagB = 0x8a04b612;
constexpr uint32_t kMessageUnableToConnect = 684;
constexpr uint32_t kMessageConnectionRejected = 676;

[[noreturn]] void ThrowUnableToConnect(const String& path) {
  // Copied by length, so that c_str() below is null-terminated whatever follows the path's
  // characters.
  const std::u16string token(path.getBuffer(), static_cast<size_t>(path.length()));
  throw PluginError(MakeWideTokenError(kPluginModuleTagA, kUnableToConnectTagB,
                                       kErrorPluginUnableToConnect,
                                       MessageText(kMessageUnableToConnect), nullptr,
                                       token.c_str()));
}

[[noreturn]] void ThrowRejected(const char* name) {
  throw PluginError(MakeTokenError(kPluginModuleTagA, kRejectedTagB,
                                   kErrorPluginConnectionRejected,
                                   MessageText(kMessageConnectionRejected), name));
}

// What the plug-in handed over is ours to free on every path.
struct KestrumFreeDeleter {
  void operator()(void* block) const noexcept { KestrumFree(block); }
};
// A null pointer never reaches the deleter, so a block the plug-in did not set can be wrapped
// without a check.
template <typename T>
using KestrumBlock = std::unique_ptr<T, KestrumFreeDeleter>;

ResultRef<ObjectProvider> MakeInProcessModule(const String& path) {
  // The temporary from Create lives to the end of this statement, so the module is still held
  // while the second reference is made.
  return ResultRef<ObjectProvider>(PluginModule::Create(path).get());
}

template <typename F>
F EntryOf(LibraryObject& library, const char* name) {
  // Nothing checks F against the symbol's real signature; callers test the result for null before
  // calling it.
  return reinterpret_cast<F>(library.GetSymbol(name));
}

}  // namespace

HandlerTable TableFromPlugin(const KestrumPluginTable& plugin) noexcept {
  HandlerTable table = DefaultHandlerTable();
  // The ten plug-in entries must cover exactly the fields before detach, since they are matched by
  // position: index 3 is queryInterface. A field inserted earlier stops the build here.
  static_assert(offsetof(HandlerTable, detach) == sizeof plugin.entries);
  KestrumRequestHandler entries[10];
  std::memcpy(entries, &table, sizeof entries);
  // A null entry would be called as code: it keeps its default instead.
  for (size_t i = 0; i < 10; ++i) {
    if (plugin.entries[i] != nullptr) entries[i] = plugin.entries[i];
  }
  std::memcpy(&table, entries, sizeof entries);
  return table;
}

ResultRef<PluginModule> PluginModule::Create(const String& path) {
  return ResultRef<PluginModule>::Adopt(new PluginModule(path));
}

PluginModule::PluginModule(const String& path)
    : path_(path), library_(this), interfaceRegistry_(this) {}

PluginModule::~PluginModule() {
  // "Shutdown" is code inside the library, so it runs before library_ lets go. After a failed load
  // library_ is empty, and a leftover shutdown_ is not called.
  if (library_.Resolve() && shutdown_ != nullptr) shutdown_();
  interfaceRegistry_.Reset();
  library_.Reset();
}

InterfaceRef PluginModule::GetInterface(uint32_t id) { return AnswerOneOf<ObjectProvider>(this, id); }

MetaClass* PluginModule::GetMetaClass() const { return MetaClassOf<ObjectProvider>(); }

void PluginModule::EnsureLoaded() {
  if (library_.Resolve()) return;
  const std::u16string file(path_.getBuffer(), static_cast<size_t>(path_.length()));
  ResultRef<LibraryObject> library = LibraryObject::Create(file.c_str(), nullptr);
  library_.Assign(library.get());
  // From here on the library's own path is used, for the descriptor and in error texts.
  path_ = library->GetPath();
  connect_ = EntryOf<KestrumPluginConnectBlockFn>(*library, "Connect");
  shutdown_ = EntryOf<KestrumPluginShutdownFn>(*library, "Shutdown");
  // Set before the check below: a library without "Connect" stays loaded at 0, and the next
  // GetObject goes to ConnectOldForm.
  protocol_ = 0;
  if (connect_ == nullptr) ThrowUnableToConnect(path_);
  try {
    // Only the protocol is wanted. A library without a descriptor leaves it at 0, which selects
    // the old form.
    ReadModuleDescriptor(path_, &protocol_, nullptr, nullptr, nullptr);
  } catch (...) {
    // Kept loaded at protocol 0, a block-form plug-in would next be called
    // with the old form's arguments: stay unloaded instead.
    protocol_ = 0;
    library_.Reset();
    throw;
  }
}

KestrumObjectRef PluginModule::GetObject(const char* name) {
  if (name == nullptr) ThrowNullReference();
  EnsureLoaded();
  return protocol_ < 17 ? ConnectOldForm(name) : ConnectBlockForm(name);
}

KestrumObjectRef PluginModule::ConnectOldForm(const char* name) {
  // This local reference holds the library while its code runs.
  ResultRef<LibraryObject> library = library_.Resolve();
  if (!library) ThrowNullReference();
  const auto withType = EntryOf<KestrumPluginConnectWithTypeFn>(*library, "ConnectWithType");
  const auto plain = EntryOf<KestrumPluginConnectFn>(*library, "Connect");
  KestrumObjectRef ref{0, 0};
  KestrumPluginTable* handed = nullptr;
  uint8_t accepted = 0;
  // ConnectWithType wins when both are exported. With neither, accepted stays 0 and the connection
  // is rejected below.
  if (withType != nullptr) {
    accepted = withType(name, &ref, 0, &handed);
  } else if (plain != nullptr) {
    accepted = plain(name, &ref, &handed);
  }
  const KestrumBlock<KestrumPluginTable> table(handed);
  // A success without a table leaves nothing to serve.
  if (accepted == 0 || !table) ThrowRejected(name);
  // The handlers are copied out by value, so the plug-in's block can be freed on return.
  ServeTable(TableFromPlugin(*table));
  return ref;
}

KestrumObjectRef PluginModule::ConnectBlockForm(const char* name) {
  TaggedBlockWriter request(KESTRUM_PLUGIN_CONNECT_REQUEST);
  // An empty name is sent as no name element at all, leaving the server mode as the only element.
  if (*name != '\0') request.AddObjectName(name);
  request.AddU32(KESTRUM_TAG_SERVER_MODE, 0);
  KestrumTaggedBlock* handed = nullptr;
  connect_(reinterpret_cast<const KestrumTaggedBlock*>(request.Data()), &handed);
  const KestrumBlock<KestrumTaggedBlock> reply(handed);
  if (!reply) ThrowRejected(name);
  // Protocols 17 and 18 go on to the table below, where handlers the reply does not name keep
  // their defaults.
  if (protocol_ >= 19) return ReadObjectIds(reply.get());
  HandlerTable table = DefaultHandlerTable();
  KestrumObjectRef ref{0, 0};
  ReadPluginConnectBlock(reply.get(), table, ref);
  ServeTable(table);
  return ref;
}

KestrumObjectRef PluginModule::ReadObjectIds(const KestrumTaggedBlock* reply) {
  return ReadConnectReplyIds(TaggedBlockReader(reply), [&](KestrumObjectRef value) {
    // An id the table does not know leaves the module without a registry,
    // as a failed cast does; the connection itself stands.
    InterfaceRef resolved;
    try {
      resolved = ResolveObjectId(value);
    } catch (const Common::Error& e) {
      if (e.Code() != kErrorObjectNotFound && e.Code() != kErrorUnknownObjectId) throw;
    }
    const ResultRef<InterfaceRegistry> registry = InterfaceCast<InterfaceRegistry>(std::move(resolved));
    // Each later reference replaces the one before, so the last decides, even when it resolved to
    // nothing.
    interfaceRegistry_.Assign(registry.get());
  });
}

void PluginModule::ServeTable(const HandlerTable& table) {
  ResultRef<ForeignTableStub> stub = CreateObjectStub(table);
  // The table's entries point into the library, which must therefore outlive this module for as
  // long as the stub is registered.
  stub->KeepAlive(library_.Resolve().get());
  // Every connection registers another stub; only the newest id is remembered here.
  servedId_ = RegisterStorage(stub.get());
}

ResultRef<RefObject> PluginModule::GetImportedRegistry() {
  ResultRef<RefObject> registry = interfaceRegistry_.Resolve();
  // Cleared after the local reference is taken, so the registry is handed out once and survives
  // the reset.
  interfaceRegistry_.Reset();
  return registry;
}

bool StartupPluginModuleMaker() {
  SetInProcessModuleMaker(&MakeInProcessModule);
  return true;
}

}  // namespace Processor
