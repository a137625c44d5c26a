// libFuzzer harness for the bytecode constant decoder (seeds in
// fuzz/corpus/bytecode_constant): arbitrary units, decoded within the units
// given and turned into a Variant, by the constant object and in one step,
// and checked without a value.
// A fault must be a RoverError, never a read past the units, a crash or a
// hang.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/bytecode_constant.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every fault is printed by the PathRover error factory; keep the output quiet.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint16_t> units(size / 2);
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  size_t offset = 0;
  // Decode constants back to back, as the evaluator walks a sequence.
  while (offset < units.size()) {
    // The check of a constant nothing reads answers what decoding it does:
    // the same units, or an error of the same code.
    uint32_t checked = 0;
    uint32_t checkedCode = 0;
    try {
      checked = Kestrum::CheckConstant(units.data() + offset, units.size() - offset);
    } catch (const Kestrum::RoverError& e) {
      checkedCode = e.Code();
    }
    try {
      uint32_t count = 0;
      auto constant = Kestrum::DecodeBytecodeConstant(units.data() + offset,
                                                      units.size() - offset, &count);
      if (count == 0 || count > units.size() - offset) __builtin_trap();
      Kestrum::ConstantToVariant(*constant);
      // The one-step decoder of a program's first run reads the same.
      uint32_t atOnce = 0;
      Kestrum::DecodeConstantValue(units.data() + offset, units.size() - offset, &atOnce);
      if (atOnce != count) __builtin_trap();
      if (checkedCode != 0 || checked != count) __builtin_trap();
      offset += count;
    } catch (const Kestrum::RoverError& e) {
      if (checkedCode != e.Code()) __builtin_trap();
      break;
    }
  }
  return 0;
}
