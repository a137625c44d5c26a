// libFuzzer harness for the sequence text parser (seeds in
// fuzz/corpus/sequence_parser): the input as UTF-16 units up to the first
// 0. An accepted text must give a program that decodes and, run over
// stack-keeping handlers, leaves one value (none for white space); a
// refused one a single readable error entry. Never a crash or a hang.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/error_record.h"
#include "expressions/pathrover_executor.h"
#include "siblings/cmdscan/cmdscan.h"
#include "siblings/memhost/memhost.h"

namespace {

int depth = 0;  // the operand stack's height during a run

class StackHandler final : public Kestrum::InstructionHandler {
 public:
  explicit StackHandler(int change) : change_(change) {}
  void Execute(Processor::RefObject*, Processor::Variant&, Processor::RefObject*) override {
    // An operator needs its operands on the stack.
    if (change_ < 0 && depth < 1 - change_) __builtin_trap();
    if (change_ == 0 && depth < 1) __builtin_trap();
    depth += change_;
  }

 private:
  int change_;
};

void Fill(Kestrum::InstructionSet& set) {
  auto add = [&](uint16_t code, int change) {
    set.Register(code, Processor::ResultRef<Kestrum::InstructionHandler>::Adopt(new StackHandler(change)));
  };
  add(0x102, 1);
  add(0x103, 1);
  for (uint16_t code : {0x121, 0x122, 0x141, 0x142, 0x143, 0x144, 0x145, 0x211, 0x212, 0x213, 0x214, 0x215}) {
    add(code, -1);
  }
  add(0x123, 0);
  add(0x201, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  Kestrum::SetInstructionSetFiller(&Fill);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  text.resize(std::char_traits<char16_t>::length(text.c_str()));

  void* handle = SequenceParserCreate();
  char16_t* out = SequenceParserGetEncodedByText(handle, text.c_str());
  std::vector<uint16_t> units;
  for (const char16_t* p = out; *p != 0; ++p) units.push_back(*p);
  KestrumFree(out);
  auto* commands = static_cast<uint8_t*>(SequenceParserGetCommandBuffer(handle));
  SequenceParserDelete(handle);

  if (!units.empty()) {
    if (commands != nullptr || units[0] != 0x410) __builtin_trap();
    depth = 0;
    try {
      Kestrum::CreateExecutor(units.data(), units.size(), nullptr)->Run();
    } catch (const Common::Error&) {
      __builtin_trap();  // an accepted program always decodes and runs
    }
    bool blank = true;
    for (char16_t c : text) blank = blank && (c == ' ' || c == '\t' || c == '\r' || c == '\n');
    if (depth != (blank ? 0 : 1)) __builtin_trap();
    return 0;
  }
  if (commands == nullptr) __builtin_trap();
  const uint32_t count = commands[0] | commands[1] << 8 | commands[2] << 16 | commands[3] << 24;
  const uint32_t entry = commands[4] | commands[5] << 8;
  const uint32_t kind = commands[6] | commands[7] << 8;
  if (count != 1 || kind != CMDSCAN_ENTRY_ERROR || entry < 6) __builtin_trap();
  ErrorRecordRef error = ErrorRecord::Deserialize(commands + 10, entry - 6);
  if (!error || error.Code() != CMDSCAN_ERROR_SYNTAX) __builtin_trap();
  KestrumFree(commands);
  return 0;
}
