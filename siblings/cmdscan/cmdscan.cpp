// The C entry points: a handle is one parser instance holding the
// diagnostics of its last parse. Nothing throws out of them.
#include "siblings/cmdscan/cmdscan.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "siblings/cmdscan/sequence_parser.h"
#include "siblings/memhost/memhost.h"

namespace {

// The line tag of the parser's rejections, and the error byte form's
// version.
constexpr uint32_t kRejectionTagA = 0x5c3a9d17;
constexpr uint32_t kRejectionTagB = 0x0e47b2a4;
constexpr uint8_t kErrorBytesVersion = 0x01;
constexpr size_t kEntryHead = 6;

struct Instance {
  std::vector<uint8_t> commands;  // the command buffer of the last parse; empty for none
};

void PutU16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  PutU16(out, v);
  PutU16(out, v >> 16);
}

// One record with no fields and no sub-error, in the error byte form.
std::vector<uint8_t> ErrorBytes(const std::string& text) {
  std::vector<uint8_t> out;
  out.push_back(kErrorBytesVersion);
  PutU32(out, CMDSCAN_ERROR_SYNTAX);
  PutU32(out, kRejectionTagA);
  PutU32(out, kRejectionTagB);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);  // the text's end
  out.push_back(0);  // no fields
  return out;
}

std::vector<uint8_t> ErrorCommands(const Cmdscan::Rejection& rejection) {
  const std::string text = "Syntax error at position " + std::to_string(rejection.position) +
                           ": expected " + rejection.expected + ".";
  const std::vector<uint8_t> payload = ErrorBytes(text);
  std::vector<uint8_t> out;
  PutU32(out, 1);
  PutU16(out, static_cast<uint32_t>(kEntryHead + payload.size()));
  PutU16(out, CMDSCAN_ENTRY_ERROR);
  PutU16(out, 0);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Null when no memory can be had.
char16_t* Units(const uint16_t* units, size_t count) {
  auto* out = static_cast<char16_t*>(KestrumAlloc((count + 1) * sizeof(char16_t)));
  if (out == nullptr) return nullptr;
  if (count != 0) std::memcpy(out, units, count * sizeof(char16_t));
  out[count] = 0;
  return out;
}

}  // namespace

void* SequenceParserCreate(void) { return new (std::nothrow) Instance(); }

char16_t* SequenceParserGetEncodedByText(void* handle, const char16_t* text) {
  if (handle == nullptr || text == nullptr) return nullptr;
  auto* instance = static_cast<Instance*>(handle);
  instance->commands.clear();
  // Scanning stops one past the bound: a longer text is refused unread.
  size_t length = 0;
  while (length <= CMDSCAN_MAX_TEXT_UNITS && text[length] != 0) ++length;
  try {
    const std::vector<uint16_t> program = Cmdscan::ParseSequenceText(text, length);
    if (char16_t* out = Units(program.data(), program.size())) return out;
    instance->commands = ErrorCommands({0, "memory for the program"});
  } catch (const Cmdscan::Rejection& rejection) {
    try {
      instance->commands = ErrorCommands(rejection);
    } catch (const std::bad_alloc&) {
      instance->commands.clear();
    }
  } catch (const std::bad_alloc&) {
    try {
      instance->commands = ErrorCommands({0, "memory for the program"});
    } catch (const std::bad_alloc&) {
      instance->commands.clear();
    }
  }
  return Units(nullptr, 0);
}

void* SequenceParserGetCommandBuffer(void* handle) {
  if (handle == nullptr) return nullptr;
  const std::vector<uint8_t>& commands = static_cast<Instance*>(handle)->commands;
  if (commands.empty()) return nullptr;
  void* out = KestrumAlloc(commands.size());
  if (out == nullptr) return nullptr;
  std::memcpy(out, commands.data(), commands.size());
  return out;
}

int32_t SequenceParserDelete(void* handle) {
  delete static_cast<Instance*>(handle);
  return 0;
}
