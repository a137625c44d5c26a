// A test copy of the shared library (libkesthub_providers_probe.so: the
// library's objects, its load and unload, the parser's lazy stubs and this
// file) with one more entry point, which uses what the library's own
// start-up installed: the "Kestrum.Sequence" String constructor through its
// record, queries with sequence conditions (parsed and built by calls) and
// a prepared program run. It installs nothing itself. Used by
// providers_library_test, which loads it as a foreign module does.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "enumerators/list_enumerator.h"
#include "enumerators/typed_enumerators.h"
#include "expressions/expression_records.h"
#include "expressions/instruction_sink.h"
#include "expressions/prepared_sequence.h"
#include "expressions/property_evaluator.h"
#include "expressions/sequence_impl.h"
#include "interfaces/interface_variant.h"
#include "interfaces/person_test_support.h"

namespace {

using Kestrum::Enumerator;
using Kestrum::Sequence;
using Processor::ResultRef;
using Processor::Variant;
using Processor::testing::TestPerson;
using Processor::testing::TestPersonObject;

std::string CodeText(const Common::Error& e) {
  char text[32];
  std::snprintf(text, sizeof text, "error 0x%x", e.Code());
  return text;
}

// The sequence the String constructor of the record makes from `text`.
ResultRef<Sequence> FromText(const char16_t* text) {
  const Processor::InterfaceRecord& record = Kestrum::kSequenceRecord;
  for (uint32_t i = 0; i < record.constructorCount; i++) {
    const Processor::ConstructorRecord& constructor = record.constructors[i];
    if (constructor.parameterCount != 1) continue;
    Variant arguments[1] = {Variant(text)};
    Variant result;
    constructor.handler(&result, arguments);
    return Processor::QueryInterface<Sequence>(Processor::VariantInterface(result));
  }
  return {};
}

// The ages of the people a query with `where` keeps.
std::string Kept(const std::vector<ResultRef<TestPerson>>& people, Sequence* where) {
  std::vector<ResultRef<Processor::RefObject>> items;
  for (const auto& p : people) items.push_back(ResultRef<Processor::RefObject>(p.get()));
  auto list = Kestrum::SortedListEnumerator<Kestrum::ObjectElements<Kestrum::AnyObject>>::Make(items);
  ResultRef<Enumerator> result = list->Query(Processor::MakeInterfaceRef<Sequence>(where));
  std::string ages;
  for (; result->IsValid(); result->Next()) {
    ResultRef<TestPerson> person =
        Processor::QueryInterface<TestPerson>(Processor::VariantInterface(result->Value()));
    if (!ages.empty()) ages += ',';
    ages += std::to_string(person->age.ToLong());
  }
  return ages;
}

std::string Run() {
  std::vector<ResultRef<TestPerson>> people;
  const char* names[] = {"ab", "cd", "ab", "ab"};
  for (int i = 0; i < 4; i++) people.push_back(TestPersonObject::Make(names[i], Variant(int32_t{i * 3})));
  std::string report;

  ResultRef<Sequence> parsed = FromText(u"Name = 'ab' and Age < 5");
  report += "string constructor: ";
  report += parsed ? "sequence" : "none";
  report += "\nquery by text: " + Kept(people, parsed.get());

  ResultRef<Sequence> built = Kestrum::SequenceImpl::Create();
  built->Variable("Name", Variant());
  built->Constant(Variant(u"cd"));
  built->Equal();
  report += "\nquery by calls: " + Kept(people, built.get());

  // The parsed sequence's program, run again into an evaluator of its own.
  ResultRef<Kestrum::PrepareProvider> provider = Processor::QueryInterface<Kestrum::PrepareProvider>(
      Processor::MakeInterfaceRef<Sequence>(parsed.get()));
  const Processor::String text = provider->GetText();
  ResultRef<Kestrum::PathRoverProgram> program = Kestrum::CreateExecutor(
      reinterpret_cast<const uint16_t*>(text.getBuffer()), static_cast<size_t>(text.length()), nullptr);
  ResultRef<Kestrum::PropertyEvaluator> evaluator = Kestrum::PropertyEvaluator::Make();
  program->AddSink(static_cast<Processor::RefObject*>(
      static_cast<Kestrum::InstructionSink*>(evaluator.get())));
  std::string results;
  for (const auto& p : people) {
    evaluator->SetObject(p.get());
    program->Run();
    results += evaluator->Result().ToBool() ? '1' : '0';
  }
  report += "\nprogram: " + results;
  return report;
}

}  // namespace

// Writes the report (lines "what: result") into `out`, NUL-terminated;
// false when it does not fit. Never throws.
extern "C" __attribute__((visibility("default"))) bool ProvidersProbeRun(char* out, unsigned size) {
  std::string report;
  try {
    report = Run();
  } catch (const Common::Error& e) {
    report = CodeText(e);
  } catch (...) {
    report = "exception";
  }
  if (report.size() + 1 > size) return false;
  std::memcpy(out, report.c_str(), report.size() + 1);
  return true;
}
