// Family walks over records of the test's own registry store, the
// in-process modules replaced by fakes that record the paths they were
// made for (a path ending in "/none" makes none): membership by the whole
// Family text, the declaring plug-in, exhaustion, and the exports' checks.
#include "plugins/family_iterator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "bus/object_registry.h"
#include "core/error.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "plugins/plugin_manager.h"
#include "plugins/fake_module_test_support.h"
#include "siblings/memhost/memhost.h"
#include "siblings/reflink/reflink.h"

namespace Processor {
namespace {

using PluginsTest::ErrorCodeOf;
using PluginsTest::MadePaths;
using PluginsTest::WriteRecord;

// Initialised before main runs the tests, which is when gtest must learn of an environment. The
// pointer is kept just to have an initialiser; gtest owns and deletes the object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PluginsTest::Environment);

// What one step answered: the member's name, "" for the end, or the error.
struct Step {
  bool handedOut = false;
  std::string name;
  uint32_t error = 0;
};

class Families : public PluginsTest::FakeModulesTest {
 protected:
  // Handed-out ids must be unloaded first: the base class then expects no plug-in manager to be
  // left, and a plug-in still registered would keep it alive.
  void TearDown() override {
    for (uint32_t id : handedOut_) KestrumUnloadPlugin(id, nullptr);
    FakeModulesTest::TearDown();
  }
  // Checks on each call that exactly one of the two answers comes back: an id, or an error block
  // with id 0. The code is read before the block is freed.
  static uint32_t Open(const char* family, uint32_t* error = nullptr) {
    KestrumTaggedBlock* block = nullptr;
    const uint32_t id = KestrumGetFamilyIterator(family, &block);
    EXPECT_EQ(id == 0, block != nullptr);
    if (error != nullptr) *error = ErrorCodeOf(block);
    KestrumFree(block);
    return id;
  }
  Step Next(uint32_t iterator) {
    Step step;
    uint32_t object = 0;
    // Starts at 7 so that finding 0 afterwards proves the export wrote the mode for an in-process
    // module, instead of leaving the variable alone.
    uint32_t mode = 7;
    char* name = nullptr;
    KestrumTaggedBlock* block = nullptr;
    step.handedOut = KestrumGetNextFamilyPlugin(iterator, &object, &mode, &name, &block);
    step.error = ErrorCodeOf(block);
    KestrumFree(block);
    if (step.handedOut) {
      EXPECT_NE(object, 0u);
      EXPECT_EQ(mode, 0u);
      // Recorded before anything else can go wrong, because the id outlives both this call and the
      // walk; TearDown unloads it. The name is a separate copy which the caller frees.
      handedOut_.push_back(object);
      step.name = name;
      KestrumFree(name);
    }
    return step;
  }
  // Every step until the end or the first error: names, "error 0x..".
  std::vector<std::string> Walk(uint32_t iterator) {
    std::vector<std::string> met;
    // The bound turns a walk that never ends into a failed comparison instead of a hang. No list
    // expected here comes near 16 entries.
    for (int guard = 0; guard < 16; ++guard) {
      const Step step = Next(iterator);
      if (step.error != 0) {
        char text[32];
        std::snprintf(text, sizeof text, "error 0x%x", step.error);
        met.emplace_back(text);
        // An error does not end the walk: the cursor has already passed the failing record, so the
        // next call goes on with the one after it.
        continue;
      }
      if (!step.handedOut) break;
      met.push_back(step.name);
    }
    return met;
  }

  std::vector<uint32_t> handedOut_;
};

// In the second case the cursor meets A, A_and_B, A_spaced and Z_of_A. Their texts are "A", "A;B",
// "A " and "A", so the equality test keeps the first and the last. In the third, "tools" fails
// against "Tools" by letter case and Bb_plain has no text to compare.
TEST_F(Families, MembersAreThoseWhoseWholeFamilyTextIsTheName) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, const char*>> records;  // name, Family (null: none)
    const char* family;
    std::vector<std::string> met;
  } const cases[] = {
      {"the declaring plug-in is the only member", {{"Solo", "Solo"}}, "Solo", {"Solo"}},
      {"a list that contains the name is no member",
       {{"A", "A"}, {"A_and_B", "A;B"}, {"A_spaced", "A "}, {"Z_of_A", "A"}},
       "A",
       {"A", "Z_of_A"}},
      {"members in key order, others and records without Family passed over",
       {{"Ba_mid", "Tools"}, {"Bb_plain", nullptr}, {"Tools", "Tools"}, {"Bc_other", "tools"}},
       "Tools",
       {"Ba_mid", "Tools"}},
      {"a lower-case name finds its declaring plug-in whose text is exactly that name",
       {{"Restore", "restore"}, {"Restore_more", "restore"}},
       "restore",
       {"Restore", "Restore_more"}},
  };
  // Records pile up from case to case, as the store is emptied in SetUp and TearDown but not here.
  // A new case therefore needs a family text that no earlier case used, or its walk will meet
  // their members too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& [name, family] : c.records) WriteRecord(name, family);
    // The repository may already have been read by an earlier case, so it is told to read again
    // before the walk opens over the new records.
    PluginRepository::Instance()->Reload();
    const uint32_t iterator = Open(c.family);
    ASSERT_NE(iterator, 0u);
    EXPECT_EQ(Walk(iterator), c.met);
    // Exhausted it stays exhausted.
    const Step after = Next(iterator);
    EXPECT_FALSE(after.handedOut);
    EXPECT_EQ(after.error, 0u);
    KestrumDeleteFamilyIterator(iterator);
  }
}

// Member carries the text "backup", yet opening "backup" fails: the lookup lands on the plug-in
// Backup, whose own text differs. A matching member alone does not open a family; the declaring
// record decides.
TEST_F(Families, AFamilyIsDeclaredOnlyByThePluginOfItsNameWithExactlyThatText) {
  WriteRecord("Backup", "Backup");
  WriteRecord("Member", "backup");
  WriteRecord("Orphan_family", "Nobody");
  WriteRecord("Plain", nullptr);
  struct Case {
    const char* family;
    uint32_t error;
  } const cases[] = {
      {"Backup", 0},
      {"backup", kErrorPluginFamilyNotFound},  // Backup's own text is "Backup"
      {"BACKUP", kErrorPluginFamilyNotFound},
      {"Nobody", kErrorPluginFamilyNotFound},  // no plug-in of that name
      {"Plain", kErrorPluginFamilyNotFound},   // no Family value
      {"", kErrorPluginFamilyNotFound},
      {nullptr, kErrorInvalidParameterValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family != nullptr ? c.family : "(null)");
    uint32_t error = 0;
    const uint32_t iterator = Open(c.family, &error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(iterator != 0, c.error == 0);
    // For the refused names this passes id 0, which the export must bear without effect.
    KestrumDeleteFamilyIterator(iterator);
  }
  EXPECT_TRUE(MadePaths().empty()) << "opening a walk loads nothing";
}

// The export tests the iterator id for 0, then the object pointer, then the name pointer, and
// looks the id up last, all before NextMember. That order explains why id 0 with two null pointers
// reports the invalid object.
TEST_F(Families, BadArgumentsFailAndLeaveTheWalkInPlace) {
  WriteRecord("First", "Pair");
  WriteRecord("Pair", "Pair");
  const uint32_t iterator = Open("Pair");
  ASSERT_NE(iterator, 0u);
  uint32_t object = 0;
  char* name = nullptr;
  struct Case {
    const char* label;
    uint32_t iterator;
    uint32_t* objectOut;
    char** nameOut;
    uint32_t error;
  } const cases[] = {
      {"null name", iterator, &object, nullptr, kErrorInvalidParameterValue},
      {"null object id", iterator, nullptr, &name, kErrorInvalidParameterValue},
      {"id 0", 0, &object, &name, kErrorPluginInvalidObject},
      {"id 0 wins over a null pointer", 0, nullptr, nullptr, kErrorPluginInvalidObject},
      {"an id never registered", 0x7ffffff0, &object, &name, kErrorNullReference},
  };
  // Each of the five cases runs twice, with and without an error block, so ten failing calls
  // precede the walk below. Had one of them moved the cursor, First would be missing from its
  // result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    KestrumTaggedBlock* block = nullptr;
    EXPECT_FALSE(KestrumGetNextFamilyPlugin(c.iterator, c.objectOut, nullptr, c.nameOut, &block));
    EXPECT_EQ(ErrorCodeOf(block), c.error);
    KestrumFree(block);
    // A null errorOut: the error goes to the trace, still false.
    EXPECT_FALSE(KestrumGetNextFamilyPlugin(c.iterator, c.objectOut, nullptr, c.nameOut, nullptr));
  }
  // Both variables still hold their starting values, so the failed calls wrote nothing through the
  // pointers they were given.
  EXPECT_EQ(object, 0u);
  EXPECT_EQ(name, nullptr);
  EXPECT_TRUE(MadePaths().empty());
  // The walk did not move: both members are still ahead.
  EXPECT_EQ(Walk(iterator), (std::vector<std::string>{"First", "Pair"}));
  KestrumDeleteFamilyIterator(iterator);
}

// The id is a live one, but the object behind it does not answer the FamilyIterator interface. The
// export reports that just as it does an unknown id.
TEST_F(Families, AnIdOfAnotherObjectIsNoWalk) {
  WriteRecord("Lone", "Lone");
  KestrumTaggedBlock* block = nullptr;
  const uint32_t plugin = KestrumLoadPlugin("Lone", nullptr, &block);
  ASSERT_NE(plugin, 0u) << ErrorCodeOf(block);
  uint32_t object = 0;
  char* name = nullptr;
  EXPECT_FALSE(KestrumGetNextFamilyPlugin(plugin, &object, nullptr, &name, &block));
  EXPECT_EQ(ErrorCodeOf(block), kErrorNullReference);
  KestrumFree(block);
  // This id did not come through Next, so TearDown does not know it and the test has to unload it
  // itself.
  KestrumUnloadPlugin(plugin, nullptr);
}

// Deletion returns nothing and takes no error pointer, so its effect is read from the step that
// follows: the id no longer finds a walk. The second call and the one with 0 have no entry to
// remove.
TEST_F(Families, DeletingTwiceOrAnUnknownIdChangesNothing) {
  WriteRecord("Twice", "Twice");
  const uint32_t iterator = Open("Twice");
  ASSERT_NE(iterator, 0u);
  KestrumDeleteFamilyIterator(iterator);
  KestrumDeleteFamilyIterator(iterator);
  KestrumDeleteFamilyIterator(0);
  uint32_t object = 0;
  char* name = nullptr;
  KestrumTaggedBlock* block = nullptr;
  EXPECT_FALSE(KestrumGetNextFamilyPlugin(iterator, &object, nullptr, &name, &block));
  EXPECT_EQ(ErrorCodeOf(block), kErrorNullReference);
  KestrumFree(block);
}

TEST_F(Families, AMemberWhoseLoadFailsIsPassedOverByTheNextCall) {
  // Loading a member loads its group (the manager's rule for a record that
  // names families), so the broken member is met once and answers no object.
  WriteRecord("Fa_broken", "Crew", "/plugins/Fa_broken/none");
  WriteRecord("Fb_works", "Crew");
  WriteRecord("Crew", "Crew");
  const uint32_t iterator = Open("Crew");
  ASSERT_NE(iterator, 0u);
  // Key order is Crew, Fa_broken, Fb_works. The path of Fa_broken ends in "/none", so the maker
  // gives no module and the step reports 0x10001. NextMember had moved the cursor before the load
  // was tried, hence the following call reaches Fb_works.
  EXPECT_EQ(Walk(iterator), (std::vector<std::string>{"Crew", "error 0x10001", "Fb_works"}));
  KestrumDeleteFamilyIterator(iterator);
}

TEST_F(Families, AHandedOutIdOutlivesItsWalk) {
  WriteRecord("Keeper", "Keeper");
  const uint32_t iterator = Open("Keeper");
  ASSERT_NE(iterator, 0u);
  const Step step = Next(iterator);
  ASSERT_TRUE(step.handedOut);
  KestrumDeleteFamilyIterator(iterator);
  // Collects what nothing refers to any more, so that what the checks below find is not merely
  // waiting for collection after the walk's end.
  GCCleanup();
  // The plug-in object is still registered under its id.
  EXPECT_NE(PluginManager::Current(), nullptr);
  EXPECT_TRUE(PluginManager::Instance()->Lookup("Keeper"));
}

}  // namespace
}  // namespace Processor
