/*
 * Tests the interface records of the enumerator family by finding their methods by name and
 * calling the handlers with Variant arguments, as a dynamic caller would. Small recording facets
 * stand behind the handlers: a handler converts its arguments, calls the facet, and the test then
 * reads both the recorded arguments and the Variant the handler wrote. The last test goes from the
 * built-in rows to the descriptions they make, and then through a real registration. The hook that
 * builds an enumerator from a Variant and the process registry are shared state, so the tests that
 * touch them set them up themselves.
 */
#include "enumerators/enumerator_records.h"

#include <gtest/gtest.h>

#include <span>

#include "enumerators/enumerator_test_support.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/interface_impl.h"
#include "interfaces/interface_variant.h"
#include "interfaces/registry_test_support.h"

namespace Kestrum::testing {
namespace {

using Processor::InterfaceRecord;
using Processor::InterfaceRef;
using Processor::ResultRef;
using Processor::Variant;
using Processor::testing::FakeRegistryScope;

// Runs `call` and gives the code of the Common::Error it raised, or 0 when it returned normally.
// Other exception types pass through and fail the test.
uint32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& error) {
    return error.Record().Code();
  }
  return 0;
}

TEST(EnumeratorRecords, EveryRecordIsWellFormedWithItsHandlers) {
  const InterfaceRecord* records[] = {
      &kEnumeratorRecord,           &kEnumeratorSlicerRecord,   &kFastEnumeratorRecord,
      &kFastEnumeratorExRecord,     &kEnumeratorReporterRecord, &kEnumeratorProjectorRecord,
      &kEnumeratorSorterRecord,     &kEnumeratorMarshallerRecord,
      &kObjectEnumeratorTranslatorRecord, &kObjectReceiverRecord,
  };
  // The checks are EXPECTs labelled with the record's name, so one bad record does not hide the
  // state of those after it.
  for (const InterfaceRecord* r : records) {
    EXPECT_TRUE(Processor::RecordIsWellFormed(*r)) << r->name;
    EXPECT_TRUE(Processor::RecordHandlersPresent(*r)) << r->name;
  }
}

// The record lists its constructor as "CreateByVariant", so the lookup of "CreateInstance" has to
// miss instead of falling back to it.
TEST(EnumeratorRecords, TheConstructorIsFoundOnlyByItsParameter) {
  EXPECT_EQ(Processor::FindConstructorByName(kEnumeratorRecord, "CreateInstance"), nullptr);
  const Processor::ConstructorRecord* byVariant =
      Processor::FindConstructorByName(kEnumeratorRecord, "CreateByVariant");
  ASSERT_NE(byVariant, nullptr);
  EXPECT_EQ(byVariant->id, 0x3efe8631u);

  // Without the expressions' hook it cannot build anything.
  Variant arguments[1] = {Variant(int32_t{1})};
  Variant result;
  EXPECT_EQ(CodeOf([&] { byVariant->handler(&result, arguments); }), 0x10001u);
  SetEnumeratorFromVariant([](const Variant& value) -> ResultRef<Enumerator> {
    if (value.Tag() == Processor::TEmpty) return {};
    return VectorEnumerator::Make({value});
  });
  FakeRegistryScope registry;
  byVariant->handler(&result, arguments);
  ResultRef<Enumerator> made =
      Processor::QueryInterface<Enumerator>(Processor::VariantInterface(result));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Value().ToLong(), 1);
  arguments[0] = Variant();
  // `result` still holds the enumerator of the previous call, so the TEmpty expected next shows
  // that the handler overwrites it when the hook answers null.
  byVariant->handler(&result, arguments);
  EXPECT_EQ(result.Tag(), Processor::TEmpty);  // a null enumerator
  // The hook is process-wide and would outlast this test; the 0x10001 check above relies on none
  // being installed.
  SetEnumeratorFromVariant(nullptr);
}

// Records the slice it was asked for; answers no enumerator.
class RecordingSlicer final : public EmptyEnumeratorOf<EnumeratorSlicer> {
 public:
  // Answering null lets the test see how the handler turns a missing enumerator into a Variant.
  ResultRef<Enumerator> Slice(uint32_t start, OptionalULong finish, OptionalULong step) override {
    lastStart = start;
    lastFinish = finish;
    lastStep = step;
    return {};
  }
  // Starts at 0 while the test passes 2, so a handler that never reached Slice is noticed.
  uint32_t lastStart = 0;
  OptionalULong lastFinish;
  OptionalULong lastStep;
};

// Start stays 2 and step stays empty in all cases; only the finish varies, so a difference in the
// outcome comes from that argument's conversion.
TEST(EnumeratorRecords, TheSliceHandlerPassesAnEmptyFinishAsAbsent) {
  const Processor::MethodRecord* slice =
      Processor::FindMethodByName(kEnumeratorSlicerRecord, "Slice", false);
  ASSERT_NE(slice, nullptr);
  struct Case {
    const char* name;
    Variant finish;
    bool present;
    uint32_t value;
    uint32_t code;
  };
  // The text "12" is converted to the number 12 and arrives as a present finish, whereas "twelve"
  // raises the conversion error and leaves nothing to compare.
  const Case cases[] = {
      {"TEmpty is absent", Variant(), false, 0, 0},
      {"a number", Variant(uint32_t{9}), true, 9, 0},
      {"a text holding a number", Variant(u"12"), true, 12, 0},
      {"a text that is no number fails the conversion", Variant(u"twelve"), false, 0,
       Processor::kErrorVariantConversion},
  };
  for (const Case& c : cases) {
    // A new slicer per case keeps one case's recorded slice from satisfying the next.
    auto slicer = ResultRef<RecordingSlicer>::Adopt(new RecordingSlicer());
    Variant arguments[3] = {Variant(int32_t{2}), c.finish, Variant()};
    // Preset to 5 so that the TEmpty checked at the end can only come from the handler's own
    // write.
    Variant result(int32_t{5});
    // Converted to the facet type first, because the address of a facet can differ from that of
    // the object implementing it.
    EnumeratorSlicer* target = slicer.get();
    const uint32_t code = CodeOf([&] { slice->handler(&result, target, arguments); });
    EXPECT_EQ(code, c.code) << c.name;
    // The conversion fails before Slice is called, so the recorded fields still hold their initial
    // values.
    if (code != 0) continue;
    EXPECT_EQ(slicer->lastStart, 2u) << c.name;
    EXPECT_EQ(slicer->lastFinish.Present(), c.present) << c.name;
    if (c.present) {
      EXPECT_EQ(slicer->lastFinish.value, c.value) << c.name;
    }
    EXPECT_FALSE(slicer->lastStep.Present()) << c.name;
    EXPECT_EQ(result.Tag(), Processor::TEmpty) << c.name;  // no enumerator: TEmpty
  }
}

// Answers "Kestrum.Sequence" with itself, as a sequence object would.
class FakeSequence final : public Processor::Interface {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    if (id != kSequenceInterfaceId) return {};
    // Adopt takes over a reference without adding one, so the count is raised first; otherwise
    // releasing the answer would drop a reference the caller still owns.
    AddRef();
    return InterfaceRef::Adopt(static_cast<Processor::RefObject*>(this),
                               Processor::MetaClassOf<Processor::RefObject>());
  }
};

// Keeps only the address of the condition, without a reference, so the test must hold the sequence
// until it has compared the two.
class RecordingReporter final : public EmptyEnumeratorOf<EnumeratorReporter> {
 public:
  ResultRef<Enumerator> Query(const InterfaceRef& where) override {
    // Reduced to the root object so that identity can be compared whichever interface the
    // reference came in through.
    lastWhere = InterfaceRef::ToRefObject(where).get();
    return VectorEnumerator::Make({});
  }
  Processor::RefObject* lastWhere = nullptr;
};

// A missing `where` and an object that answers no sequence raise the same 0x10001; only the third
// call gets as far as Query.
TEST(EnumeratorRecords, QueryTakesARequiredSequenceAndAnswersAnEnumerator) {
  FakeRegistryScope registry;
  const Processor::MethodRecord* query =
      Processor::FindMethodByName(kEnumeratorReporterRecord, "Query", false);
  ASSERT_NE(query, nullptr);
  auto reporter = ResultRef<RecordingReporter>::Adopt(new RecordingReporter());
  EnumeratorReporter* target = reporter.get();
  Variant result;

  Variant none[1] = {Variant()};
  EXPECT_EQ(CodeOf([&] { query->handler(&result, target, none); }), 0x10001u);
  // A genuine interface reference of the wrong kind: it shows that the handler asks for the
  // sequence interface and does not settle for a non-empty argument.
  auto notASequence = ResultRef<VectorEnumerator>(VectorEnumerator::Make({}));
  Variant wrong[1] = {Processor::MakeInterfaceVariant(
      Processor::MakeInterfaceRef<Enumerator>(notASequence.get()))};
  EXPECT_EQ(CodeOf([&] { query->handler(&result, target, wrong); }), 0x10001u);

  auto sequence = ResultRef<FakeSequence>::Adopt(new FakeSequence());
  Variant where[1] = {Processor::MakeInterfaceVariant(
      Processor::MakeInterfaceRef<Processor::RefObject>(sequence.get()))};
  query->handler(&result, target, where);
  EXPECT_EQ(reporter->lastWhere, static_cast<Processor::RefObject*>(sequence.get()));
  InterfaceRef answer = Processor::VariantInterface(result);
  EXPECT_EQ(answer.Id(), Enumerator::kInterfaceId);
}

// Rows are compared by position, so moving, adding or dropping a row in the table has to be
// matched in `expected`.
TEST(EnumeratorRecords, TheBuiltInRowsRegisterTheFamilyInTableOrder) {
  std::span<const Processor::BuiltinRow> rows = Processor::EnumeratorBuiltinRows();
  constexpr auto kSub = Processor::BuiltinKind::kSubinterface;
  constexpr auto kInterface = Processor::BuiltinKind::kInterface;
  struct Row {
    uint32_t id;
    Processor::BuiltinKind kind;
    const char* name;
  };
  const Row expected[] = {
      {Enumerator::kInterfaceId, kInterface, "Kestrum.Enumerator"},
      {EnumeratorSlicer::kInterfaceId, kSub, "Kestrum.EnumeratorSlicer"},
      {FastEnumerator::kInterfaceId, kSub, "Kestrum.FastEnumerator"},
      {FastEnumeratorEx::kInterfaceId, kSub, "Kestrum.FastEnumeratorEx"},
      {EnumeratorMarshaller::kInterfaceId, kInterface, "Kestrum.EnumeratorMarshaller"},
      {ObjectReceiver::kInterfaceId, kInterface, "Kestrum.ObjectReceiver"},
      {ObjectEnumeratorTranslator::kInterfaceId, kInterface, "Kestrum.ObjectEnumeratorTranslator"},
      {EnumeratorReporter::kInterfaceId, kSub, "Kestrum.EnumeratorReporter"},
      {EnumeratorProjector::kInterfaceId, kSub, "Kestrum.EnumeratorProjector"},
      {EnumeratorSorter::kInterfaceId, kSub, "Kestrum.EnumeratorSorter"},
  };
  // Must stop the test on a mismatch, since the loop below indexes `expected` by the number of
  // rows.
  ASSERT_EQ(rows.size(), std::size(expected));
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].id, expected[i].id) << expected[i].name;
    EXPECT_EQ(rows[i].kind, expected[i].kind) << expected[i].name;
    ASSERT_NE(rows[i].describe, nullptr) << expected[i].name;
    ResultRef<Processor::InterfaceDescription> description = rows[i].describe();
    EXPECT_EQ(description->GetId(), expected[i].id) << expected[i].name;
    EXPECT_EQ(description->GetName(), expected[i].name) << expected[i].name;
    // Only subinterface rows are checked for a parent and a factory; the parent of these is
    // Enumerator itself.
    if (expected[i].kind == kSub) {
      EXPECT_EQ(rows[i].parentId, Enumerator::kInterfaceId) << expected[i].name;
      EXPECT_NE(rows[i].makeFactory, nullptr) << expected[i].name;
    }
  }

  // Registration writes to the process-wide registry, so it runs against a fresh one.
  Processor::testing::FreshProcessRegistry fresh;
  ASSERT_TRUE(Processor::RegisterBuiltinInterfaces());
  ResultRef<Processor::GlobalInterfaceRegistry> registry = Processor::GetProcessInterfaceRegistry();
  ResultRef<Processor::InterfaceDescription> described =
      registry->GetDescriptionChain(ObjectReceiver::kInterfaceId);
  ASSERT_TRUE(described);
  // Finding a member by name shows that the registered description carries its methods and not
  // just its id and name.
  EXPECT_TRUE(described->QueryMemberByName("ReceiveObject", false));
}

}  // namespace
}  // namespace Kestrum::testing
