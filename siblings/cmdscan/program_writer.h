// The units of a PathRover program as the parser writes them: instruction
// codes, and constants in the same forms the library's sequence compiler
// gives the same values (integers, doubles, identifier and UTF-8 text byte
// strings, the empty constant). Owned by one parse; one thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Cmdscan {

constexpr uint16_t kHeader = 0x410;
constexpr uint16_t kCodeConstant = 0x102;
constexpr uint16_t kCodeVariable = 0x103;
constexpr uint16_t kCodeNot = 0x123;

class ProgramWriter {
 public:
  ProgramWriter() { units_.push_back(kHeader); }

  void Code(uint16_t code) { units_.push_back(code); }
  void Signed(int64_t value);
  void Unsigned(uint64_t value);
  void Double(double value);
  // An identifier (byte string of kind 0) or a text as UTF-8 (kind 1).
  void Identifier(const std::string& name) { ByteString(name, 0); }
  void Text(const std::u16string& text);
  void Empty() { units_.push_back(0x8000); }

  const std::vector<uint16_t>& Units() const { return units_; }

 private:
  void Integer(bool negative, uint64_t magnitude);
  void ByteString(const std::string& bytes, uint16_t kindBits);
  void Payload(uint64_t value) { units_.push_back(static_cast<uint16_t>((value & 0x7FFF) + 0x1000)); }

  std::vector<uint16_t> units_;
};

// UTF-16 to UTF-8, a lone surrogate as U+FFFD.
std::string ToUtf8(const std::u16string& text);

}  // namespace Cmdscan
