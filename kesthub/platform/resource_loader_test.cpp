// The resource loader over the built libresource.so and the archive that
// resgen appended to the built libkesthub.so, from a program that links the
// library statically (and so names the library file for the archive).
#include "platform/resource_loader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/library_startup.h"
#include "core/message_table.h"
#include "core/module_path.h"
#include "platform/resource_file_hook.h"
#include "platform/resource_file_stream.h"
#include "win32/error.h"
#include "win32/registry.h"
#include "win32/test_folder.h"

namespace Processor {
namespace {

// Each byte becomes one UTF-16 unit, so the text has to be ASCII.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Objects of one file are initialised in order, so both paths are ready before `environment` is
// registered further down.
const std::u16string kLibraryFile = Wide(KESTHUB_LIBRARY_FILE);
const std::u16string kResourceLibrary = Wide(KESTHUB_RESOURCE_LIBRARY);

std::u16string ProgramFolder() {
  const std::u16string path = ModulePath();
  // The slash is kept. With no slash, rfind gives npos, adding 1 wraps to 0, and the folder is
  // empty.
  return path.substr(0, path.rfind(u'/') + 1);
}

// Writes (or, with null, deletes) the value "resource.dll".
void SetResourceDllValue(const char16_t* value, DWORD bytes = 0) {
  HKEY key = nullptr;
  // A failed ASSERT leaves this function but not the test that called it, which goes on with the
  // old value.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCommonComponentsKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            static_cast<LONG>(ERROR_SUCCESS));
  if (value == nullptr) {
    // The result is not checked, so deleting a value that is already absent is no failure.
    RegDeleteValueW(key, kResourceDllValue);
  } else {
    // The default size is the text and its NUL, 2 bytes a unit: 3 characters give (3 + 1) * 2 = 8.
    // A caller passes its own count to store text beyond an inner NUL, where length() would stop.
    if (bytes == 0) bytes = static_cast<DWORD>((std::char_traits<char16_t>::length(value) + 1) * 2);
    ASSERT_EQ(RegSetValueExW(key, kResourceDllValue, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(value), bytes),
              static_cast<LONG>(ERROR_SUCCESS));
  }
  RegCloseKey(key);
}

// A registry store of the program's own in a temporary folder, for the
// whole program: the process-wide loader is built once, from what the store
// says at that moment.
class RegistryEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The store has to exist before the value is written into it. The archive file is named as
    // well, because ModulePath is this test program here, and it has no archive of its own.
    place_ = std::make_unique<Win32Testing::TemporaryRegistry>("kesthub-resources");
    SetResourceDllValue(kResourceLibrary.c_str());
    SetResourceArchiveFile(kLibraryFile);
  }
  void TearDown() override { place_.reset(); }

 private:
  std::unique_ptr<Win32Testing::TemporaryRegistry> place_;
};

// Registers during static initialisation, before the tests run. Googletest takes ownership of the
// environment and deletes it, so the pointer is never freed here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new RegistryEnvironment);

// TearDown also runs after a case that stopped at a failed ASSERT, so no case leaves its value
// behind for later tests.
class ResourceDllValue : public ::testing::Test {
 protected:
  // The value the other cases rely on: the built resource library.
  void TearDown() override { SetResourceDllValue(kResourceLibrary.c_str()); }
};

// Only the path is worked out and nothing is loaded, so the files named in the table need not
// exist.
TEST_F(ResourceDllValue, LocatesTheResourceLibrary) {
  const std::u16string beside = ProgramFolder() + u"libresource.so";
  struct Case {
    const char* name;
    const char16_t* value;  // null: absent
    DWORD bytes;            // 0: the text and its NUL
    std::u16string expected;
  };
  // The 40 bytes of the row with two paths are 9 units, a NUL, 9 units and the closing NUL: 20
  // units of 2 bytes. Both paths are therefore stored, and only the first may come back.
  const Case cases[] = {
      {"absent: beside the library", nullptr, 0, beside},
      {"empty: beside the library", u"", 0, beside},
      {"a full path", u"/opt/tolvend/libresource.so", 0, u"/opt/tolvend/libresource.so"},
      {"up to the first NUL", u"/opt/a.so\0/opt/b.so", 40, u"/opt/a.so"},
      {"a bare name: from the library's folder, not the search path", u"libother.so", 0,
       ProgramFolder() + u"libother.so"},
      {"a relative path: from the library's folder, not the current one", u"sub/libr.so", 0,
       ProgramFolder() + u"sub/libr.so"},
  };
  for (const Case& c : cases) {
    SetResourceDllValue(c.value, c.bytes);
    // EXPECT with the row's name lets the remaining rows run after one has failed.
    EXPECT_EQ(LocateResourceDll(), c.expected) << c.name;
  }
}

TEST_F(ResourceDllValue, AResourceLibraryThatCannotLoadRaisesMessage171) {
  // The text is set by hand, since this case does not run the start-up steps that fill the message
  // table. The entry is set to null again at the end.
  SetMessageText(kMessageCannotLoadLibrary, u"Cannot load dynamic library.");
  SetResourceDllValue(u"/nonexistent/kesthub/libresource.so");
  try {
    LoadResourceDll();
    // Reached only when nothing was thrown; without it the case would pass with no check made.
    ADD_FAILURE() << "no exception";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.Code(), kErrorCannotLoadLibrary);
    EXPECT_EQ(e.get()->Text(), Processor::String(u"Cannot load dynamic library."));
    ASSERT_NE(e.get()->WideField("token"), nullptr);
    EXPECT_EQ(std::u16string(e.get()->WideField("token")), u"/nonexistent/kesthub/libresource.so");
  }
  // A stream cannot open either, and says why.
  std::unique_ptr<ResourceFileStream> stream =
      ResourceFileStream::OpenAppended(kLibraryFile, "kesthub.msg", 0);
  // Loaded catches the same exception, so here the failure is read from the stream and not caught.
  EXPECT_EQ(stream->GetError().Code(), kErrorResourceOpen);
  EXPECT_EQ(stream->GetError()->LineTag(), kResourceDllMissingLineTag);
  // The load error hangs below the stream's own error, where MissingLibraryRecord put it. ASSERT
  // is used because the next check dereferences it.
  ASSERT_NE(stream->GetError()->subError, nullptr);
  EXPECT_EQ(stream->GetError()->subError->code, kErrorCannotLoadLibrary);
  SetMessageText(kMessageCannotLoadLibrary, nullptr);
}

// Loads by the known path and not through the registry setting, so the tests that use it do not
// depend on that value. The object under test takes over the module and releases it.
std::unique_ptr<LoadedModule> ResourceLibrary() {
  return LoadedModule::Load(kResourceLibrary.c_str());
}

TEST(ResourceLoader, AnswersTheStringsOfTheLibrarysTable) {
  // The last argument, 0, opens the table without a data-file session.
  std::unique_ptr<ResourceLoader> loader =
      ResourceLoader::Build(ResourceLibrary(), kLibraryFile, kResourceTableMember, 0);
  ASSERT_TRUE(loader->Usable());
  struct Case {
    const char* name;
    const char16_t* value;
  };
  const Case cases[] = {
      {"plugins_key", u"Software\\Tolvend\\Kestrum\\Plugins"},
      {"path_value", u"Path"},
      {"family_plugin_value", u"Family"},
      {"reg_common_components", u"Software\\Tolvend\\CommonComponents"},
  };
  for (const Case& c : cases) {
    const char16_t* value = loader->String(c.name);
    ASSERT_NE(value, nullptr) << c.name;
    EXPECT_EQ(std::u16string(value), c.value) << c.name;
  }
  // The unknown name is answered by the library, while the null name is stopped in String before
  // any call.
  EXPECT_EQ(loader->String("no_such_string"), nullptr);
  EXPECT_EQ(loader->String(nullptr), nullptr);
}

// ModulePath is the test program itself. Build still returns an object, so the failure shows only
// through Usable and String.
TEST(ResourceLoader, AFileWithoutAnArchiveGivesALoaderThatAnswersNothing) {
  std::unique_ptr<ResourceLoader> loader =
      ResourceLoader::Build(ResourceLibrary(), ModulePath(), kResourceTableMember, 0);
  EXPECT_FALSE(loader->Usable());
  EXPECT_EQ(loader->String("plugins_key"), nullptr);
}

TEST(ResourceLoader, TheProcessLoaderServesGetResourceString) {
  // Goes through Instance, which builds the loader on first use from the setting and archive file
  // that SetUp put in place.
  const char16_t* value = GetResourceString("plugins_key");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::u16string(value), u"Software\\Tolvend\\Kestrum\\Plugins");
  EXPECT_EQ(GetResourceString("no_such_string"), nullptr);
  // Two nulls would compare equal too, but the string found above shows that there is a loader.
  EXPECT_EQ(ResourceLoader::Instance(), ResourceLoader::Instance());
}

uint32_t U32(const uint8_t* p) {
  // Lowest byte first: 01 02 00 00 gives 1 + 2 * 256 = 513. The top byte is cast before its shift,
  // because 128 or more shifted by 24 would not fit an int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

TEST(ResourceFileStream, ReadsRewindsAndSizesAMember) {
  std::unique_ptr<ResourceFileStream> stream =
      ResourceFileStream::OpenAppendedWith(ResourceLibrary(), kLibraryFile, "kesthub.msg", 0);
  ASSERT_FALSE(StreamHasError(*stream));
  uint8_t header[8];
  ReadExact(*stream, header, sizeof header);
  ASSERT_FALSE(StreamHasError(*stream));
  EXPECT_EQ(U32(header), kMessageTableSize);
  // The member is an 8-byte header, 4 bytes for each table entry, and as many bytes as the
  // header's second number says. With 10 entries and 100 there, that is 8 + 40 + 100 = 148. The 8
  // bytes already read do not lower the size.
  EXPECT_EQ(stream->Size(), 8u + 4u * kMessageTableSize + U32(header + 4));

  ASSERT_TRUE(stream->Rewind());
  uint8_t again[8];
  uint32_t count = 4;  // asks for fewer than the buffer holds
  stream->Read(again, sizeof again, count);
  EXPECT_EQ(count, 4u);
  // Only 4 bytes are compared, as the rest of `again` was never filled. A match shows that reading
  // began at the start again and did not go on from byte 8.
  EXPECT_EQ(std::memcmp(again, header, 4), 0);

  // Starts at 1 so that the 0 below proves Write cleared it.
  uint32_t written = 1;
  stream->Write(header, 1, written);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(stream->GetError().Code(), kErrorStreamUnsupported);
  EXPECT_EQ(stream->GetError()->LineTag(), kResourceWriteLineTag);
  // From now on it refuses everything.
  count = 8;
  stream->Read(again, sizeof again, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(stream->Rewind());
  EXPECT_EQ(stream->Size(), 0u);
  // The tag is still that of the write: the refused calls return early and do not put errors of
  // their own over the first one.
  EXPECT_EQ(stream->GetError()->LineTag(), kResourceWriteLineTag);
}

TEST(ResourceFileStream, AMissingMemberRefusesEveryRead) {
  std::unique_ptr<ResourceFileStream> stream =
      ResourceFileStream::OpenAppendedWith(ResourceLibrary(), kLibraryFile, "no-such.member", 0);
  EXPECT_EQ(stream->GetError().Code(), kErrorResourceOpen);
  // The code is the same as for a missing library; this tag tells that the library was there and
  // the member was not opened.
  EXPECT_EQ(stream->GetError()->LineTag(), kResourceNotOpenedLineTag);
  uint8_t buffer[4];
  uint32_t count = sizeof buffer;
  stream->Read(buffer, sizeof buffer, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(stream->GetError().Code(), kErrorResourceOpen);
  // The hook's function looks in the same archive, which SetUp named, but answers null where the
  // stream above carries an error.
  EXPECT_EQ(OpenResourceFile("no-such.member"), nullptr);
}

TEST(ResourceDataFile, OpensMembersOfAnArchiveFileByPath) {
  std::unique_ptr<ResourceDataFile> file = OpenResourceDataFile(kLibraryFile);
  std::unique_ptr<ResourceFileStream> table = file->Open();  // the resource table
  ASSERT_NE(table, nullptr);
  uint8_t magic[4];
  ReadExact(*table, magic, sizeof magic);
  EXPECT_EQ(std::memcmp(magic, "BXML", 4), 0);
  // `table` is still open here. Each stream has its own library reference and file handle, and the
  // two share only the session.
  EXPECT_NE(file->Open(u"kesthub.msg"), nullptr);
  EXPECT_EQ(file->Open(u"no-such.member"), nullptr);
  // Making the object does not touch the path, so a file that is not there shows only when Open is
  // called. The temporary object lives until the end of the statement, long enough for that call.
  EXPECT_EQ(OpenResourceDataFile(u"/nonexistent/archive.zip")->Open(), nullptr);
}

// The start-up steps as the shared library runs them at load, here run by
// hand: the hook is the resource loader's and the message table is filled.
std::vector<std::string> startupEvents;

TEST(ResourceStartup, TheStepsFillTheMessageTableThroughTheHook) {
  // The lambda captures nothing, so the events go to a vector at namespace scope.
  SetStartupObserver([](const char* event) { startupEvents.push_back(event); });
  // Null means success. The list below is complete only if no earlier test in this program has run
  // the steps, because a further call runs nothing.
  ASSERT_EQ(RunStartupSteps(), nullptr);
  SetStartupObserver(nullptr);
  // Rows without a function are passed over; the rest run in table order.
  EXPECT_EQ(startupEvents, (std::vector<std::string>{
                               "start: plain collector detach",
                               "start: optional system functions",
                               "start: system API table",
                               "start: sibling libraries and delay-load hooks",
                               "start: begin-thread function",
                               "start: message table",
                               "start: collector",
                               "start: object protocol",
                               "start: default object table",
                               "start: reflection ids",
                               "start: clean-up list",
                               "start: error text formatter and text convertor",
                               "start: instance construction",
                               "start: proxy factory, value readers and authentication providers",
                               "start: enumerator constructor",
                               "start: prepared sequences",
                               "start: enumerator streams",
                               "start: enumerator pump",
                               "start: plug-in module maker",
                               "start: plug-in manager",
                               "start: remote host binder",
                           }));
  // Compared by address: the hook must be this very function, not just one that opens the same
  // members.
  EXPECT_EQ(GetOpenResourceFileHook(), &OpenResourceFile);
  EXPECT_EQ(std::u16string(MessageText(424)), u"Enumerator is invalid.");
  EXPECT_EQ(std::u16string(MessageText(171)), u"Cannot load dynamic library.");
  // rfind from position 0 can match only at the very start, so a result of 0 means the text begins
  // with this prefix.
  EXPECT_EQ(std::string(MessageNarrowText(983)).rfind("ANSI,DEFAULT,SYMBOL,", 0), 0u)
      << "an 8-bit entry";
  EXPECT_NE(AttachedCollector(), 0u);
  EXPECT_EQ(RunStartupSteps(), nullptr) << "a second call runs nothing";
}

}  // namespace
}  // namespace Processor
