// libFuzzer harness for PathRover programs (seeds in
// fuzz/corpus/pathrover_program): arbitrary units made into an executor and
// run twice over handlers for every code but 5. A fault must be a
// Common::Error (a refused selector, an undefined instruction, a constant
// that does not decode), never a read past the units, a crash or a hang.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "expressions/pathrover_executor.h"

namespace {

class CountingHandler final : public Kestrum::InstructionHandler {
 public:
  void Execute(Processor::RefObject*, Processor::Variant& accumulator,
               Processor::RefObject*) override {
    // Only decoded constants reach the accumulator: never TInterface,
    // TVariant or TError.
    const auto tag = accumulator.Tag();
    if (tag == Processor::TInterface || tag == Processor::TVariant || tag == Processor::TError) {
      __builtin_trap();
    }
  }
};

void Fill(Kestrum::InstructionSet& set) {
  for (uint16_t code = 0; code < Kestrum::kInstructionTableSize; ++code) {
    if (code != 5) {
      set.Register(code, Processor::ResultRef<Kestrum::InstructionHandler>::Adopt(new CountingHandler()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  Kestrum::SetInstructionSetFiller(&Fill);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint16_t> units(size / 2);
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  try {
    auto program = Kestrum::CreateExecutor(units.data(), units.size(), nullptr);
    for (int run = 0; run < 2; ++run) {
      try {
        program->Run();
      } catch (const Common::Error&) {
      }
    }
  } catch (const Common::Error&) {
  }
  return 0;
}
