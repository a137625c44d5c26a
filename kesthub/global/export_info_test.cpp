// Export information and the process-wide export object: what an
// ExportInterfaceInfo keeps of its arguments, its casts and enumerators,
// and the export singleton's lifetime and answers.
#include "global/export_info.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/error.h"
#include "enumerators/enumerator_test_support.h"
#include "global/export_services.h"
#include "global/global_test_support.h"
#include "interfaces/bound_test_support.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_variant.h"
#include "interfaces/test_records.h"

namespace Kestrum {
namespace {

using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;

// The description's id, 0x1234, equals the default id in MakeInfo, but the two are passed
// separately and an info can carry another id.
ResultRef<Processor::InterfaceDescription> Description() {
  return Processor::MakeRecordDescription(0x1234, Processor::testing::kAccountRecord);
}

// The enumerator is a local that ends with this call. That is enough, because
// CreateExportInterfaceInfo copies every id out before it returns. The sub-interface flag is
// always false here; the service test covers true.
ResultRef<ExportInterfaceInfo> MakeInfo(std::vector<Variant> parents,
                                        Processor::InterfaceDescription* description,
                                        uint32_t id = 0x1234) {
  const auto enumerator = testing::VectorEnumerator::Make(std::move(parents));
  return CreateExportInterfaceInfo(id, enumerator.get(), description, false);
}

// Consumes the enumerator from its current position, so what it returns also shows where the
// enumerator stood.
std::vector<uint32_t> Ids(Enumerator* ids) {
  std::vector<uint32_t> read;
  for (; ids->IsValid(); ids->Next()) read.push_back(ids->Value().ToULong());
  return read;
}

// GoogleTest builds a new fixture for each test, so rows_ is set up before every test body and
// torn down after it.
class ExportInfo : public ::testing::Test {
 protected:
  testing::GlobalRows rows_;
};

TEST_F(ExportInfo, ParentIdsAreReadUnsignedInEnumerationOrder) {
  const auto description = Description();
  struct Case {
    std::vector<Variant> given;
    std::vector<uint32_t> stored;
  };
  // Text and integer variants are mixed on purpose. 2707565862 is above 2147483647, the largest
  // signed 32-bit value, yet fits in 32 unsigned bits; 0x80000000 is the first value past that
  // signed limit.
  const Case cases[] = {
      {{}, {}},
      {{Variant(u"12")}, {12}},
      {{Variant(u"2707565862"), Variant(int32_t{5})}, {2707565862u, 5}},
      {{Variant(uint32_t{0x80000000})}, {0x80000000u}},
  };
  for (const Case& c : cases) {
    const auto info = MakeInfo(c.given, description.get());
    const ResultRef<Enumerator> parents = info->ParentsId();
    EXPECT_EQ(Ids(parents.get()), c.stored);
    if (c.stored.empty()) {
      EXPECT_FALSE(info->ParentsId()->IsValid()) << "invalid at once";
    }
  }
  // Only the fact of an error is checked, not which one: text that is no number must not be stored
  // as some id.
  EXPECT_NE(testing::CodeOfCall([&] { MakeInfo({Variant(u"twelve")}, description.get()); }), 0u);
}

TEST_F(ExportInfo, TwoParentsIdCallsGiveIndependentEnumerators) {
  const auto description = Description();
  const auto info = MakeInfo({Variant(u"1"), Variant(u"2")}, description.get());
  const auto first = info->ParentsId();
  // Moves the first enumerator on to 2 before the second is made. The second must still start at
  // 1, and reading it must leave the first standing on 2.
  first->Next();
  const auto second = info->ParentsId();
  EXPECT_EQ(Ids(second.get()), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(Ids(first.get()), (std::vector<uint32_t>{2}));
}

TEST_F(ExportInfo, NullArgumentsAreRefused) {
  const auto description = Description();
  // A real but empty enumerator, so that in the second call below the null description is the only
  // possible cause of the error.
  const auto parents = testing::VectorEnumerator::Make({});
  EXPECT_EQ(testing::CodeOfCall([&] {
              CreateExportInterfaceInfo(1, nullptr, description.get(), false);
            }),
            0x10001u);
  EXPECT_EQ(testing::CodeOfCall([&] { CreateExportInterfaceInfo(1, parents.get(), nullptr, false); }),
            0x10001u);
  // An info without parents is enough here, as the null parent is refused before the registry is
  // consulted.
  const auto info = MakeInfo({}, description.get());
  EXPECT_EQ(testing::CodeOfCall([&] { info->CreateSubinterfaceInstance(1, nullptr); }), 0x10001u);
}

TEST_F(ExportInfo, InfoIsAHolderOfTheDescription) {
  auto description = Description();
  const auto info = MakeInfo({}, description.get());
  EXPECT_EQ(info->Id(), 0x1234u);
  EXPECT_FALSE(info->IsSubinterface());
  const ResultRef<Processor::RefObject> holder = info->Info();
  ASSERT_TRUE(holder);
  // Asking the holder for the description interface skips the holder and yields the linked object.
  // Both sides are compared as RefObject pointers, since pointers to different bases of one object
  // need not be equal.
  const InterfaceRef asDescription =
      holder->GetInterface(Processor::InterfaceDescription::kInterfaceId);
  EXPECT_EQ(Processor::InterfaceRef::ToRefObject(asDescription).get(),
            static_cast<Processor::RefObject*>(description.get()))
      << "the linked description itself";
  // Reaches the holder object itself. Going through GetInterface would return the linked
  // description, and the name check would then compare that description with itself.
  auto* forwarder = dynamic_cast<InterfaceDescriptionHolder*>(holder.get());
  ASSERT_NE(forwarder, nullptr);
  EXPECT_EQ(forwarder->GetName(), description->GetName());

  const InterfaceRef own = info->GetInterface(ExportInterfaceInfo::kInterfaceId);
  EXPECT_FALSE(own.Empty());
  EXPECT_EQ(own.Meta(), Processor::MetaClassOf<ExportInterfaceInfo>());
}

TEST_F(ExportInfo, ExportInstanceIsOnePerLifetime) {
  const Processor::RefObject* first = nullptr;
  {
    const ResultRef<Export> one = GetExportInstance();
    const ResultRef<Export> two = GetExportInstance();
    // Both references are alive at the same time, which is what makes them the same object; after
    // the last release a new one would be made.
    EXPECT_EQ(one.get(), two.get());
    first = one.get();
    EXPECT_EQ(one->Name(), "KestrumObject");
    EXPECT_FALSE(one->Interfaces()->IsValid());
    const InterfaceRef global = one->GetInterface(Processor::Global::kInterfaceId);
    EXPECT_EQ(Processor::InterfaceRef::ToRefObject(global).get(),
              static_cast<Processor::RefObject*>(one.get()));
    EXPECT_FALSE(one->GetInterface(Export::kInterfaceId).Empty());
  }
  // Both references and the interface reference ended with the block above. Current only looks and
  // creates nothing, so it can show the empty state, whereas GetExportInstance would fill it
  // again.
  EXPECT_EQ(ExportInstance::Current(), nullptr) << "the last release cleared the instance";
  const ResultRef<Export> again = GetExportInstance();
  ASSERT_TRUE(again);
  EXPECT_EQ(static_cast<Processor::RefObject*>(ExportInstance::Current()),
            static_cast<Processor::RefObject*>(again.get()));
  (void)first;
  EXPECT_EQ(again->Name(), "KestrumObject");
}

// The proxy a remoting layer would make: any ExportInterfaceInfo will do,
// the test only sees which id was asked for.
ResultRef<ExportInterfaceInfo> gProxy;
uint32_t gWrappedId = 0;
// Installed as a plain function pointer, so it takes its proxy from one global and reports the
// requested id through another. References that are not surrogates get an empty answer.
InterfaceRef WrapWithProxy(uint32_t id, const InterfaceRef& bound) {
  if (bound.Id() != Processor::kSurrogateId) return {};
  gWrappedId = id;
  return Processor::MakeInterfaceRef<ExportInterfaceInfo>(gProxy.get());
}

TEST_F(ExportInfo, CastReferenceTakesTypedCastsOthersAndWrapsObjectsHeldElsewhere) {
  const auto description = Description();
  const auto info = MakeInfo({}, description.get());
  EXPECT_FALSE(CastReference<ExportInterfaceInfo>(InterfaceRef()));

  // The two references reach the same object by different routes: the typed one matches the
  // metaclass at once, while the plain one has to ask the object for the interface.
  const InterfaceRef typed = Processor::MakeInterfaceRef<ExportInterfaceInfo>(info.get());
  const InterfaceRef plain = Processor::MakeInterfaceRef<Processor::RefObject>(info.get());
  for (const InterfaceRef* given : {&typed, &plain}) {
    // Read anew for each reference. Inside the block the cast must hold exactly one more
    // reference, and once the block ends the count must be back at this value.
    const uint32_t before = info->RefCount();
    {
      const ResultRef<ExportInterfaceInfo> cast = CastReference<ExportInterfaceInfo>(*given);
      EXPECT_EQ(cast.get(), info.get());
      EXPECT_EQ(info->RefCount(), before + 1);
    }
    EXPECT_EQ(info->RefCount(), before) << "the argument keeps its own reference";
  }
  EXPECT_FALSE(CastReference<ExportInterfaceInfo>(
      Processor::MakeInterfaceRef<Processor::InterfaceDescription>(description.get())))
      << "unsupported";

  auto standIn = ResultRef<Processor::testing::BoundStandIn>::Adopt(
      new Processor::testing::BoundStandIn());
  const InterfaceRef bound = Processor::MakeInterfaceRef<Processor::Surrogate>(standIn.get());
  // The object answers with a surrogate, but with no wrapper installed there is nothing to turn it
  // into an ExportInterfaceInfo, so the cast gives null.
  EXPECT_FALSE(CastReference<ExportInterfaceInfo>(bound)) << "no proxy without a wrapper";
  gProxy = MakeInfo({}, description.get(), 0x77);
  Processor::SetBoundReferenceWrapper(&WrapWithProxy);
  const ResultRef<ExportInterfaceInfo> proxied = CastReference<ExportInterfaceInfo>(bound);
  // Cleared straight after the one cast that needs it, because the wrapper is process-wide and
  // would affect later tests.
  Processor::SetBoundReferenceWrapper(nullptr);
  EXPECT_EQ(proxied.get(), gProxy.get());
  EXPECT_EQ(gWrappedId, ExportInterfaceInfo::kInterfaceId);
  // Releases the global's reference so that the info object does not outlive the test.
  gProxy = {};
  // Neither the failed cast nor the wrapped one may leave a reference behind, so only the two held
  // by this test remain.
  EXPECT_EQ(standIn->RefCount(), 2u) << "the stand-in and the bound reference";
}

// The four rows stand in the built-in table between "Kestrum.Computer" and
// the Global service rows, and the table still holds its last segment.
TEST(ExportRows, JoinTheBuiltinTableInOrder) {
  const auto rows = Processor::BuiltinRows();
  // Gives the index of the first row with this id, or -1 when there is none. The result is signed
  // so that -1 can be told apart from an index.
  const auto at = [&](uint32_t id) {
    for (size_t i = 0; i < rows.size(); i++) {
      if (rows[i].id == id) return static_cast<ptrdiff_t>(i);
    }
    return ptrdiff_t{-1};
  };
  const auto exports = Processor::ExportBuiltinRows();
  ASSERT_EQ(exports.size(), 4u);
  const ptrdiff_t first = at(ExportInterfaceInfo::kInterfaceId);
  // Has to stop the test rather than merely record a failure, because first is used as an index
  // below and -1 would read outside the table.
  ASSERT_GE(first, 0);
  for (size_t i = 0; i < exports.size(); i++) EXPECT_EQ(rows[first + i].id, exports[i].id);
  // With four rows starting at first, the next segment begins at first + 4 and the previous one
  // ends at first - 1. A row missing or inserted at either joint makes one of these two checks
  // fail.
  EXPECT_EQ(rows[first + 4].id, Processor::GlobalServiceBuiltinRows()[0].id);
  EXPECT_EQ(rows[first - 1].id, Processor::ComputerBuiltinRows()[0].id);
  const auto last = Processor::ContextBuiltinRows();
  EXPECT_EQ(rows[rows.size() - 1].id, last[last.size() - 1].id) << "no row was dropped";
}

// The services through the Global object, and the handler of
// CreateExportInterfaceInfo as a remote caller reaches it.
TEST_F(ExportInfo, ServicesOfTheGlobalObject) {
  const ResultRef<Processor::Global> global = Processor::GetGlobalObject();
  const auto getter = Processor::InterfaceCast<GlobalGetExportInstance>(
      global->GetInterface(GlobalGetExportInstance::kInterfaceId));
  ASSERT_TRUE(getter);
  // Held across the service call so that an instance already exists. The service must return that
  // one instead of creating its own.
  const ResultRef<Export> held = GetExportInstance();
  EXPECT_EQ(getter->GetExportInstance().get(), held.get());

  const auto creator = Processor::InterfaceCast<GlobalCreateExportInterfaceInfo>(
      global->GetInterface(GlobalCreateExportInterfaceInfo::kInterfaceId));
  ASSERT_TRUE(creator);
  const auto description = Description();
  const auto parents = testing::VectorEnumerator::Make({Variant(u"2707565862")});
  // The arguments stand in parameter order: id, parent ids, description, sub-interface flag. The
  // id is given as text above the signed 32-bit range, so the handler has to convert it unsigned
  // as well.
  Variant arguments[4] = {
      Variant(u"2707565862"),
      Processor::MakeInterfaceVariant(Processor::MakeInterfaceRef<Enumerator>(parents.get())),
      Processor::MakeInterfaceVariant(
          Processor::MakeInterfaceRef<Processor::InterfaceDescription>(description.get())),
      Variant(true)};
  // Called directly through the method record, so the conversion from variants to typed arguments
  // is tested along with the service.
  const auto handler = kGlobalCreateExportInterfaceInfoRecord.methods[0].handler;
  Variant result;
  GlobalCreateExportInterfaceInfo* service = creator.get();
  handler(&result, service, arguments);
  // The handler returns the object inside a variant, so it is converted back to the interface
  // before its fields can be checked.
  const auto info = Processor::InterfaceCast<ExportInterfaceInfo>(
      Processor::ConvertVariantToInterface(result, ExportInterfaceInfo::kInterfaceId));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Id(), 2707565862u);
  EXPECT_TRUE(info->IsSubinterface());
  EXPECT_EQ(Ids(info->ParentsId().get()), (std::vector<uint32_t>{2707565862u}));

  // The empty variant takes the enumerator's place while the description is the valid one from
  // above, so the missing enumerator alone accounts for the error.
  Variant missing[4] = {Variant(1u), Variant(), arguments[2], Variant(false)};
  EXPECT_EQ(testing::CodeOfCall([&] { handler(&result, service, missing); }), 0x10001u);
}

}  // namespace
}  // namespace Kestrum
