// The plug-in repository over a registry store of the test's own: how each
// value of a plug-in's key becomes a field, lookups by name, what Reload
// adds, and Reload while other threads walk the records.
#include "plugins/plugin_repository.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/trace.h"
#include "plugins/plugins_test_support.h"

namespace Processor {
namespace {

using PluginsTest::DeleteTree;
using PluginsTest::kPluginsKey;
using PluginsTest::PluginKey;
using PluginsTest::SetDword;
using PluginsTest::SetText;

// Runs during static initialization, so the environment is known before the tests start;
// googletest takes ownership of the pointer.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PluginsTest::Environment);

// Gives the text a type that compares directly with u"" literals in the expectations. The length
// is passed along, so the copy does not depend on a terminator.
std::u16string WideText(const String& text) {
  return std::u16string(text.getBuffer(), static_cast<size_t>(text.length()));
}

// Tests write their keys first and ask for the repository afterwards, because its constructor does
// the first reading. A test that keeps its reference sees later key changes only through Reload.
class Repository : public ::testing::Test {
 protected:
  // Every test starts from an empty catalogue; the repository of the last
  // test went with its last reference.
  void SetUp() override { DeleteTree(kPluginsKey); }
  void TearDown() override { DeleteTree(kPluginsKey); }

  // Holds the repository only for the call. The record comes back as a counted reference of its
  // own, so the caller may use it after that.
  static ResultRef<Kestrum::PluginInformation> Find(const char* name) {
    return PluginRepository::Instance()->FindPlugin(name);
  }
};

TEST_F(Repository, ReadsEachValueIntoItsField) {
  // Must be set before Instance below, since the %...% in Path is expanded while the registry is
  // read.
  setenv("KESTHUB_PLUGIN_TEST_DIR", "/opt/kesthub-plugins", 1);
  SetDword(PluginKey(u"Flags"), u"Id", 17);
  SetText(PluginKey(u"Flags"), u"RunInSeparateProcess", u"yes");
  SetText(PluginKey(u"Flags"), u"AttachToExistingProcess", u"1");
  SetText(PluginKey(u"Flags"), u"Path", u"%KESTHUB_PLUGIN_TEST_DIR%/libflags.so", REG_EXPAND_SZ);
  // Leading, doubled and trailing separators must yield no empty family: only one, two and three
  // come out.
  SetText(PluginKey(u"Flags"), u"Family", u" ,one;;two three,");
  SetText(PluginKey(u"V1"), u"Version", u"3");
  SetText(PluginKey(u"V2"), u"Version", u"3.x");
  SetText(PluginKey(u"V3"), u"Version", u"2.5.1");
  SetText(PluginKey(u"V4"), u"Version", u"V2");
  SetDword(PluginKey(u"V5"), u"Version", 7);
  SetText(PluginKey(u"V6"), u"Id", u"42");
  SetDword(PluginKey(u"V6"), u"RunInSeparateProcess", 2);
  // The store keeps one value per name whatever its case, so the other
  // case stands in a key of its own.
  SetText(PluginKey(u"V6"), u"path", u"/not/the/path");
  SetDword(PluginKey(u"V7"), u"Path", 5);

  // Creating the repository reads the registry, so all the keys above have to exist by now.
  const ResultRef<PluginRepository> repository = PluginRepository::Instance();
  const ResultRef<Kestrum::PluginInformation> flags = repository->FindPlugin("Flags");
  ASSERT_TRUE(flags);
  EXPECT_EQ(flags->GetId(), 17u);
  EXPECT_FALSE(flags->RunInSeparateProcess()) << "'yes' is no number; the reading goes on";
  EXPECT_TRUE(flags->AttachToExistingProcess());
  EXPECT_EQ(WideText(flags->GetPath()), u"/opt/kesthub-plugins/libflags.so");
  EXPECT_EQ(WideText(flags->GetValue(u"Path").ToString()), u"/opt/kesthub-plugins/libflags.so");
  EXPECT_EQ(flags->GetFamilies(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(WideText(flags->GetValue(u"Family").ToString()), u" ,one;;two three,");
  EXPECT_EQ(flags->GetValue(u"path").Tag(), TEmpty) << "value names compare exactly";

  struct Case {
    const char* plugin;
    int32_t major;
    int32_t minor;
  };
  // The scan stops where the digits do: '3.x' gives 3 and 0, '2.5.1' gives 2 and 5 with the rest
  // ignored, and 'V2' starts with no digit and gives 0 and 0. V5 holds a DWORD, which is not read
  // as a version.
  const Case versions[] = {{"V1", 3, 0}, {"V2", 3, 0}, {"V3", 2, 5}, {"V4", 0, 0}, {"V5", 0, 0}};
  for (const Case& c : versions) {
    const ResultRef<Kestrum::PluginInformation> record = repository->FindPlugin(c.plugin);
    ASSERT_TRUE(record) << c.plugin;
    EXPECT_EQ(record->GetMajorVersion(), c.major) << c.plugin;
    EXPECT_EQ(record->GetMinorVersion(), c.minor) << c.plugin;
  }
  const Variant dwordVersion = repository->FindPlugin("V5")->GetValue(u"Version");
  EXPECT_EQ(dwordVersion.Tag(), TULong) << "the value stays while the version is left at 0";
  EXPECT_EQ(dwordVersion.ToULong(), 7u);

  const ResultRef<Kestrum::PluginInformation> v6 = repository->FindPlugin("V6");
  EXPECT_EQ(v6->GetId(), 42u) << "an Id as decimal text";
  EXPECT_TRUE(v6->RunInSeparateProcess());
  EXPECT_EQ(WideText(v6->GetPath()), u"") << "'path' is not the Path";
  EXPECT_EQ(WideText(v6->GetValue(u"path").ToString()), u"/not/the/path");
  EXPECT_EQ(v6->GetValue(u"Path").Tag(), TEmpty);
  const ResultRef<Kestrum::PluginInformation> v7 = repository->FindPlugin("V7");
  EXPECT_EQ(WideText(v7->GetPath()), u"") << "a number is no path";
  EXPECT_EQ(v7->GetValue(u"Path").ToULong(), 5u);
  unsetenv("KESTHUB_PLUGIN_TEST_DIR");
}

TEST_F(Repository, FindsByNameWithLettersFoldedAndNothingElse) {
  SetDword(PluginKey(u"MyPlugin"), u"Id", 1);
  // Subkeys narrow by their low bytes: U+0142 is 'B', so this record is
  // named "aB", which sorts before "ab" although the store lists it later.
  SetDword(PluginKey(u"ab"), u"Id", 2);
  // Folds to "AB" like the record before it. 'B' (0x42) sorts before 'b' (0x62), so Insert moves
  // the folded slot from "ab" to this one.
  SetDword(PluginKey(u"a\u0142"), u"Id", 3);
  struct Case {
    const char* name;
    // Works as a marker because every key in this test has an Id other than 0.
    uint32_t id;  // 0: not found
  };
  // A missing or extra last letter must not match. Even the exact name "ab" answers 3, since the
  // folded index keeps one record per folding and lookups go through it alone.
  const Case cases[] = {
      {"MyPlugin", 1}, {"MYPLUGIN", 1}, {"myplugin", 1}, {"MyPlugi", 0}, {"MyPlugins", 0},
      {"AB", 3},       {"ab", 3},       {"aB", 3},       {"", 0},
  };
  for (const Case& c : cases) {
    const ResultRef<Kestrum::PluginInformation> record = Find(c.name);
    EXPECT_EQ(record ? record->GetId() : 0u, c.id) << c.name;
  }
}

TEST_F(Repository, OfTwoNamesThatNarrowAlikeKeepsTheFirstListed) {
  // Both narrow to "AA"; the store lists U+0141 (folded U+0142) first.
  SetDword(PluginKey(u"A\u0241"), u"Id", 2);
  // Written second but expected to win: Insert keeps the record it meets first in the store's
  // listing, so the order of writing does not matter.
  SetDword(PluginKey(u"A\u0141"), u"Id", 1);
  const ResultRef<PluginRepository> repository = PluginRepository::Instance();
  EXPECT_EQ(repository->Count(), 1u);
  EXPECT_EQ(repository->FindPlugin("AA")->GetId(), 1u);
}

TEST_F(Repository, ReloadAddsNewPluginsAndChangesNothingElse) {
  SetText(PluginKey(u"Old"), u"Path", u"/old/path");
  const ResultRef<PluginRepository> repository = PluginRepository::Instance();
  EXPECT_FALSE(repository->FindPlugin("New"));
  SetText(PluginKey(u"New"), u"Path", u"/new/path");
  // Reload builds a full new record for this key, but Insert finds the name taken and drops it, so
  // both the field and the raw value stay as first read.
  SetText(PluginKey(u"Old"), u"Path", u"/changed/path");
  repository->Reload();
  ASSERT_TRUE(repository->FindPlugin("New"));
  EXPECT_EQ(WideText(repository->FindPlugin("Old")->GetPath()), u"/old/path");
  EXPECT_EQ(WideText(repository->FindPlugin("Old")->GetValue(u"Path").ToString()), u"/old/path");
  // Reload only inserts, so a key that has gone takes nothing out of the map.
  DeleteTree(PluginKey(u"Old"));
  repository->Reload();
  EXPECT_TRUE(repository->FindPlugin("Old")) << "records of deleted keys stay";
}

// What the trace said while a repository read the registry.
struct TraceLines {
  std::vector<std::u16string> lines;
  uint32_t id = 0;
  // The listener keeps `this` as its context, so the object has to stay in place until the
  // destructor removes the listener.
  TraceLines() {
    TraceListener listener{};
    listener.context = this;
    listener.text = [](void* context, int32_t, uint32_t, uint32_t, const String& text) {
      static_cast<TraceLines*>(context)->lines.push_back(WideText(text));
    };
    id = AddTraceListener(listener);
  }
  ~TraceLines() { RemoveTraceListener(id); }
  // Counts the lines that hold the key in quotes, as the skip message writes it; the quotes keep a
  // short key such as B from matching a letter elsewhere. Each comparison adds 0 or 1.
  size_t Naming(const std::u16string& key) const {
    size_t n = 0;
    for (const auto& line : lines) n += line.find(u"\"" + key + u"\"") != std::u16string::npos;
    return n;
  }
};

TEST_F(Repository, AnIdThatIsNoNumberSkipsThatRecordOnly) {
  SetDword(PluginKey(u"A"), u"Id", 1);
  SetText(PluginKey(u"B"), u"Id", u"seven");
  SetDword(PluginKey(u"C"), u"Id", 3);
  // Has to be listening before Instance, whose first reading already traces the skipped key.
  TraceLines trace;
  const ResultRef<PluginRepository> repository = PluginRepository::Instance();
  // A and C remain: ReadPlugin answers null for B, and the loop goes on to the next subkey.
  EXPECT_EQ(repository->Count(), 2u);
  EXPECT_FALSE(repository->FindPlugin("B"));
  ASSERT_TRUE(repository->FindPlugin("C"));
  EXPECT_EQ(repository->FindPlugin("C")->GetId(), 3u);
  EXPECT_EQ(trace.Naming(u"B"), 1u) << "one trace line names the key";

  SetDword(PluginKey(u"D"), u"Id", 4);
  EXPECT_NO_THROW(repository->Reload());
  EXPECT_EQ(repository->Count(), 3u) << "the keys after the bad one are read";
  EXPECT_TRUE(repository->FindPlugin("D"));
  // B was never stored, so the second reading tries it again and traces it again.
  EXPECT_EQ(trace.Naming(u"B"), 2u);

  // The name is still free in the map, so the corrected key is inserted; a plug-in already
  // recorded would have kept its old values.
  SetDword(PluginKey(u"B"), u"Id", 2);
  repository->Reload();
  EXPECT_TRUE(repository->FindPlugin("B")) << "a mended key is read again";
}

// SetUp has removed the key, so the reading finds no records and raises nothing, and the cursor's
// first step already meets the end of the map.
TEST_F(Repository, NoKeyGivesAnEmptyCatalogue) {
  const ResultRef<PluginRepository> repository = PluginRepository::Instance();
  EXPECT_EQ(repository->Count(), 0u);
  PluginRepository::Cursor cursor(repository);
  EXPECT_FALSE(cursor.Next());
}

TEST_F(Repository, AnswersItsOwnInterfaceAndGlobal) {
  const ResultRef<PluginRepository> repository = PluginRepository::Instance();
  EXPECT_FALSE(repository->GetInterface(Kestrum::PluginRepository::kInterfaceId).Empty());
  EXPECT_FALSE(repository->GetInterface(Global::kInterfaceId).Empty());
  EXPECT_FALSE(repository->GetInterface(0x93462c26).Empty()) << "its members, by id";
  EXPECT_FALSE(repository->OwnRegistry());
}

TEST_F(Repository, ACursorMeetsRecordsAddedAfterItsPosition) {
  for (const char16_t* name : {u"b", u"d"}) SetDword(PluginKey(name), u"Id", 1);
  const ResultRef<PluginRepository> repository = PluginRepository::Instance();
  PluginRepository::Cursor cursor(repository);
  EXPECT_EQ(cursor.Next()->GetName(), "b");
  SetDword(PluginKey(u"a"), u"Id", 1);  // before the position: not met
  SetDword(PluginKey(u"c"), u"Id", 1);
  // The cursor remembers the name "b", not a map position, so its next step looks for the first
  // name above "b" and finds the new "c".
  repository->Reload();
  EXPECT_EQ(cursor.Next()->GetName(), "c");
  EXPECT_EQ(cursor.Next()->GetName(), "d");
  // Reaching the end leaves the last name at "d", which is why the same cursor can go on to "e"
  // after another Reload.
  EXPECT_FALSE(cursor.Next());
  SetDword(PluginKey(u"e"), u"Id", 1);
  repository->Reload();
  EXPECT_EQ(cursor.Next()->GetName(), "e");
}

// Four threads walk the records and look them up while the main thread
// adds keys and reloads. Run under DRD by the test "plugins_repository_drd".
TEST_F(Repository, ReloadRacesWalkingThreads) {
  constexpr int kRounds = 12;
  constexpr int kPasses = 40;
  // Made before the threads start and captured by reference, so it must outlive them; the join
  // below sees to that.
  const ResultRef<PluginRepository> repository = PluginRepository::Instance();
  std::vector<std::thread> walkers;
  // Atomic because all four walkers add to it; the main thread checks the total once they are
  // done.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    walkers.emplace_back([&] {
      for (int pass = 0; pass < kPasses; ++pass) {
        // A cursor serves one thread at a time, so each pass makes its own.
        PluginRepository::Cursor cursor(repository);
        std::string previous;
        while (const ResultRef<PluginInformation> record = cursor.Next()) {
          // Names must rise strictly, which catches a record met twice as well as one out of
          // order. An empty `previous` marks the first step of a pass.
          if (!previous.empty() && !(previous < record->Name())) failures.fetch_add(1);
          previous = record->Name();
          const ResultRef<Kestrum::PluginInformation> found = repository->FindPlugin(record->Name());
          // Records are never removed and no two names here share a folding, so a name just met
          // must be found and lead to the same Id.
          if (!found || found->GetId() != record->GetId()) failures.fetch_add(1);
        }
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    // Gives p100 to p111 with Ids 1 to 12. The numbers have equal width, so each new name sorts
    // after the earlier ones and a walk under way can still meet it.
    SetDword(PluginKey(u"p" + PluginsTest::Wide(std::to_string(100 + round))), u"Id",
             static_cast<DWORD>(round + 1));
    repository->Reload();
  }
  for (std::thread& walker : walkers) walker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(repository->Count(), static_cast<size_t>(kRounds));
}

}  // namespace
}  // namespace Processor

namespace Processor {
namespace {

// Every cut and every one-bit change of the texts the reader parses gives
// a record, never a crash: versions as far as the scan reads, families as
// non-empty names without separators.
TEST(PluginRecordValues, TruncatedAndFlippedTextsStillRead) {
  // Plain literals stand in for the resource strings, so the records are parsed without a
  // registry.
  const PluginValueNames names{u"Id", u"Path", u"Version", u"RunInSeparateProcess",
                               u"AttachToExistingProcess", u"Family"};
  struct Case {
    const char16_t* name;
    std::string text;
  };
  const Case cases[] = {
      {u"Version", "2.5.1"}, {u"Version", "-7.+3"}, {u"Family", " ,one;;two three,"},
      {u"RunInSeparateProcess", "12"}, {u"Path", "/opt/plugins/libmy.so"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> variants;
    // Includes both ends: a cut of 0 gives the empty text and a cut of the full size gives the
    // text unchanged.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) variants.push_back(c.text.substr(0, cut));
    for (size_t bit = 0; bit < c.text.size() * 8; ++bit) {
      std::string flipped = c.text;
      // Bit 10 of "2.5.1" is bit 2 of byte 1, which turns '.' (0x2E) into '*' (0x2A). With 5
      // characters that makes 40 flips beside the 6 cuts.
      flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
      variants.push_back(flipped);
    }
    for (const std::string& text : variants) {
      // A fresh record for each text, so nothing parsed from the one before can show up in the
      // checks.
      const ResultRef<PluginInformation> record = PluginInformation::Create("cut", 1);
      // Only a pointer is passed, so a flip that makes a zero byte ends the text there: bit 5 of
      // the leading space (0x20) in the Family text does so.
      const Variant data = Variant::FromNarrowText(text.c_str());
      EXPECT_NO_THROW(record->ReadValue(c.name, data, names)) << text;
      for (const std::string& family : record->GetFamilies()) {
        EXPECT_FALSE(family.empty() || family.find_first_of(" ,;") != std::string::npos) << text;
      }
      // The raw value is kept as a string whatever the parser made of it, even when the text is
      // empty.
      EXPECT_EQ(record->GetValue(c.name).Tag(), TString) << text;
    }
  }
}

}  // namespace
}  // namespace Processor
