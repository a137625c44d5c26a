// kestmodule as the build runs it, on copies of a file in a folder of the
// test's own: set, show, set again, and the refusals with their exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/kestmodule/module_file.h"
#include "tools/program_test_support.h"
#include "tools/resgen/zip_writer.h"
#include "win32/test_folder.h"

namespace {

namespace fs = std::filesystem;

using ProgramTest::Result;

// Gives each test a fresh module file to write to, in a temporary folder of its own. Inside this
// unnamed namespace the plain name Kestmodule means this class, so the namespace of the same name
// is written ::Kestmodule.
class Kestmodule : public ::testing::Test {
 protected:
  void SetUp() override {
    // Any ELF file will do: the tool's own.
    module_ = dir_ + "/libmodule.so";
    fs::copy_file(KESTMODULE_PATH, module_);
  }

  Result Run(std::vector<std::string> args) {
    return ProgramTest::Run(KESTMODULE_PATH, std::move(args), dir_);
  }

  Win32Testing::TemporaryFolder place_{"kesthub-kestmodule"};
  // Initialised from place_, so it must stay declared after it.
  const std::string dir_ = place_.Dir();
  std::string module_;
};

TEST_F(Kestmodule, SetThenShowAndSetAgainReplaces) {
  const uintmax_t plain = fs::file_size(module_);
  EXPECT_EQ(Run({"show", module_}).code, 1) << "a plain library has no descriptor";
  ASSERT_EQ(Run({"set", module_, "--protocol", "19", "--version", "1.2.3"}).code, 0);
  Result shown = Run({"show", module_});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out, "protocol 19\nversion 1.2.3\n");
  const uintmax_t first = fs::file_size(module_);
  EXPECT_GT(first, plain);
  // Run twice, the file is what one run makes; a new protocol replaces.
  ASSERT_EQ(Run({"set", module_, "--protocol", "16"}).code, 0);
  // A set without --version writes 0.0.0; the 1.2.3 of the run before is not carried over.
  EXPECT_EQ(Run({"show", module_}).out, "protocol 16\nversion 0.0.0\n");
  ASSERT_EQ(Run({"set", module_, "--protocol", "19", "--version", "1.2.3"}).code, 0);
  EXPECT_EQ(fs::file_size(module_), first);
}

TEST_F(Kestmodule, RefusalsAndTheirExitCodes) {
  // FILE and MISSING stand for paths known only at run time and are filled in below. 4294967296 is
  // 2^32, one more than a protocol can hold. A missing file is exit 1 for show, which finds no
  // descriptor there, and exit 3 for set, which cannot append to it.
  struct Case {
    std::vector<std::string> args;
    int code;
  } const cases[] = {
      {{}, 2},
      {{"frob", "x"}, 2},
      {{"set"}, 2},
      {{"set", "FILE"}, 2},
      {{"set", "FILE", "--protocol"}, 2},
      {{"set", "FILE", "--protocol", "-1"}, 2},
      {{"set", "FILE", "--protocol", "4294967296"}, 2},
      {{"set", "FILE", "--protocol", "19", "--version", "1.2"}, 2},
      {{"set", "FILE", "--protocol", "19", "--version", "1.2.3.4"}, 2},
      {{"set", "FILE", "--protocol", "19", "--colour", "red"}, 2},
      {{"show"}, 2},
      {{"show", "FILE", "FILE"}, 2},
      {{"show", "MISSING"}, 1},
      {{"set", "MISSING", "--protocol", "19"}, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    std::string joined;
    for (std::string& a : args) {
      if (a == "FILE") a = module_;
      if (a == "MISSING") a = dir_ + "/missing/lib.so";
      joined += a + " ";
    }
    EXPECT_EQ(Run(args).code, c.code) << joined;
  }
  EXPECT_EQ(Run({"show", module_}).code, 1) << "no refusal wrote anything";
}

// Puts the documents straight into the archive, past DescriptorXml, to cover XML the tool itself
// does not write. A missing or empty number reads as 0, a document without a version or not well
// formed counts as no descriptor, and a word in place of a number is exit 3.
TEST_F(Kestmodule, ShowReadsAsTheLibraryReads) {
  struct Case {
    const char* xml;
    int code;
    const char* out;
  } const cases[] = {
      {"<m><version><protocol>19</protocol></version></m>", 0, "protocol 19\nversion 0.0.0\n"},
      {"<m><version><protocol>17</protocol><major></major><build>7</build></version></m>", 0,
       "protocol 17\nversion 0.0.7\n"},
      {"<m><other/></m>", 1, ""},
      {"not xml <", 1, ""},
      {"<m><version><protocol>nineteen</protocol></version></m>", 3, ""},
  };
  for (const Case& c : cases) {
    const std::string xml = c.xml;
    // Each append replaces the document of the case before, so the cases can share one file.
    Resgen::AppendArchive(module_, {{"ifx_module.xml", std::vector<uint8_t>(xml.begin(), xml.end())}});
    const Result r = Run({"show", module_});
    EXPECT_EQ(r.code, c.code) << c.xml << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.xml;
  }
}

// 4294967295 is 2^32 - 1, the largest part accepted; one more is refused. In `1.2.3.` the last
// part is the whole rest, `3.`, and fails on its dot.
TEST(KestmoduleNumbers, VersionsAndNumbers) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t major, minor, build;
  } const cases[] = {
      {"1.2.3", true, 1, 2, 3},
      {"0.0.4294967295", true, 0, 0, 4294967295u},
      {"1.2", false, 0, 0, 0},
      {"1..3", false, 0, 0, 0},
      {"1.2.3.", false, 0, 0, 0},
      {"a.b.c", false, 0, 0, 0},
      {"1.2.4294967296", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ::Kestmodule::Descriptor d;
    EXPECT_EQ(::Kestmodule::ParseVersion(c.text, d), c.ok) << c.text;
    // A refused text may have set the parts before the bad one, so the fields are compared only
    // after success.
    if (c.ok) {
      EXPECT_EQ(d.major, c.major) << c.text;
      EXPECT_EQ(d.minor, c.minor) << c.text;
      EXPECT_EQ(d.build, c.build) << c.text;
    }
  }
}

}  // namespace
