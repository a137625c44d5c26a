// The sibling-library map over a registry store of the test's own, the two
// delay-load hooks, the lazy binder over a test sibling, and libkesthub.so
// loading without the siblings it binds lazily.
#include <elf.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "plugins/common_component_map.h"
#include "platform/delay_load.h"
#include "platform/load_failure.h"
#include "plugins/plugins_test_support.h"
#include "siblings/exported_symbols.h"

namespace Processor {
namespace {

using PluginsTest::DeleteTree;
using PluginsTest::SetText;
using PluginsTest::Wide;

// The pointer is never read; it exists so that the registration runs as an initializer, before
// main starts the tests. GoogleTest takes ownership of the environment and runs its set-up ahead
// of the first test.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PluginsTest::Environment);

const std::u16string kComponents = u"Software\\Tolvend\\CommonComponents";
const std::u16string kTestSibling = Wide(KESTHUB_TEST_SIBLING);

// Cleans up registry values only. Names that tests add to CommonComponentMap::Instance() stay for
// the rest of the process, so each test that uses that shared map picks names of its own, such as
// "broken.dll" and "absent_sibling.dll".
class SiblingMap : public ::testing::Test {
 protected:
  // The key's name is fetched once, through the resource library, which a
  // test below hides for a while: fetch it while the library is named.
  void SetUp() override { RegistryComponentMap().Lookup(u"no-such-sibling.dll"); }
  // The resource library's own value stays; the siblings' values go.
  void TearDown() override {
    for (const char16_t* name : {u"memhost.dll", u"taskrun.dll", u"locfmt.dll", u"callwire.dll"}) {
      RegistryAccess(HKEY_LOCAL_MACHINE).DeleteValue(kComponents, name);
    }
  }
};

TEST_F(SiblingMap, LooksNamesUpWithoutRegardToCase) {
  // Set before the map is filled and read, because the taskrun.dll value is REG_EXPAND_SZ:
  // "%KESTHUB_SIBLING_TEST_DIR%/libtaskrun.so" has to come out as "/opt/siblings/libtaskrun.so".
  setenv("KESTHUB_SIBLING_TEST_DIR", "/opt/siblings", 1);
  SetText(kComponents, u"MEMHOST.DLL", u"/opt/kesthub/libmemhost.so");
  SetText(kComponents, u"taskrun.dll", u"%KESTHUB_SIBLING_TEST_DIR%/libtaskrun.so", REG_EXPAND_SZ);
  SetText(kComponents, u"locfmt.dll", u"");
  // A map local to the test, filled from the values just written, so nothing added here reaches
  // the shared instance that the hooks and lazy libraries use.
  RegistryComponentMap map;
  LocateSiblingModules(map);
  struct Case {
    const char16_t* name;
    const char16_t* path;  // null: not registered
  };
  const Case cases[] = {
      {u"memhost.dll", u"/opt/kesthub/libmemhost.so"},
      {u"MemHost.Dll", u"/opt/kesthub/libmemhost.so"},
      {u"taskrun.dll", u"/opt/siblings/libtaskrun.so"},
      {u"locfmt.dll", nullptr},  // empty: not registered
      {u"reflink.dll", nullptr},
      {u"memhost", nullptr},
  };
  for (const Case& c : cases) {
    const std::u16string* found = map.Find(c.name);
    if (c.path == nullptr) {
      EXPECT_EQ(found, nullptr) << PluginsTest::Narrow(c.name);
    } else {
      // Fatal, unlike the other checks, because the next line dereferences the pointer.
      ASSERT_NE(found, nullptr) << PluginsTest::Narrow(c.name);
      EXPECT_EQ(*found, c.path);
    }
  }
  bool inserted = false;
  // Adding a name that differs only in case replaces the path and reports no insertion, so one
  // entry remains under either spelling. The path is fetched again with Find rather than through
  // an earlier pointer.
  map.Add(u"MEMHOST.dll", u"/elsewhere/libmemhost.so", &inserted);
  EXPECT_FALSE(inserted) << "the name was there";
  EXPECT_EQ(*map.Find(u"memhost.dll"), u"/elsewhere/libmemhost.so");
  map.Add(u"cmdscan.dll", u"/opt/libcmdscan.so", &inserted);
  EXPECT_TRUE(inserted);
  unsetenv("KESTHUB_SIBLING_TEST_DIR");
}

TEST_F(SiblingMap, WithoutTheKeyNothingIsRegistered) {
  // The key also holds the resource library's value: move it aside.
  const std::u16string resource = Wide(KESTHUB_RESOURCE_LIBRARY);
  // Takes every value of the key with it, the resource library's included. The checks up to the
  // restoring SetText are all non-fatal, so a failed one still reaches it; a fatal one would leave
  // later tests without that value.
  DeleteTree(kComponents);
  RegistryComponentMap map;
  LocateSiblingModules(map);
  for (const char16_t* name : {u"callwire.dll", u"memhost.dll", u"icu34.dll", u"cmdscan.dll"}) {
    EXPECT_EQ(map.Find(name), nullptr);
  }
  EXPECT_FALSE(map.Lookup(u"memhost.dll"));
  SetText(kComponents, u"resource.dll", resource);
}

// The failure hook's record, raised and caught.
ErrorRecordRef Raised(uint32_t notification, DelayLoadInfo info) {
  // The info is a copy, so callers can pass a table row and the hook still gets an address to work
  // on. When the hook returns normally the result is an empty record, whose Code() the table
  // expects to be 0.
  try {
    DelayLoadFailureHook(notification, &info);
  } catch (const Common::Error& e) {
    return e.Record();
  }
  return {};
}

TEST_F(SiblingMap, TheHooksAnswerAndRaiseByNotification) {
  CommonComponentMap& map = CommonComponentMap::Instance();
  // The hooks are given no map, only a notification and the info, so the names must go into the
  // shared instance for them to be found.
  map.Add(u"registered.dll", kTestSibling, nullptr);
  map.Add(u"broken.dll", u"/nonexistent/libbroken.so", nullptr);

  struct NotifyCase {
    const char* what;
    uint32_t notification;
    const char* library;
    bool loads;
  };
  const NotifyCase notifies[] = {
      {"before loading a registered library", kDelayNotePreLoadLibrary, "registered.dll", true},
      {"any other notification", 2, "registered.dll", false},
      {"an unregistered library", kDelayNotePreLoadLibrary, "unknown.dll", false},
      {"a registered file that cannot load", kDelayNotePreLoadLibrary, "broken.dll", false},
  };
  for (const NotifyCase& c : notifies) {
    DelayLoadInfo info{c.library, 1, {nullptr}, 0};
    HMODULE module = DelayLoadNotifyHook(c.notification, &info);
    EXPECT_EQ(module != nullptr, c.loads) << c.what;
    // A module the hook returns belongs to the caller here; freeing it balances the load made for
    // this row.
    if (module != nullptr) FreeLibrary(module);
  }

  struct FailureCase {
    const char* what;
    uint32_t notification;
    DelayLoadInfo info;
    uint32_t code;  // 0: nothing raised
    std::u16string path;
    const char* names;
  };
  // The second member tells how the function is identified: 1 goes with function.name, 0 with
  // function.ordinal. The last one is the error number that must reappear in the raised record's
  // subError.
  DelayLoadInfo byName{"broken.dll", 1, {nullptr}, 127};
  byName.function.name = "MissingFunction";
  DelayLoadInfo byOrdinal{"unknown.dll", 0, {nullptr}, 127};
  byOrdinal.function.ordinal = 12;
  const FailureCase failures[] = {
      {"a registered library that cannot load", kDelayFailLoadLibrary,
       {"broken.dll", 1, {nullptr}, 2}, kErrorSiblingNotLoaded, u"/nonexistent/libbroken.so", "path"},
      {"an unregistered library that cannot load", kDelayFailLoadLibrary,
       {"unknown.dll", 1, {nullptr}, 2}, kErrorSiblingNotLoaded, u"", "path"},
      {"a function missing by name", kDelayFailGetProc, byName, kErrorSiblingFunctionByName,
       u"/nonexistent/libbroken.so", "path,function"},
      {"a function missing by ordinal", kDelayFailGetProc, byOrdinal,
       kErrorSiblingFunctionByOrdinal, u"", "path,function"},
      {"any other notification", kDelayNotePreLoadLibrary, {"broken.dll", 1, {nullptr}, 0}, 0,
       u"", ""},
  };
  for (const FailureCase& c : failures) {
    const ErrorRecordRef record = Raised(c.notification, c.info);
    EXPECT_EQ(record.Code(), c.code) << c.what;
    // The row that raises nothing has been fully checked by its code of 0; everything below
    // dereferences the record.
    if (!record) continue;
    EXPECT_EQ(record->Text().length(), 0) << c.what << ": no message text";
    // The path field is present even for an unregistered library, where it is empty text and not
    // null.
    ASSERT_NE(record->WideField("path"), nullptr) << c.what;
    EXPECT_EQ(std::u16string(record->WideField("path")), c.path) << c.what;
    EXPECT_STREQ(record->FieldNames(), c.names) << c.what;
    ASSERT_NE(record->subError, nullptr) << c.what;
    EXPECT_EQ(record->subError->code, kErrorCodeWindows) << c.what;
    // For a Windows sub-error, totalSize carries the converted error code instead of a size: a row
    // with lastError 127 expects HresultFromWindowsError(127).
    EXPECT_EQ(record->subError->totalSize, HresultFromWindowsError(c.info.lastError)) << c.what;
    // The fields travel in the byte form.
    const std::vector<uint8_t> bytes = ErrorRecord::Serialize(record.get());
    const ErrorRecordRef back = ErrorRecord::Deserialize(bytes.data(), bytes.size());
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(back.Code(), c.code) << c.what;
    EXPECT_EQ(std::u16string(back->WideField("path")), c.path) << c.what;
  }
  // Both records list "path,function", but the field's type differs: text when the function was
  // asked for by name, a number when by ordinal. The loop compares only the field names, so the
  // values are checked here.
  EXPECT_STREQ(Raised(kDelayFailGetProc, byName)->NarrowField("function"), "MissingFunction");
  EXPECT_EQ(Raised(kDelayFailGetProc, byOrdinal)->NumberField("function"), 12u);
}

// These objects and the name arrays below are template arguments of LazyEntry, which need static
// storage; a string literal could not be passed directly. The two libraries share one file but
// have different map names, so each gets entries that bind separately.
LazyLibrary beside("plugins_test_sibling.dll", u"libplugins_test_sibling.so");
LazyLibrary fallback("fallback_sibling.dll", u"libplugins_test_sibling.so");
constexpr char kAnswer[] = "TestSiblingAnswer";
constexpr char kMissing[] = "NoSuchFunction";
using Answer = int (*)();

TEST_F(SiblingMap, ALazyLibraryLoadsAtTheFirstCallAndRaisesForWhatIsMissing) {
  CommonComponentMap& map = CommonComponentMap::Instance();

  // Unregistered: the file of its name beside this program's code.
  EXPECT_EQ((LazyEntry<beside, kAnswer, Answer>::Call()), 42);
  // Before the first call the entry's address is its own Bind; that call replaces it with the
  // function found, so this check must follow a call. The extra parentheses keep the template's
  // commas from splitting the macro's arguments.
  EXPECT_NE((LazyEntry<beside, kAnswer, Answer>::address), (&LazyEntry<beside, kAnswer, Answer>::Bind))
      << "bound once";
  EXPECT_EQ((LazyEntry<beside, kAnswer, Answer>::Call()), 42);

  // A registered file that cannot load: the file of its name, not a search.
  map.Add(u"fallback_sibling.dll", u"/nonexistent/libplugins_test_sibling.so", nullptr);
  EXPECT_EQ((LazyEntry<fallback, kAnswer, Answer>::Call()), 42);

  // A function the library lacks raises at its first call, and again later.
  for (int call = 0; call < 2; ++call) {
    try {
      LazyEntry<beside, kMissing, Answer>::Call();
      ADD_FAILURE() << "no exception";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.Code(), kErrorSiblingFunctionByName);
      EXPECT_STREQ(e.get()->NarrowField("function"), "NoSuchFunction");
    }
  }

  // Neither the registered path nor the library's folder has it.
  map.Add(u"absent_sibling.dll", u"/nonexistent/libabsent.so", nullptr);
  // Resolve is called directly, without a LazyEntry, so a local static is enough. The error must
  // name the registered path, not the file tried beside the program.
  static LazyLibrary absent("absent_sibling.dll", u"libabsent_sibling.so");
  try {
    absent.Resolve("TestSiblingAnswer");
    ADD_FAILURE() << "no exception";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorSiblingNotLoaded);
    EXPECT_EQ(std::u16string(e.get()->WideField("path")), u"/nonexistent/libabsent.so");
  }
}

// The DT_NEEDED entries of a 32-bit ELF file; empty when it cannot be read.
std::set<std::string> NeededLibraries(const std::string& path) {
  // Opening at the end makes tellg give the file's size. A file that cannot be opened gives an
  // empty buffer, which the header size check below turns into an empty set.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::vector<char> bytes(file ? static_cast<size_t>(file.tellg()) : 0);
  file.seekg(0);
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::set<std::string> needed;
  Elf32_Ehdr header;
  if (bytes.size() < sizeof header) return needed;
  std::memcpy(&header, bytes.data(), sizeof header);
  // Copies one section header out, or returns false if the index or the bytes run past the end.
  // With e_shoff 1000, index 3 starts at 1000 + 3 * 40 = 1120 and needs a file of at least 1160
  // bytes.
  auto section = [&](size_t index, Elf32_Shdr& out) {
    const size_t at = header.e_shoff + index * sizeof(Elf32_Shdr);
    if (index >= header.e_shnum || at + sizeof out > bytes.size()) return false;
    std::memcpy(&out, bytes.data() + at, sizeof out);
    return true;
  };
  for (size_t i = 0; i < header.e_shnum; ++i) {
    Elf32_Shdr dynamic;
    Elf32_Shdr strings;
    // A dynamic section's sh_link is the index of the string table that holds its names, so both
    // headers are needed before any entry can be read.
    if (!section(i, dynamic) || dynamic.sh_type != SHT_DYNAMIC || !section(dynamic.sh_link, strings)) continue;
    for (size_t at = dynamic.sh_offset; at + sizeof(Elf32_Dyn) <= dynamic.sh_offset + dynamic.sh_size &&
                                        at + sizeof(Elf32_Dyn) <= bytes.size();
         at += sizeof(Elf32_Dyn)) {
      Elf32_Dyn entry;
      std::memcpy(&entry, bytes.data() + at, sizeof entry);
      // For DT_NEEDED, d_val is an offset into that string table: a table at 0x400 and a d_val of
      // 0x1a put the name at 0x41a. Other tags, the closing null entries included, are passed
      // over.
      if (entry.d_tag != DT_NEEDED || strings.sh_offset + entry.d_un.d_val >= bytes.size()) continue;
      needed.insert(bytes.data() + strings.sh_offset + entry.d_un.d_val);
    }
  }
  return needed;
}

TEST(LazySiblings, TheLibraryLoadsWithoutThePoolAndExportsNoneOfItsNames) {
  const std::set<std::string> needed = NeededLibraries(KESTHUB_LIBRARY_FILE);
  // Guards the two checks below: an unreadable file gives an empty set, in which every library
  // would seem not to be needed.
  ASSERT_TRUE(needed.count("libmemhost.so")) << "the reader found the entries";
  EXPECT_FALSE(needed.count("libtaskrun.so"));
  EXPECT_FALSE(needed.count("libcallwire.so"));
  const std::set<std::string> exported = siblings_test::ExportedSymbols(KESTHUB_LIBRARY_FILE);
  // The library defines a stub under this name. Were it exported, the dynamic linker could bind
  // another module's call to the stub instead of the pool's own function.
  EXPECT_FALSE(exported.count("ThreadPoolCreateThread"));
  EXPECT_FALSE(exported.count("RPCClientConnect"));
}

}  // namespace
}  // namespace Processor
