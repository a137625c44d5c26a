#include "streams/imported_object_entry.h"

#include <gtest/gtest.h>

#include <atomic>

#include "boundary/block_readers.h"
#include "bus/handler_table.h"
#include "bus/object_table.h"
#include "collections/collection_impl.h"
#include "boundary/tagged_block_writer.h"
#include "core/startup_steps.h"
#include "interfaces/interface_description.h"
#include "remoting/remote_class_info.h"
#include "remoting/remote_releases.h"
#include "siblings/memhost/memhost.h"
#include "streams/import_services.h"

namespace Processor {
namespace {

// The holder's side of an imported object, recording what reaches it.
int g_queries = 0;
int g_classQueries = 0;
int g_releases = 0;
uint32_t g_releasedCount = 0;
// The one interface id the holder answers; a query for another gets no reply block.
uint32_t g_supported = 0;
// When set, the holder answers with this object word in place of the
// asked object's: another object answers (a Global service does).
uint32_t g_answeringWord = 0;

void HolderQueryInterface(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  ++g_queries;
  KestrumObjectRef ref{};
  FindObjectRef(request, ref);
  TaggedElementView e;
  if (!TaggedBlock::Find(request, KESTRUM_TAG_INTERFACE_ID, e) || e.PayloadU32() != g_supported) {
    return;  // no reply: not supported
  }
  TaggedBlockWriter reply(44005);
  // Names the asked object itself unless a test has set another word.
  reply.AddObjectRef(g_answeringWord != 0 ? g_answeringWord : ref.id, g_supported);
  *replyOut = reply.CopyOut();
}
void HolderClassInfo(const KestrumTaggedBlock*, KestrumTaggedBlock** replyOut) {
  ++g_classQueries;
  TaggedBlockWriter reply(44002);
  static constexpr char kName[] = "Widget";
  // sizeof counts the terminating zero, so seven bytes go in for "Widget".
  reply.AddElement(0x1020007, kName, sizeof kName);
  *replyOut = reply.CopyOut();
}
bool HolderRelease(const KestrumTaggedBlock* request, KestrumTaggedBlock**) {
  ++g_releases;
  KestrumObjectRef ref{};
  // The value that stands if ReadReferenceRequest leaves the count alone.
  g_releasedCount = 1;
  ReadReferenceRequest(request, ref, g_releasedCount);
  return false;
}

class ImportedEntries : public ::testing::Test {
 protected:
  // What the object protocol's start-up sets, set here alone: the whole
  // start-up would change how every other table of this binary serves.
  static void SetUpTestSuite() {
    ASSERT_TRUE(StartupDefaultObjectTable());
    // The setters return the hook they replace, which TearDownTestSuite needs to restore it.
    keptMaker = SetImportClassInfoMaker(&MakeClassInfo);
    keptPoster = SetImportReleasePoster(&PostRelease);
  }
  static void TearDownTestSuite() {
    // Sends what is still queued while the suite's hooks are in place.
    Remoting::FlushRemoteReleases();
    SetImportClassInfoMaker(keptMaker);
    SetImportReleasePoster(keptPoster);
  }
  // Does the work of the import hook: describes the target in a record, has the client factory
  // make the class info object from it, and answers with the interface asked for.
  static InterfaceRef MakeClassInfo(Surrogate& target, uint32_t interfaceId, bool isDescription,
                                    uint32_t askedId) {
    const Remoting::RemoteClassInfoRecord record{&target, interfaceId, isDescription};
    return Remoting::GetClientObjectFactory()(record)->GetInterface(askedId);
  }
  // Counts the post and then queues it for real, so a test can tell a posted release from one sent
  // directly and still see it arrive after a flush.
  static void PostRelease(const KestrumHandlerTable* table, KestrumObjectRef id,
                          uint32_t count) noexcept {
    ++posted;
    Remoting::PostRemoteRelease(table, id, count, Remoting::ReleaseTarget::kObject);
  }
  static inline ImportClassInfoMaker keptMaker = nullptr;
  static inline ImportReleasePoster keptPoster = nullptr;
  static inline std::atomic<int> posted{0};
  void SetUp() override {
    // Final releases are posted: those of an earlier test's entries go out
    // before this test counts.
    Remoting::FlushRemoteReleases();
    g_queries = g_releases = g_classQueries = 0;
    g_releasedCount = 0;
    // Differs from the 0x64000001 that Make gives its entries, so asking for this id needs a query
    // while asking for the entry's own does not.
    g_supported = 0x64000002;
    g_answeringWord = 0;
    // Starts from the default table so that the slots not replaced here keep their usual handlers.
    holder = DefaultHandlerTable();
    holder.queryInterface = &HolderQueryInterface;
    holder.releaseReference = &HolderRelease;
    holder.queryClassInfo = &HolderClassInfo;
    table = ObjectTable::Default();
  }
  // The caller owns the one reference of the new entry and has to adopt or release it. The entry
  // is given the address of holder, so it should be gone before the fixture is.
  ImportedObjectEntry* Make(uint32_t context = 0) {
    return new ImportedObjectEntry(table.get(), {0x1234, 0x64000001}, &holder, context);
  }
  HandlerTable holder;
  ResultRef<ObjectTable> table;
};

TEST_F(ImportedEntries, SupportedIdsAreAskedOnceUnsupportedEveryTime) {
  auto entry = ResultRef<ImportedObjectEntry>::Adopt(Make());
  EXPECT_FALSE(entry->GetInterface(0x64000001).Empty()) << "the id it was made for";
  EXPECT_EQ(g_queries, 0);
  EXPECT_FALSE(entry->GetInterface(0x64000002).Empty());
  EXPECT_FALSE(entry->GetInterface(0x64000002).Empty());
  EXPECT_EQ(g_queries, 1);
  EXPECT_TRUE(entry->GetInterface(0x64000003).Empty());
  EXPECT_TRUE(entry->GetInterface(0x64000003).Empty());
  // One query for 0x64000002, whose answer was kept, and two for 0x64000003: a refusal is not
  // remembered.
  EXPECT_EQ(g_queries, 3);
  EXPECT_TRUE(entry->GetInterface(0xa0a03526).Empty());
}

TEST_F(ImportedEntries, ClassInformationIsTheProtocolsRemoteClassInfo) {
  auto entry = ResultRef<ImportedObjectEntry>::Adopt(Make());
  for (const uint32_t id : {kInterfaceLookupId, kInterfaceDescriptionId}) {
    const ResultRef<InterfaceDescription> info =
        QueryInterface<InterfaceDescription>(entry->GetInterface(id));
    ASSERT_TRUE(info) << std::hex << id;
    EXPECT_EQ(g_classQueries, 0) << "asked only when something is wanted of it";
    EXPECT_EQ(info->GetName(), "Widget");
    // The second call has to be served from what the first one fetched, or the count below would
    // be 2.
    EXPECT_EQ(info->GetName(), "Widget");
    EXPECT_EQ(g_classQueries, 1) << "one QueryClassInfo for the class info";
    // Each id yields a class info that fetches for itself, so the count starts again for the next
    // one.
    g_classQueries = 0;
  }
  EXPECT_EQ(g_queries, 0) << "the holder is not asked whether it answers the ids";
}

TEST_F(ImportedEntries, WithoutTheProtocolClassInformationIsAskedOfTheHolder) {
  // With no maker installed the two ids are treated like any other: each goes to the holder as a
  // query, which refuses it.
  const ImportClassInfoMaker kept = SetImportClassInfoMaker(nullptr);
  auto entry = ResultRef<ImportedObjectEntry>::Adopt(Make());
  EXPECT_TRUE(entry->GetInterface(kInterfaceLookupId).Empty());
  EXPECT_TRUE(entry->GetInterface(kInterfaceDescriptionId).Empty());
  // The hook is shared by the whole process; left at null it would break the tests that run after
  // this one.
  SetImportClassInfoMaker(kept);
  EXPECT_EQ(g_queries, 2);
  EXPECT_EQ(g_classQueries, 0);
}

// Each case makes a fresh entry, takes further references on its id and drops the entry once. With
// two taken, LocalReferences is 3, and the holder must get a single request that carries the count
// 3.
TEST_F(ImportedEntries, ReleasesWhatItHoldsOnceWithTheCount) {
  struct Case {
    const char* name;
    uint32_t context;  // 0: a table of this process
    uint32_t taken;    // TakeReference calls after creation
    int releases;
    uint32_t count;
  };
  const Case cases[] = {
      {"the one reference of its id", 0, 0, 1, 1},
      {"three references: one request with the count", 0, 2, 1, 3},
      {"over a connection: posted, with the count", 1, 2, 1, 3},
  };
  for (const Case& c : cases) {
    g_releases = 0;
    posted = 0;
    ImportedObjectEntry* entry = Make(c.context);
    for (uint32_t i = 0; i < c.taken; ++i) entry->TakeReference();
    EXPECT_EQ(entry->LocalReferences(), c.taken + 1) << c.name;
    // One Release ends the entry whatever LocalReferences says: that number counts references held
    // at the holder, not owners of the entry. The entry must not be touched afterwards.
    entry->Release();
    if (c.context == 0) {
      // Sent before Release returns: the holder's table may go right after.
      EXPECT_EQ(g_releases, c.releases) << c.name;
      EXPECT_EQ(posted, 0) << c.name;
    } else {
      EXPECT_EQ(posted, 1) << c.name;
      // Brings the posted request to HolderRelease, so the two checks after the branch hold for
      // both kinds of entry.
      Remoting::FlushRemoteReleases();
    }
    EXPECT_EQ(g_releases, c.releases) << c.name;
    EXPECT_EQ(g_releasedCount, c.count) << c.name;
  }
}

TEST_F(ImportedEntries, AnIdAnotherObjectAnswersGivesThatObjectsAnswer) {
  auto collection = Kestrum::CollectionImpl::Make();
  // Exports a real collection from the same table the entry uses, so the holder's answer can name
  // an object that lives in this process.
  const ObjectTableId other = table->Register(MakeInterfaceRef<Kestrum::Collection>(collection.get()));
  // Taken after the registration, so that the export disappearing with its reference shows as one
  // less.
  const size_t exports = table->ExportCount();
  g_supported = Kestrum::Collection::kInterfaceId;
  g_answeringWord = other.objectWord;
  auto entry = ResultRef<ImportedObjectEntry>::Adopt(Make());
  const InterfaceRef answer = entry->GetInterface(Kestrum::Collection::kInterfaceId);
  ASSERT_FALSE(answer.Empty());
  EXPECT_EQ(answer.Id(), Kestrum::Collection::kInterfaceId);
  EXPECT_EQ(static_cast<Kestrum::Collection*>(answer.Object()),
            static_cast<Kestrum::Collection*>(collection.get()))
      << "the answering object's own face, not the entry's bound view";
  EXPECT_EQ(table->ExportCount(), exports - 1) << "the answer's reference was taken over";
  // The entry's own supported ids are unchanged: it is asked again.
  g_answeringWord = 0;
  // The holder now answers with the asked object's own word. The second query shows that the
  // earlier answer, which came from another object, was not kept as the entry's own.
  EXPECT_FALSE(entry->GetInterface(Kestrum::Collection::kInterfaceId).Empty());
  EXPECT_EQ(g_queries, 2);
}

}  // namespace
}  // namespace Processor
