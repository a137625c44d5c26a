/*
 * Tests the plug-in module against real shared libraries, each test working on its own copy so
 * that load state and call counters start fresh. A test builds a module on the copy's path,
 * connects through GetObject, then asks the plug-in itself what it was called with. For block-form
 * plug-ins the library has to be loaded first, because the reply it will give is planted through
 * one of its own exports. Stubs left in the object registry keep a library mapped, so tests that
 * know a stub's id remove it. The last test feeds damaged replies straight to the reply parser,
 * without a library.
 */
#include "plugins/plugin_module.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bus/connection_providers.h"
#include "boundary/error_block.h"
#include "bus/object_registry.h"
#include "boundary/object_ids.h"
#include "boundary/tagged_block_writer.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_registry.h"
#include "kesthub/kesthub.h"
#include "plugins/module_descriptor.h"
#include "plugins/plugins_test_support.h"
#include "siblings/reflink/reflink.h"
#include "tools/resgen/zip_writer.h"

namespace Processor {
namespace {

namespace fs = std::filesystem;

// Passed as plain integers to the plug-in's TestPluginCalls, so the order here has to match the
// plug-in's own numbering.
enum CallKind { kConnect, kConnectWithType, kShutdown, kQueryInterface };

// A copy of one of the test plug-ins in the test folder, with a descriptor
// of `protocol` appended when given. The counters are read through a
// handle taken for each read, so the test itself never keeps the file
// loaded.
class PluginFile {
 public:
  // `name` must differ between copies in use together: the loader treats the same file as one
  // library, and its counters would then be shared.
  PluginFile(const std::string& variant, std::optional<uint32_t> protocol,
             const std::string& name)
      : path_(PluginsTest::TemporaryFolder() + "/" + name + ".so") {
    fs::copy_file(std::string(KESTHUB_TEST_PLUGIN_DIR) + "/libplugins_test_" + variant + ".so",
                  path_, fs::copy_options::overwrite_existing);
    if (!protocol) {
      // The built plug-ins carry a descriptor: this copy goes without.
      std::ifstream in(path_, std::ios::binary);
      const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
      fs::resize_file(path_, Resgen::LengthWithoutArchive(bytes, 0, bytes.size()));
    } else {
      // The built plug-in already carries a descriptor, and this one goes after it and has to win.
      // The tag test relies on that: it marks block_connect, built as 19, as protocol 17.
      const std::string xml =
          "<module><version><protocol>" + std::to_string(*protocol) + "</protocol></version></module>";
      Resgen::AppendArchive(path_, {{"ifx_module.xml", std::vector<uint8_t>(xml.begin(), xml.end())}});
    }
  }
  ~PluginFile() {
    // The error_code overload keeps a failed removal from throwing out of a destructor. A test
    // declares its file before its module, so the module is gone by the time this runs.
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const std::string& Path() const { return path_; }
  String WidePath() const { return String(PluginsTest::Wide(path_).c_str()); }
  bool Loaded() const {
    // RTLD_NOLOAD gives a handle only when the file is already mapped, but it still adds a
    // reference, which dlclose has to give back.
    void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
  }
  // Calls `F` named `symbol` in the loaded file.
  template <typename R, typename... A>
  R Call(const char* symbol, A... args) const {
    // Fails the test when the module has not loaded the file yet, hence the EnsureLoaded calls
    // ahead of the first Call.
    void* handle = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr) << symbol;
    if (handle == nullptr) return R();
    auto* f = reinterpret_cast<R (*)(A...)>(dlsym(handle, symbol));
    EXPECT_NE(f, nullptr) << symbol;
    // A returned pointer may point into the library and stays good only while the module or a stub
    // keeps it mapped.
    R result = f != nullptr ? f(args...) : R();
    dlclose(handle);
    return result;
  }
  int Calls(CallKind kind) const { return Call<int>("TestPluginCalls", static_cast<int>(kind)); }

 private:
  std::string path_;
};

uint32_t ErrorCode(const std::function<void()>& f) {
  try {
    // Only Common::Error is turned into a code; any other exception passes through and fails the
    // test. A result of 0 means nothing was thrown.
    f();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

// The table the registry serves for the stub a connection registered.
const HandlerTable* ServedTable(const PluginModule& module) {
  // The local references end on return, so the table is to be used only while the stub is still
  // registered.
  const InterfaceRef entry = ObjectRegistry::Instance()->Find(module.ServedId());
  const ResultRef<ExportableObject> exported = QueryInterface<ExportableObject>(entry);
  return exported ? exported->GetHandlerTable() : nullptr;
}

// Calls entry `call` of `table` with an empty request and answers the code
// of the error it reports (0 for none).
uint32_t ReplyError(const HandlerTable* table, KestrumRequestHandler HandlerTable::*call,
                    uint32_t requestCode) {
  // A bare header and no elements: three words of 4 bytes, hence the size 12 in the second.
  uint32_t request[3] = {requestCode, 12, 0};
  KestrumTaggedBlock* reply = nullptr;
  (table->*call)(reinterpret_cast<const KestrumTaggedBlock*>(request), &reply);
  // The code is taken before the reply is freed, because the error is read out of that block.
  const uint32_t code = ErrorCode([&] { ThrowIfErrorReply(reply); });
  KestrumFree(reply);
  return code;
}

// kesthub_add_plugin appends the descriptor as the build's last step.
TEST(PluginModule, BuiltPluginsCarryTheirDescriptor) {
  struct Case {
    const char* variant;
    uint32_t protocol;
  } const cases[] = {{"old_connect", 16}, {"block_connect", 19}};
  for (const Case& c : cases) {
    const std::string file = std::string(KESTHUB_TEST_PLUGIN_DIR) + "/libplugins_test_" + c.variant + ".so";
    // Starting from zero shows that the non-zero values checked below really came from the
    // descriptor.
    uint32_t numbers[4] = {0, 0, 0, 0};
    EXPECT_TRUE(ReadModuleDescriptor(String(PluginsTest::Wide(file).c_str()), &numbers[0],
                                     &numbers[1], &numbers[2], &numbers[3]))
        << c.variant;
    EXPECT_EQ(numbers[0], c.protocol) << c.variant;
    EXPECT_EQ(numbers[1], 1u) << c.variant;
    EXPECT_EQ(numbers[2], 0u) << c.variant;
    EXPECT_EQ(numbers[3], c.protocol) << c.variant;
  }
}

TEST(PluginModule, OldFormCallsTheEntryItHasAndServesItsTable) {
  struct Case {
    const char* label;
    const char* variant;
    std::optional<uint32_t> protocol;
    // How often each entry should have been called. For old_both the plain Connect stays at 0,
    // since ConnectWithType is preferred when it exists.
    int connects, withTypes;
  } const cases[] = {
      {"protocol 16, Connect only: three arguments", "old_connect", 16, 1, 0},
      {"protocol 16 with ConnectWithType: four, type 0", "old_both", 16, 0, 1},
      {"no descriptor counts as protocol 0", "old_connect", std::nullopt, 1, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The running index gives each case its own file, as two of them use the same variant and
    // expect a count of 1.
    PluginFile file(c.variant, c.protocol, "old" + std::to_string(index++));
    ResultRef<PluginModule> module = PluginModule::Create(file.WidePath());
    const KestrumObjectRef ref = module->GetObject("Greeter");
    EXPECT_EQ(ref.id, 0x1234u);
    EXPECT_EQ(ref.high, 0x5678u);
    EXPECT_EQ(module->Protocol(), c.protocol.value_or(0));
    EXPECT_EQ(file.Calls(kConnect), c.connects);
    EXPECT_EQ(file.Calls(kConnectWithType), c.withTypes);
    if (c.withTypes != 0) {
      // The module passes 0 as the third argument of ConnectWithType; this reads back what
      // arrived.
      EXPECT_EQ(file.Call<uint32_t>("TestPluginType"), 0u);
    }
    EXPECT_STREQ(file.Call<const char*>("TestPluginName"), "Greeter");

    // The plug-in's entry answers; the ones it left null keep the default.
    const HandlerTable* table = ServedTable(*module);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(ReplyError(table, &HandlerTable::queryInterface, KESTRUM_REQUEST_QUERY_INTERFACE),
              0u);
    EXPECT_EQ(file.Calls(kQueryInterface), 1);
    // The plug-in left invoke null, so the default handler answers, and it reports an unregistered
    // handle. The same call through a null entry would crash.
    EXPECT_EQ(ReplyError(table, &HandlerTable::invoke, KESTRUM_REQUEST_INVOKE),
              kErrorStorageHandleNotRegistered);
    // Otherwise the registered stub would keep the library mapped after the test.
    ObjectRegistry::Instance()->Remove(module->ServedId());
  }
}

TEST(PluginModule, OldFormTableKeepsTheDefaultsPastTheTenEntries) {
  KestrumPluginTable plugin{};
  // Any non-null function of the right shape would do as a marker: it is compared, never called.
  // The other nine entries stay null.
  plugin.entries[3] = reinterpret_cast<KestrumRequestHandler>(&DefaultDetachHandler);
  const HandlerTable table = TableFromPlugin(plugin);
  const HandlerTable defaults = DefaultHandlerTable();
  EXPECT_EQ(reinterpret_cast<void*>(table.queryInterface), reinterpret_cast<void*>(&DefaultDetachHandler));
  EXPECT_EQ(table.connect, defaults.connect);
  // The last three fields checked lie beyond the plug-in's ten entries, so the copy must not reach
  // them.
  EXPECT_EQ(table.detach, defaults.detach);
  EXPECT_EQ(table.addReference, defaults.addReference);
  EXPECT_EQ(table.releaseReference, defaults.releaseReference);
}

// Without "Connect" the load fails, and the library stays loaded at
// protocol 0: the next call takes the old form.
TEST(PluginModule, MissingConnectFailsOnceThenTheOldFormDecides) {
  struct Case {
    const char* variant;
    // The code of the second call. It skips loading, as the library is already held, and looks for
    // the old entries: ConnectWithType is found in the first variant and nothing in the other.
    uint32_t second;
  } const cases[] = {{"old_connect_with_type", 0}, {"old_neither", kErrorPluginConnectionRejected}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    PluginFile file(c.variant, 16, std::string("missing_") + c.variant);
    ResultRef<PluginModule> module = PluginModule::Create(file.WidePath());
    EXPECT_EQ(ErrorCode([&] { module->GetObject("x"); }), kErrorPluginUnableToConnect);
    EXPECT_EQ(ErrorCode([&] { module->GetObject("x"); }), c.second);
    // Only the variant whose second call succeeded has registered a stub.
    if (module->ServedId() != 0) ObjectRegistry::Instance()->Remove(module->ServedId());
  }
}

// Each test case's reply, as the plug-in will hand it over.
struct Reply {
  std::vector<uint8_t> bytes;
};

Reply Build(const std::function<void(TaggedBlockWriter&)>& elements) {
  // The writer keeps the sizes consistent, so replies with wrong sizes come from Raw instead.
  TaggedBlockWriter writer(44002);
  elements(writer);
  return {std::vector<uint8_t>(writer.Data(), writer.Data() + writer.Size())};
}

Reply Raw(std::vector<uint32_t> words) {
  Reply r;
  // Words are copied in host byte order, 4 bytes each, with nothing checked.
  r.bytes.resize(words.size() * 4);
  std::memcpy(r.bytes.data(), words.data(), r.bytes.size());
  return r;
}

TEST(PluginModule, BlockFormRequestNamesTheObjectAndTheMode) {
  PluginFile file("block_connect", 19, "request");
  // An empty but present reply: it yields the id {0, 0} without an error, where a missing one
  // would be rejected.
  const Reply reply = Raw({44002, 12, 0});
  ResultRef<PluginModule> module = PluginModule::Create(file.WidePath());
  // The reply is set through an export of the plug-in, so the library has to be mapped before the
  // first GetObject.
  module->EnsureLoaded();
  file.Call<int>("TestPluginSetReply", static_cast<const void*>(reply.bytes.data()),
                 static_cast<uint32_t>(reply.bytes.size()));
  const struct {
    const char* name;
    // The leading words of the request. The named one totals 40 bytes: 12 of header, 16 for the
    // name element and 12 for the mode. The unnamed one is 12 + 12 = 24.
    std::vector<uint32_t> words;
    const char* text;
  } cases[] = {
      {"", {43001, 24, 0, 12, 0x7040001, 0}, nullptr},
      {"Greeter", {43001, 40, 0, 16, 0x7020007}, "Greeter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    module->GetObject(c.name);
    const uint8_t* sent = file.Call<const uint8_t*>("TestPluginRequest");
    // Sized by the expected words, so the named case stops just before its text.
    std::vector<uint32_t> head(c.words.size());
    std::memcpy(head.data(), sent, head.size() * 4);
    EXPECT_EQ(head, c.words);
    if (c.text != nullptr) {
      // The name element starts at byte 12 and its text 8 bytes later, at 20. The 8 bytes compared
      // include the terminating null, which puts the mode element at 28.
      EXPECT_EQ(std::memcmp(sent + 20, "Greeter\0", 8), 0);
      uint32_t mode[3];
      std::memcpy(mode, sent + 28, sizeof mode);
      EXPECT_EQ(mode[0], 12u);
      EXPECT_EQ(mode[1], 0x7040001u);
      EXPECT_EQ(mode[2], 0u);
    }
  }
}

TEST(PluginModule, ObjectIdRepliesGiveTheIdAndTheRegistry) {
  ASSERT_TRUE(StartupDefaultObjectTable());
  const ResultRef<LayeredInterfaceRegistry> layered =
      ResultRef<LayeredInterfaceRegistry>::Adopt(new LayeredInterfaceRegistry(nullptr));
  // Registering the registry gives it an id the module can resolve when that id arrives as a later
  // reference.
  const KestrumObjectRef registryId =
      RegisterObjectId(MakeInterfaceRef<InterfaceRegistry>(layered.get()));
  ASSERT_NE(registryId.id, 0u);
  const ErrorRecordRef failure = MakeErrorRef(1, 2, 0x4455, u"plug-in refused");

  struct Case {
    const char* label;
    Reply reply;
    // The code GetObject should raise, 0 for none. The id counts only in that case.
    uint32_t error;
    KestrumObjectRef id;
    // Whether GetImportedRegistry should have something to hand out after the call.
    bool registry;
  } const cases[] = {
      {"two references: id, then registry",
       Build([&](TaggedBlockWriter& w) {
         w.AddObjectRef(0x71, 0x72);
         w.AddObjectRef(registryId);
       }),
       0, {0x71, 0x72}, true},
      {"error element first",
       Build([&](TaggedBlockWriter& w) {
         AddErrorElement(w, failure.get());
         w.AddObjectRef(0x71, 0x72);
       }),
       0x4455, {}, false},
      {"a later reference unknown: the registry becomes empty",
       Build([&](TaggedBlockWriter& w) {
         w.AddObjectRef(0x71, 0x72);
         w.AddObjectRef(registryId);
         w.AddObjectRef(0x7fff0123, 0x9);
       }),
       0, {0x71, 0x72}, false},
      {"first id's low word 0: the second id, no registry",
       Build([&](TaggedBlockWriter& w) {
         w.AddObjectRef(0, 0x9);
         w.AddObjectRef(0x42, 0x43);
       }),
       0, {0x42, 0x43}, false},
      {"no reference element", Build([](TaggedBlockWriter&) {}), 0, {0, 0}, false},
      {"element of size 0", Raw({44002, 28, 0, 0, 0x1080006, 1, 2}), kErrorCorruptedPacket, {},
       false},
      {"element past the end", Raw({44002, 28, 0, 400, 0x1080006, 1, 2}), kErrorCorruptedPacket,
       {}, false},
      {"reference element cut short", Raw({44002, 24, 0, 12, 0x1080006, 1}),
       kErrorCorruptedPacket, {}, false},
      {"no reply", Reply{}, kErrorPluginConnectionRejected, {}, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PluginFile file("block_connect", 19, "ids" + std::to_string(index++));
    ResultRef<PluginModule> module = PluginModule::Create(file.WidePath());
    module->EnsureLoaded();
    file.Call<int>("TestPluginSetReply", static_cast<const void*>(c.reply.bytes.data()),
                   static_cast<uint32_t>(c.reply.bytes.size()));
    // Values no case expects, so that an answer of {0, 0} is seen to have been written.
    KestrumObjectRef got{0xee, 0xee};
    EXPECT_EQ(ErrorCode([&] { got = module->GetObject("Greeter"); }), c.error);
    if (c.error == 0) {
      EXPECT_EQ(got.id, c.id.id);
      EXPECT_EQ(got.high, c.id.high);
    }
    // Holds for failing replies too: the plug-in was reached, and the error arose from what it
    // gave back.
    EXPECT_EQ(file.Calls(kConnect), 1);
    EXPECT_EQ(static_cast<bool>(module->GetImportedRegistry()), c.registry);
    // The call above took the registry, so a second one finds nothing, whichever case this is.
    EXPECT_FALSE(module->GetImportedRegistry());
    // At protocol 19 no table is served, so no stub is registered and there is nothing to remove.
    EXPECT_EQ(module->ServedId(), 0u);
  }
}

TEST(PluginModule, HandlerRepliesFillTheTableByTag) {
  // Protocol 17 takes the block form but stays below 19, so the reply's handlers are read and a
  // stub serves them.
  PluginFile file("block_connect", 17, "tags");
  ResultRef<PluginModule> module = PluginModule::Create(file.WidePath());
  module->EnsureLoaded();
  // The address of the plug-in's own handler, valid while the library stays mapped. The reply
  // hands it back as if the plug-in had listed it.
  const uint32_t entry = file.Call<uint32_t>("TestPluginQueryInterface");
  const Reply reply = Build([&](TaggedBlockWriter& w) {
    w.AddObjectRef(0x99, 0x98);
    w.AddFunctionPointer(0x50d000b, entry);  // entry 3
  });
  file.Call<int>("TestPluginSetReply", static_cast<const void*>(reply.bytes.data()),
                 static_cast<uint32_t>(reply.bytes.size()));
  const KestrumObjectRef ref = module->GetObject("Greeter");
  EXPECT_EQ(ref.id, 0x99u);
  EXPECT_EQ(ref.high, 0x98u);
  const HandlerTable* table = ServedTable(*module);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(ReplyError(table, &HandlerTable::queryInterface, KESTRUM_REQUEST_QUERY_INTERFACE), 0u);
  EXPECT_EQ(file.Calls(kQueryInterface), 1);
  // The reply named no handler for invoke, so the default one is still in place.
  EXPECT_EQ(ReplyError(table, &HandlerTable::invoke, KESTRUM_REQUEST_INVOKE),
            kErrorStorageHandleNotRegistered);
  // The failing connection below throws before it serves a table, so this is the only stub to
  // remove.
  ObjectRegistry::Instance()->Remove(module->ServedId());

  const ErrorRecordRef failure = MakeErrorRef(1, 2, 0x4456, u"refused");
  const Reply error = Build([&](TaggedBlockWriter& w) { AddErrorElement(w, failure.get()); });
  file.Call<int>("TestPluginSetReply", static_cast<const void*>(error.bytes.data()),
                 static_cast<uint32_t>(error.bytes.size()));
  EXPECT_EQ(ErrorCode([&] { module->GetObject("Greeter"); }), 0x4456u);
}

// The stub over the plug-in's own table holds the library: with the module
// gone the file stays mapped while the stub is registered, and "Shutdown"
// ran exactly once.
TEST(PluginModule, ShutdownRunsOnceAndTheStubKeepsTheLibrary) {
  PluginFile file("old_connect", 16, "shutdown");
  ResultRef<PluginModule> module = PluginModule::Create(file.WidePath());
  // Two connections make two stubs, each holding the library by itself.
  module->GetObject("Greeter");
  const uint32_t first = module->ServedId();
  module->GetObject("Greeter");
  const uint32_t second = module->ServedId();
  ObjectRegistry::Instance()->Remove(second);
  // Dropping a stub must not shut the plug-in down; that belongs to the module's destructor.
  EXPECT_EQ(file.Calls(kShutdown), 0);
  module.Reset();
  GCCleanup();  // the deferred unloader runs here
  // An assertion, because reading the counter below needs the file still mapped.
  ASSERT_TRUE(file.Loaded());
  EXPECT_EQ(file.Calls(kShutdown), 1);
  const HandlerTable* table = nullptr;
  {
    // The inner block ends these references before the stub is removed; kept longer, they would
    // hold the stub, and with it the library.
    const InterfaceRef entry = ObjectRegistry::Instance()->Find(first);
    const ResultRef<ExportableObject> exported = QueryInterface<ExportableObject>(entry);
    ASSERT_TRUE(exported);
    table = exported->GetHandlerTable();
  }
  // Runs plug-in code with the module already gone, which works only because the stub still holds
  // the library.
  EXPECT_EQ(ReplyError(table, &HandlerTable::queryInterface, KESTRUM_REQUEST_QUERY_INTERFACE), 0u);
  ObjectRegistry::Instance()->Remove(first);
  GCCleanup();
  GCCleanup();
  EXPECT_FALSE(file.Loaded()) << "the last stub gone, the library goes";
}

// A module that never loaded calls nothing.
TEST(PluginModule, UnloadedModuleCallsNoShutdown) {
  ResultRef<PluginModule> module = PluginModule::Create(String(u"/nonexistent/plugin.so"));
  // The load itself fails here, so no entry point was ever looked up and the destructor has
  // nothing to call.
  EXPECT_EQ(ErrorCode([&] { module->GetObject("x"); }), 1u);
  // The null check comes before loading; otherwise this would report the load error 1 again.
  EXPECT_EQ(ErrorCode([&] { module->GetObject(nullptr); }), kErrorNullReference);
}

}  // namespace
}  // namespace Processor

namespace Processor {
namespace {

// The bus's connection handler makes in-process modules through the maker
// the start-up row installs.
TEST(PluginModule, ConnectionHandlerMakesInProcessModules) {
  // Installs the maker, which has to happen before the handler is asked for a module.
  ASSERT_TRUE(StartupPluginModuleMaker());
  PluginFile file("old_connect", 16, "handler");
  ResultRef<ObjectProvider> provider = CreateConnectionHandlerObject(file.WidePath(), false, false);
  ASSERT_TRUE(provider);
  // The provider is seen only through its interface, so the plug-in's known id and its call count
  // show that a real plug-in module answered.
  EXPECT_EQ(provider->GetObject("Greeter").id, 0x1234u);
  EXPECT_EQ(file.Calls(kConnect), 1);
}

}  // namespace
}  // namespace Processor

namespace Processor {
namespace {

// Every prefix and every single-bit change of a reply: an id or 0x120018
// (or the carried error), never a read outside the bytes given.
TEST(ConnectReply, TruncatedAndFlippedRepliesAreHandled) {
  const ErrorRecordRef failure = MakeErrorRef(1, 2, 0x4457, u"refused");
  const Reply replies[] = {
      Build([](TaggedBlockWriter& w) {
        w.AddObjectRef(0, 0x9);
        w.AddObjectRef(0x71, 0x72);
        w.AddObjectRef(0x73, 0x74);
      }),
      Build([&](TaggedBlockWriter& w) {
        // The parser skips the name element by its tag and goes on to the error element, which
        // raises 0x4457.
        w.AddObjectName("Greeter");
        AddErrorElement(w, failure.get());
      }),
  };
  for (const Reply& reply : replies) {
    auto read = [](const std::vector<uint8_t>& bytes) {
      try {
        int later = 0;
        // The reader gets the true byte count, which may disagree with the size the damaged header
        // claims.
        ReadConnectReplyIds(TaggedBlockReader(bytes.data(), bytes.size()),
                            [&](KestrumObjectRef) { ++later; });
      } catch (const Common::Error&) {
      }
    };
    for (size_t length = 0; length < reply.bytes.size(); ++length) {
      // Each prefix gets a vector of exactly its length, so a read past the end leaves the
      // allocation, where a memory checker can see it.
      read(std::vector<uint8_t>(reply.bytes.begin(), reply.bytes.begin() + length));
    }
    for (size_t bit = 0; bit < reply.bytes.size() * 8; ++bit) {
      std::vector<uint8_t> flipped = reply.bytes;
      // Bit 13, for example, is in byte 13 / 8 = 1 with mask 1 << 5 = 0x20.
      flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      read(flipped);
    }
  }
  // The intact first reply: the first id with a non-zero low word, then one
  // later reference.
  int later = 0;
  // Traced: {0, 0x9} is noted but not taken, {0x71, 0x72} replaces it and is taken, and {0x73,
  // 0x74} goes to the callback.
  const KestrumObjectRef id = ReadConnectReplyIds(
      TaggedBlockReader(replies[0].bytes.data(), replies[0].bytes.size()),
      [&](KestrumObjectRef value) {
        ++later;
        EXPECT_EQ(value.id, 0x73u);
      });
  EXPECT_EQ(id.id, 0x71u);
  EXPECT_EQ(later, 1);
}

}  // namespace
}  // namespace Processor
