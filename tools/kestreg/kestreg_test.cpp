// Runs the built kestreg program against a store of its own, as people do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/program_test_support.h"
#include "win32/error.h"
#include "win32/registry.h"
#include "win32/test_folder.h"

namespace {

using ProgramTest::ReadAll;
using ProgramTest::Result;

// Each test gets a fixture of its own, so no keys carry over between tests. Within a test every
// Run is a separate program run, and what one command leaves for the next has to come from the
// store on disk.
class Kestreg : public ::testing::Test {
 protected:
  Result Run(std::vector<std::string> args) {
    return ProgramTest::Run(KESTREG_PATH, std::move(args), dir_);
  }

  // Binary mode keeps the bytes exactly as given, which the exact text comparison and the damaged
  // stores need. The stream is a temporary, so the file is flushed and closed before the path is
  // returned. An existing file of that name is replaced.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  Win32Testing::TemporaryRegistry place_{"kesthub-kestreg"};
  // Must stay declared after place_: members are initialised in order of declaration, and this one
  // calls place_.Dir().
  const std::string dir_ = place_.Dir();
};

// In the order an export writes: each key, its values as created, then its
// sub-keys by name without case, depth first.
const char kTree[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Tolvend]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Tolvend\\CommonComponents]\n"
    "@=\"default text\"\n"
    "\"resource.dll\"=\"/opt/tolvend/lib/libresource.so\"\n"
    "\"Quoted \\\"name\\\"\"=\"C:\\\\Program Files\\\\Tolvend\"\n"
    "\"Count\"=dword:0000002a\n"
    "\"Path\"=hex(2):25,00,48,00,4f,00,4d,00,45,00,25,00,2f,00,6c,00,69,00,62,00,00,00\n"
    "\"List\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00\n"
    "\"Big\"=hex(b):08,07,06,05,04,03,02,01\n"
    "\"Blob\"=hex:00,ff,10,20\n"
    "\"Empty\"=hex:\n"
    "\"Nothing\"=hex(0):\n"
    "\"Gr\xC3\xBC\xC3\x9F"
    "e\"=\"\xC3\x84rger \xC3\xBC"
    "ber \xC3\x96l\"\n"
    "\"Long\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,\\\n"
    "  16,17,18,19,1a,1b,1c,1d\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Tolvend\\Kestrum]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Tolvend\\Kestrum\\Plugins]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Tolvend\\Kestrum\\Plugins\\alpha]\n"
    "\"Id\"=dword:00000001\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Tolvend\\Kestrum\\Plugins\\Beta]\n"
    "\"Path\"=\"/opt/beta\"\n"
    "\n";

// Compares whole texts, so key order, value order, escapes, type tags and the wrapping of long hex
// data all have to survive the trip through the store.
TEST_F(Kestreg, ImportThenExportGivesTheSameText) {
  const Result imported = Run({"import", Write("tree.reg", kTree)});
  ASSERT_EQ(imported.code, 0) << imported.err;
  const std::string exported = dir_ + "/exported.reg";
  const Result written = Run({"export", "HKLM\\Software\\Tolvend", exported});
  ASSERT_EQ(written.code, 0) << written.err;
  EXPECT_EQ(ReadAll(exported), kTree);
  // With no file name the export goes to standard output. The long root name must give the same
  // text as HKLM did above.
  const Result printed = Run({"export", "HKEY_LOCAL_MACHINE\\Software\\Tolvend"});
  ASSERT_EQ(printed.code, 0) << printed.err;
  EXPECT_EQ(printed.out, kTree);

  // The types reached the store as written.
  HKEY key = nullptr;
  // Opened from the test process itself, and in lower case, so this also checks that key lookup
  // ignores case.
  ASSERT_EQ(
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\tolvend\\commoncomponents", 0, KEY_READ, &key),
      static_cast<LONG>(ERROR_SUCCESS));
  DWORD type = 0;
  DWORD size = 0;
  // The null data pointer asks for type and size alone.
  EXPECT_EQ(RegQueryValueExW(key, u"Path", nullptr, &type, nullptr, &size),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(type, REG_EXPAND_SZ);
  // "%HOME%/lib" is 10 characters; with the closing NUL that makes 11 UTF-16 units, or 22 bytes.
  EXPECT_EQ(size, 22u);
  RegCloseKey(key);
}

// Deletions in a file must reach the whole tree below a key, and must leave the neighbouring
// values alone.
TEST_F(Kestreg, ImportDeletesWhatTheFileSaysAndIsIdempotent) {
  ASSERT_EQ(Run({"import", Write("tree.reg", kTree)}).code, 0);
  const std::string changes =
      "Windows Registry Editor Version 5.00\n\n"
      "[-HKEY_LOCAL_MACHINE\\Software\\Tolvend\\Kestrum]\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Tolvend\\CommonComponents]\n"
      "\"Count\"=-\n\"NotThere\"=-\n";
  const std::string path = Write("changes.reg", changes);
  ASSERT_EQ(Run({"import", path}).code, 0);
  // The same file again: by now the key and both values are missing, yet the import still has to
  // return 0, unlike delete-value and delete-key, which return 1 for a missing target.
  ASSERT_EQ(Run({"import", path}).code, 0) << "deleting what is gone is not a fault";
  EXPECT_EQ(Run({"show", "HKLM\\Software\\Tolvend\\Kestrum"}).code, 1);
  EXPECT_EQ(Run({"get", "HKLM\\Software\\Tolvend\\CommonComponents", "Count"}).code, 1);
  // The file gives the bytes 08 to 01, lowest first, so the number is 0x0102030405060708, printed
  // in decimal.
  EXPECT_EQ(Run({"get", "HKLM\\Software\\Tolvend\\CommonComponents", "Big"}).out,
            "72623859790382856\n");
}

TEST_F(Kestreg, SetGetShowAndDelete) {
  const std::string key = "HKCU\\Software\\Tool";
  // `set` holds what follows the key on the command line: value name, type, then one or more data
  // arguments. The cases also cover the short type names, an empty name for the default value, the
  // largest 64-bit number, and binary data split over two arguments with commas or spaces between
  // bytes.
  struct Case {
    std::vector<std::string> set;
    const char* name;
    const char* printed;
  } cases[] = {
      {{"Name", "REG_SZ",
        "gr\xC3\xBC\xC3\x9F"
        "e"},
       "Name",
       "gr\xC3\xBC\xC3\x9F"
       "e\n"},
      {{"", "sz", "the default"}, "", "the default\n"},
      {{"Home", "REG_EXPAND_SZ", "%HOME%/x"}, "Home", "%HOME%/x\n"},
      {{"List", "REG_MULTI_SZ", "one", "two"}, "List", "one\ntwo\n"},
      {{"Count", "dword", "0x2a"}, "Count", "42\n"},
      {{"Big", "REG_QWORD", "18446744073709551615"}, "Big", "18446744073709551615\n"},
      {{"Blob", "REG_BINARY", "00,ff", "10 20"}, "Blob", "00 ff 10 20\n"},
  };
  // A failed set ends the test at once, since the get after it would only report the same trouble
  // again.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"set", key};
    args.insert(args.end(), c.set.begin(), c.set.end());
    const Result set = Run(args);
    ASSERT_EQ(set.code, 0) << c.name << ": " << set.err;
    const Result got = Run({"get", key, c.name});
    EXPECT_EQ(got.code, 0) << c.name << ": " << got.err;
    EXPECT_EQ(got.out, c.printed) << c.name;
  }
  // Leaving out the name reads the default value, the same one the empty name set above.
  EXPECT_EQ(Run({"get", key}).out, "the default\n");
  // Neither Sub nor Deeper exists yet, so set has to create both. They also give delete-key below
  // two levels to take down.
  ASSERT_EQ(Run({"set", key + "\\Sub\\Deeper", "x", "REG_DWORD", "1"}).code, 0);

  const Result shown = Run({"show", key});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("HKEY_CURRENT_USER\\Software\\Tool\n"), std::string::npos);
  EXPECT_NE(shown.out.find("  Count  REG_DWORD  0x0000002a (42)\n"), std::string::npos);
  EXPECT_NE(shown.out.find("  (default)  REG_SZ  the default\n"), std::string::npos);
  EXPECT_NE(shown.out.find("  List  REG_MULTI_SZ  \"one\" \"two\"\n"), std::string::npos);
  EXPECT_NE(shown.out.find("  [Sub]\n"), std::string::npos);

  // Deletes "Count" by a name in other case; the next two lines prove it is gone and that a second
  // delete reports 1.
  EXPECT_EQ(Run({"delete-value", key, "count"}).code, 0);
  EXPECT_EQ(Run({"get", key, "Count"}).code, 1);
  EXPECT_EQ(Run({"delete-value", key, "Count"}).code, 1);
  EXPECT_EQ(Run({"delete-key", key}).code, 0) << "the tree goes depth first";
  EXPECT_EQ(Run({"show", key + "\\Sub"}).code, 1);
  // Only the heading is left: Software itself outlives the deletion of Tool and has no values or
  // sub-keys to list.
  EXPECT_EQ(Run({"show", "HKCU\\Software"}).out, "HKEY_CURRENT_USER\\Software\n");
}

// The cases separate 2, for a command line that makes no sense, from 1, for a sound command whose
// key, value or file is not there. Code 3, for faulty contents, has tests of its own below.
TEST_F(Kestreg, ExitCodesSayWhatWentWrong) {
  // Gives the "missing value" case a key that exists, so that it fails on the value name and not
  // on the key. In the range case, 4294967296 is 2 to the power 32, one more than a DWORD holds.
  ASSERT_EQ(Run({"set", "HKLM\\Software\\Kept", "v", "REG_DWORD", "7"}).code, 0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {"no command", {}, 2, "no command"},
      {"unknown command", {"list", "HKLM"}, 2, "unknown command"},
      {"too few arguments", {"set", "HKLM\\X", "v"}, 2, "unknown command or wrong number"},
      {"unknown root", {"show", "HKEY_USERS\\X"}, 2, "unknown root key"},
      {"unknown type", {"set", "HKLM\\X", "v", "REG_FLOAT", "1"}, 2, "unknown type"},
      {"number out of range",
       {"set", "HKLM\\X", "v", "REG_DWORD", "4294967296"},
       2,
       "not a number"},
      {"odd hex", {"set", "HKLM\\X", "v", "REG_BINARY", "abc"}, 2, "two digits"},
      {"root delete", {"delete-key", "HKLM"}, 2, "refusing to delete the root key"},
      {"missing key", {"show", "HKLM\\Software\\Missing"}, 1, "key not found"},
      {"missing value", {"get", "HKLM\\Software\\Kept", "w"}, 1, "value not found"},
      {"missing tree", {"delete-key", "HKLM\\Software\\Missing"}, 1, "key not found"},
      {"missing file", {"import", "/nonexistent/x.reg"}, 1, "cannot open"},
  };
  for (const auto& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
  }
}

// An import is all or nothing. Both files begin with a good section for New, and New must still be
// missing after the fault further down is found.
TEST_F(Kestreg, FaultyImportChangesNothing) {
  const std::string text =
      "Windows Registry Editor Version 5.00\n\n"
      "[HKEY_LOCAL_MACHINE\\Software\\New]\n\"a\"=dword:1\n\"b\"=hex:zz\n";
  const Result r = Run({"import", Write("bad.reg", text)});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("line 5: hex data"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"show", "HKLM\\Software\\New"}).code, 1);
  // The parser accepts [-HKLM] as a section, since an empty sub-key path passes its checks. The
  // refusal therefore has to come after parsing, but before the first section is applied.
  const Result root = Run({"import", Write("root.reg",
                                           "Windows Registry Editor Version 5.00\n\n"
                                           "[HKLM\\Software\\New]\n\n[-HKLM]\n")});
  EXPECT_EQ(root.code, 3);
  EXPECT_NE(root.err.find("refusing to delete the root key"), std::string::npos) << root.err;
  EXPECT_EQ(Run({"show", "HKLM\\Software\\New"}).code, 1);
}

TEST_F(Kestreg, DamagedStoreIsReportedNotCrashedOn) {
  // Written before any command has run, so the program meets this file as its store from the
  // outset.
  Write("registry.db", std::string(2048, '\x5A'));
  const Result r = Run({"show", "HKLM"});
  EXPECT_EQ(r.code, 3);
  EXPECT_NE(r.err.find("The configuration registry database is corrupt. (1009)"), std::string::npos)
      << r.err;
}

TEST_F(Kestreg, DamagedPagesGiveAnAnswerNotACrash) {
  ASSERT_EQ(Run({"import", Write("tree.reg", kTree)}).code, 0);
  const std::string store = dir_ + "/registry.db";
  const std::string good = ReadAll(store);  // whole: the last writer folded its log back in
  // Also keeps the loop below sound: the step is a sixteenth of the size, here at least 256, so it
  // cannot be 0 and the damaged stretches of 48 bytes do not overlap.
  ASSERT_GT(good.size(), 4096u);
  // Leaves the first 100 bytes alone and damages one stretch per round. For a store of 16384 bytes
  // the step is 1024, giving 16 rounds from offset 100 to 15460.
  for (size_t offset = 100; offset < good.size(); offset += good.size() / 16) {
    std::string bad = good;
    for (size_t i = offset; i < offset + 48 && i < bad.size(); ++i)
      bad[i] = static_cast<char>(bad[i] ^ (0xA5 + i));
    // Every round starts again from the good copy, so neither earlier damage nor what the last set
    // wrote piles up. Within a round, set runs on the store as export left it.
    std::filesystem::remove(store);
    Write("registry.db", bad);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"export", "HKLM"}, {"set", "HKLM\\Software\\X", "v", "REG_DWORD", "1"}}) {
      const Result r = Run(args);
      // Damage may go unnoticed, so 0 passes as well as 1 and 3. A crash, or a 2 blaming the
      // command line, does not.
      EXPECT_TRUE(r.code == 0 || r.code == 1 || r.code == 3)
          << "offset " << offset << ", " << args[0] << ": " << r.code << " " << r.err;
    }
  }
}

}  // namespace
