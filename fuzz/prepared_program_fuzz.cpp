// libFuzzer harness for prepared sequences made from text a peer sent
// (seeds in fuzz/corpus/prepared_program): the bytes as UTF-16 units are
// the text GetText hands across, made into a prepared sequence with one
// parameter object (source text goes through the parser, program text is
// taken as it is), which then evaluates a fixture object twice. A fault
// must be a Common::Error (a refused text or format, an undefined
// instruction, a constant that does not decode, a missing property, a
// too-large tree), never a read past the text, a crash or a hang.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "core/startup_steps.h"
#include "expressions/prepared_sequence.h"
#include "expressions/single_value_enumerator.h"
#include "interfaces/person_test_support.h"

namespace {

using Processor::ResultRef;
using Processor::Variant;

struct Fixture {
  ResultRef<Processor::testing::TestPerson> person;
  ResultRef<Kestrum::Enumerator> parameters;
};

Fixture& TheFixture() {
  static Fixture fixture = [] {
    Fixture f;
    f.person = Processor::testing::TestPersonObject::Make("ab", Variant(int32_t{3}), "here");
    f.person->address = Processor::testing::TestPersonObject::Make("cd", Variant(int32_t{4}));
    return f;
  }();
  return fixture;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  Processor::StartupEnumeratorConstructor();
  Processor::StartupPreparedSequences();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char16_t> units(size / 2);
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  Fixture& fixture = TheFixture();
  try {
    const Processor::String text(units.data(), static_cast<int32_t>(units.size()));
    Processor::InterfaceRef object = Processor::MakeInterfaceRef(fixture.person.get());
    ResultRef<Kestrum::ObjectList> list = Kestrum::CreateObjectList(&object, 1);
    ResultRef<Kestrum::Enumerator> parameters = list->NewEnumerator();
    ResultRef<Kestrum::Sequence> prepared = Kestrum::CreatePrepareProvider(text, parameters.get());
    ResultRef<Kestrum::Evaluator> evaluator = Processor::QueryInterface<Kestrum::Evaluator>(
        Processor::MakeInterfaceRef<Kestrum::Sequence>(prepared.get()));
    if (!evaluator) __builtin_trap();
    for (int run = 0; run < 2; ++run) {
      try {
        evaluator->Evaluate(fixture.person.get());
      } catch (const Common::Error&) {
      }
    }
  } catch (const Common::Error&) {
  }
  return 0;
}
