// Bound object faces and export sets over a storage registered as another
// module registers one, with counting reference entries.
#include "bus/bound_object_face.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "boundary/block_readers.h"
#include "bus/export_set.h"
#include "bus/object_storage.h"
#include "bus/object_table.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/reflink/reflink.h"
#include "siblings/memhost/memhost.h"

namespace {

// Atomic because the racing test reaches the add entry from threads of its own. SetUp clears both
// counters for each test.
std::atomic<int> g_added{0};
std::atomic<int> g_released{0};

bool CountAdd(const KestrumTaggedBlock*, KestrumTaggedBlock**) {
  ++g_added;
  return true;
}
bool CountRelease(const KestrumTaggedBlock*, KestrumTaggedBlock**) {
  ++g_released;
  return false;
}
// The holder's QueryInterface: answers the asked object for 0x61000077 only.
void AnswerInterface(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  KestrumObjectRef ref{};
  FindObjectRef(request, ref);
  TaggedElementView e;
  // For other ids the reply pointer is left alone, which the face turns into an empty interface.
  if (!TaggedBlock::Find(request, KESTRUM_TAG_INTERFACE_ID, e) || e.PayloadU32() != 0x61000077) {
    return;
  }
  TaggedBlockWriter reply(44005);
  // The reply names the very object that was asked, under the requested interface.
  reply.AddObjectRef(ref.id, 0x61000077);
  *replyOut = reply.CopyOut();
}

// Answers one fixed id under every name and counts the calls, so the tests can tell a repeated
// Bind from a second question to the provider.
class Naming final : public ObjectProvider {
 public:
  explicit Naming(uint32_t id) : id_(id) {}
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<ObjectProvider>(this, id);
  }
  KestrumObjectRef GetObject(const char*) override {
    ++calls;
    // Both racing binders are inside the provider before either stores.
    if (waitForTwo) {
      ++inside;
      while (inside.load() < 2) std::this_thread::yield();
    }
    // Bit 31 is not set here, so the face has to add its own reference.
    return {id_, 0x61000009};
  }
  std::atomic<int> calls{0};
  std::atomic<int> inside{0};
  bool waitForTwo = false;

 private:
  uint32_t id_;
};

class Faces : public ::testing::Test {
 protected:
  // Faces are registered in the default object table, so it has to be started before the first
  // test.
  static void SetUpTestSuite() { ASSERT_TRUE(Processor::StartupDefaultObjectTable()); }
  void SetUp() override {
    g_added = 0;
    g_released = 0;
    // Only the add, release and query-interface entries are given; the first two count, the third
    // answers one id.
    TaggedBlockWriter params(0);
    params.AddFunctionPointer(kHandlerEntryTags[kEntryAddReference],
                              reinterpret_cast<uintptr_t>(&CountAdd));
    params.AddFunctionPointer(kHandlerEntryTags[kEntryReleaseReference],
                              reinterpret_cast<uintptr_t>(&CountRelease));
    params.AddFunctionPointer(kHandlerEntryTags[kEntryQueryInterface],
                              reinterpret_cast<uintptr_t>(&AnswerInterface));
    owner = KestrumRegisterObjectStorage(
        reinterpret_cast<const KestrumTaggedBlock*>(params.Data()), nullptr);
    // Derived from the owner's id: owner 5 would give 0x1b000005.
    objectId = 0x1b000000 + owner;
    ASSERT_TRUE(KestrumRegisterObject(owner, objectId, nullptr));
    naming = Processor::ResultRef<Naming>::Adopt(new Naming(objectId));
  }
  void TearDown() override {
    // The object goes before the storage it is registered under.
    KestrumUnregisterObject(0, objectId, nullptr);
    KestrumUnregisterObjectStorage(owner, nullptr);
  }
  Processor::ResultRef<ExportedObjectBase> Face() {
    return Processor::ResultRef<ExportedObjectBase>::Adopt(new ExportedObjectBase(naming.get()));
  }

  uint32_t owner = 0;
  uint32_t objectId = 0;
  Processor::ResultRef<Naming> naming;
};

// The first GetObject binds and registers the face; the second only registers it again. Both
// registrations must go back before the scope ends, or the table would still hold the face and its
// release would not be counted.
TEST_F(Faces, BindsOnceAndAttachesToTheStorage) {
  {
    auto face = Face();
    const KestrumObjectRef first = face->GetObject("sample");
    const KestrumObjectRef second = face->GetObject("sample");
    EXPECT_EQ(naming->calls.load(), 1) << "the provider is asked once";
    EXPECT_EQ(first.id, second.id);
    EXPECT_NE(first.id & KESTRUM_OBJECT_ID_COUNTED, 0u);
    EXPECT_EQ(g_added.load(), 1);
    EXPECT_NE(face->GetHandlerTable(), nullptr);
    EXPECT_EQ(face->GetContext(), 0u);
    // The storage now points registry entries at the face.
    auto found = ObjectRegistry::Instance()->Find(owner);
    auto storage = Processor::InterfaceCast<ExportableObject>(std::move(found));
    ASSERT_TRUE(storage);
    // AttachTarget linked the storage to the face, so the storage now names the face as its export
    // target.
    EXPECT_EQ(storage->GetExportTarget().get(), static_cast<ExportedObject*>(face.get()));
    Processor::ResultRef<ExportedObject> bound = face->GetBoundObject();
    EXPECT_EQ(bound.get(), static_cast<ExportedObject*>(storage.get()));
    // The table's two registrations of the face go back.
    Processor::ObjectTable::Default()->ReleaseExport({first.id, first.high}, -2);
  }
  // Checked after the scope, because the reference goes back in the face's destructor.
  EXPECT_EQ(g_released.load(), 1) << "the face gives back exactly what it added";
}

// The storage outlives its faces (its registration is its owner's), so it
// must not keep a gone face's provider: a plug-in's module would stay with
// it, and with the module the library whose shutdown unregisters the
// storage.
TEST_F(Faces, AGoneFacesProviderIsLetGoByTheStorage) {
  // Looked up before any face exists, so the test holds the storage independently of the faces
  // that come and go.
  auto found = ObjectRegistry::Instance()->Find(owner);
  auto storage = Processor::InterfaceCast<ExportableObject>(std::move(found));
  ASSERT_TRUE(storage);
  {
    auto face = Face();
    const KestrumObjectRef ref = face->GetObject("sample");
    EXPECT_EQ(storage->GetProvider().get(), static_cast<Processor::RefObject*>(naming.get()));
    // One GetObject made one registration, so one goes back; after that only the local reference
    // keeps the face.
    Processor::ObjectTable::Default()->ReleaseExport({ref.id, ref.high}, -1);
  }
  GCCleanup();
  EXPECT_FALSE(storage->GetProvider()) << "the provider went with its face";
  // Without a face the storage is its own export target again.
  EXPECT_EQ(storage->GetExportTarget().get(), static_cast<ExportedObject*>(storage.get()));
  {
    // A face bound again gives the storage its provider again.
    auto face = Face();
    const KestrumObjectRef ref = face->GetObject("sample");
    EXPECT_TRUE(storage->GetProvider());
    Processor::ObjectTable::Default()->ReleaseExport({ref.id, ref.high}, -1);
  }
}

// Ids the face does not answer itself are asked of the bound object's
// holder; an answer naming the object itself becomes a counted reference.
TEST_F(Faces, OtherInterfacesAreAskedOfTheHolder) {
  auto face = Face();
  // Bind alone registers nothing in the object table, so this test has no export to release.
  face->Bind("sample");
  ASSERT_EQ(g_added.load(), 1);
  {
    // The face does not know this id, so it sends the query to AnswerInterface, whose reply names
    // the object, and resolves that reply.
    Processor::InterfaceRef answer = face->GetInterface(0x61000077);
    ASSERT_FALSE(answer.Empty());
    EXPECT_EQ(answer.Id(), Processor::kSurrogateId);
    auto* imported = static_cast<Processor::Surrogate*>(answer.Object());
    EXPECT_EQ(imported->GetObjectId().objectWord, objectId);
    // One reference came from Bind and one from resolving the answer.
    EXPECT_EQ(g_added.load(), 2) << "the answer's reference was counted";
  }
  // AnswerInterface writes no reply for this id.
  EXPECT_TRUE(face->GetInterface(0x61000078).Empty());
}

// An unbound face answers its own ids and refuses others without asking the provider. The count
// goes from 0 to 1, which is not below one, and back to 0, which is.
TEST_F(Faces, UnboundAndUnknown) {
  auto face = Face();
  EXPECT_FALSE(face->GetInterface(ObjectProvider::kInterfaceId).Empty());
  EXPECT_TRUE(face->GetInterface(0x61000123).Empty());
  EXPECT_EQ(naming->calls.load(), 0);
  EXPECT_FALSE(face->AdjustCount(+1));
  EXPECT_TRUE(face->AdjustCount(-1));

  // Nothing is registered under this id, so the provider answers but the registry lookup fails.
  auto lost = Processor::ResultRef<Naming>::Adopt(new Naming(0x1ffffffe));
  auto unknown =
      Processor::ResultRef<ExportedObjectBase>::Adopt(new ExportedObjectBase(lost.get()));
  // Starts at zero so that a Bind that does not throw fails the comparison below.
  uint32_t code = 0;
  try {
    unknown->Bind("x");
  } catch (const Common::Error& error) {
    code = error.Code();
  }
  EXPECT_EQ(code, 0x120023u);
  code = 0;
  // The failed Bind attached nothing, so there is no cached table to return.
  try {
    unknown->GetHandlerTable();
  } catch (const Common::Error& error) {
    code = error.Code();
  }
  EXPECT_EQ(code, 0x120024u);
}

TEST_F(Faces, TwoRacingBindsAddOneReference) {
  // Holds both binders inside the provider until each has arrived, so both find the face unbound.
  naming->waitForTwo = true;
  {
    auto face = Face();
    std::thread a([&] { face->Bind("sample"); });
    std::thread b([&] { face->Bind("sample"); });
    a.join();
    b.join();
    // Both threads asked, but only the first answer was stored and only one reference was added.
    EXPECT_EQ(naming->calls.load(), 2);
    EXPECT_EQ(g_added.load(), 1);
    // An object that is no export: binding again adds nothing.
    face->Bind("sample");
    EXPECT_EQ(g_added.load(), 1);
  }
  EXPECT_EQ(g_released.load(), 1);
}

TEST_F(Faces, ExportSets) {
  auto set = Processor::ResultRef<ExportSetImpl>::Adopt(new ExportSetImpl("plugin", nullptr));
  // A name with a null face is not added: the snapshot stays empty.
  set->Add("nothing", nullptr);
  EXPECT_EQ(set->Snapshot()->Size(), 0u);
  EXPECT_FALSE(set->GetInterface(Processor::kInterfaceDescriptionId).Empty());
  EXPECT_FALSE(set->GetInterface(Processor::kInterfaceLookupId).Empty());
  EXPECT_TRUE(set->GetInterface(0x61000123).Empty());
  EXPECT_FALSE(set->Snapshot()->QueryMemberById(7));

  // The face takes its descriptions from the set but its object from the naming provider.
  auto named = Processor::ResultRef<NamedExportObject>::Adopt(
      new NamedExportObject(set.get(), naming.get()));
  set->Add("sample", named.get());
  EXPECT_EQ(set->Snapshot()->Size(), 1u);
  // Binding the set binds its one face, which asks the provider once and adds one reference.
  set->BindAll();
  EXPECT_EQ(naming->calls.load(), 1);
  EXPECT_EQ(g_added.load(), 1);
  EXPECT_EQ(set->Snapshot()->GetName(), "plugin");
  EXPECT_FALSE(named->GetInterface(NamedExport::kInterfaceId).Empty());
}

}  // namespace
