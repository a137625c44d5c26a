// DoSerializeErrorFormat and the rendering of error chains. Thread-safe:
// any thread; nothing is shared.
#include "siblings/locfmt/error_text.h"

#include <cstring>
#include <string_view>

#include "siblings/locfmt/boundary.h"
#include "siblings/locfmt/locfmt.h"
#include "siblings/locfmt/number_text.h"

namespace Locfmt {
namespace {

constexpr uint8_t kNarrowField = 'A';
constexpr uint8_t kWideField = 'W';
constexpr uint8_t kNumberField = 'N';
constexpr size_t kNumberFieldSize = 8;
constexpr int32_t kFieldHexDigits = 8;

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t ReadU64(const uint8_t* p) { return ReadU32(p) | static_cast<uint64_t>(ReadU32(p + 4)) << 32; }

// The texts of the byte form are written one UTF-16 unit at a time, so a
// character beyond U+FFFF arrives as its two surrogates of three bytes each
// (0xED 0xA0..0xBF ..), which strict UTF-8 decoders refuse. Read here: one
// to three bytes per unit as the byte form's writer makes them (0xE0 needs a
// second byte from 0xA0), and also the four-byte forms of other writers.
// Answers the code point or unit at text[i] and moves i past it; -1 for a
// byte that starts no sequence, with i moved past that byte.
int32_t NextUnit(const uint8_t* text, size_t& i, size_t length) {
  auto continuation = [&](size_t at) { return at < length && (text[at] & 0xC0) == 0x80; };
  const uint8_t b0 = text[i];
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && continuation(i + 1)) {
    const int32_t c = ((b0 & 0x1F) << 6) | (text[i + 1] & 0x3F);
    i += 2;
    return c;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && continuation(i + 1) && continuation(i + 2) &&
      !(b0 == 0xE0 && text[i + 1] < 0xA0)) {
    const int32_t c = ((b0 & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
    i += 3;
    return c;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3) &&
      !(b0 == 0xF0 && text[i + 1] < 0x90) && !(b0 == 0xF4 && text[i + 1] >= 0x90)) {
    const int32_t c = ((b0 & 0x07) << 18) | ((text[i + 1] & 0x3F) << 12) | ((text[i + 2] & 0x3F) << 6) |
                      (text[i + 3] & 0x3F);
    i += 4;
    return c;
  }
  i += 1;
  return -1;
}

bool ValidUtf8(const uint8_t* text, size_t length) {
  size_t i = 0;
  while (i < length) {
    if (NextUnit(text, i, length) < 0) return false;
  }
  return true;
}

// Only for texts ValidUtf8 accepted.
void PutUtf8(TextSink& out, const uint8_t* text, size_t length) {
  size_t i = 0;
  while (i < length) {
    const int32_t c = NextUnit(text, i, length);
    out.PutCodePoint(static_cast<uint32_t>(c < 0 ? 0xFFFD : c));
  }
}

// One field of a record, pointing into the block.
struct Field {
  std::string_view name;
  uint8_t type = 0;
  const uint8_t* value = nullptr;
  size_t length = 0;  // bytes of an "A" or "W" value, without its 0
};

// Reads the text up to its 0 byte, which must lie before `end`.
const uint8_t* FindEnd(const uint8_t* at, const uint8_t* end) {
  const void* zero = std::memchr(at, 0, static_cast<size_t>(end - at));
  return static_cast<const uint8_t*>(zero);
}

// A cursor over one record's fields, a value of one call; Next answers
// false at the closing 0 byte (`closed` set) or at a fault (`closed` clear).
class FieldReader {
 public:
  FieldReader(const uint8_t* at, const uint8_t* end) : at_(at), end_(end) {}

  bool Next(Field& field) {
    if (at_ >= end_) return false;
    if (*at_ == 0) {
      closed_ = true;
      ++at_;
      return false;
    }
    const uint8_t* name_end = FindEnd(at_, end_);
    if (name_end == nullptr || end_ - name_end < 3) return false;
    field.name = std::string_view(reinterpret_cast<const char*>(at_), static_cast<size_t>(name_end - at_));
    field.type = name_end[1];
    field.value = name_end + 2;
    if (field.type == kNumberField) {
      if (static_cast<size_t>(end_ - field.value) < kNumberFieldSize) return false;
      at_ = field.value + kNumberFieldSize;
      return true;
    }
    if (field.type != kNarrowField && field.type != kWideField) return false;
    const uint8_t* value_end = FindEnd(field.value, end_);
    if (value_end == nullptr) return false;
    field.length = static_cast<size_t>(value_end - field.value);
    if (field.type == kWideField && !ValidUtf8(field.value, field.length)) return false;
    at_ = value_end + 1;
    return true;
  }

  bool closed() const { return closed_; }
  const uint8_t* position() const { return at_; }

 private:
  const uint8_t* at_;
  const uint8_t* end_;
  bool closed_ = false;
};

void PutFieldValue(TextSink& out, const Field& field) {
  if (field.type == kNumberField) {
    out.PutBytes("0x");
    WriteHex(out, ReadU64(field.value), kFieldHexDigits);
  } else if (field.type == kWideField) {
    PutUtf8(out, field.value, field.length);
  } else {
    out.PutBytes(std::string_view(reinterpret_cast<const char*>(field.value), field.length));
  }
}

bool IsToken(const Field& field) {
  return field.name == "token" && field.type != kNumberField && field.length > 0;
}

struct Record {
  uint32_t code = 0;
  const uint8_t* text = nullptr;
  size_t text_length = 0;
  const uint8_t* fields = nullptr;
  const uint8_t* end = nullptr;  // after the closing 0
};

// Checks one record at `at`; false on any fault.
bool ReadRecord(const uint8_t* at, const uint8_t* end, Record& record) {
  record.code = ReadU32(at);
  const uint8_t* text = at + kErrorRecordHead;
  const uint8_t* text_end = FindEnd(text, end);
  if (text_end == nullptr) return false;
  if (!ValidUtf8(text, static_cast<size_t>(text_end - text))) return false;
  record.text = text;
  record.text_length = static_cast<size_t>(text_end - text);
  record.fields = text_end + 1;
  FieldReader reader(record.fields, end);
  Field field;
  while (reader.Next(field)) {
  }
  if (!reader.closed()) return false;
  record.end = reader.position();
  return true;
}

void PutRecord(TextSink& out, const Record& record) {
  if (record.text_length > 0) {
    PutUtf8(out, record.text, record.text_length);
  } else {
    out.PutBytes("Error 0x");
    WriteHex(out, record.code, kFieldHexDigits);
  }
  Field field;
  FieldReader tokens(record.fields, record.end);
  while (tokens.Next(field)) {
    if (!IsToken(field)) continue;
    out.Put(u' ');
    PutFieldValue(out, field);
  }
  if (record.text_length > 0) return;
  bool first = true;
  FieldReader others(record.fields, record.end);
  while (others.Next(field)) {
    if (IsToken(field) || field.name.empty()) continue;
    out.PutBytes(first ? " (" : ", ");
    first = false;
    out.PutBytes(field.name);
    out.Put(u'=');
    PutFieldValue(out, field);
  }
  if (!first) out.Put(u')');
}

bool AllZero(const uint8_t* at, const uint8_t* end) {
  for (; at < end; ++at) {
    if (*at != 0) return false;
  }
  return true;
}

}  // namespace

void WriteErrorBlock(TextSink& out, const uint8_t* data, size_t size) {
  std::u16string_view malformed = LOCFMT_MALFORMED_ERROR_TEXT;
  if (data == nullptr || size == 0 || size > kMaxErrorBlockSize || data[0] != kErrorFormVersion) {
    out.Put(malformed);
    return;
  }
  const uint8_t* at = data + 1;
  const uint8_t* end = data + size;
  // Too short for a record: a block of no error, or a truncated one.
  if (static_cast<size_t>(end - at) < kErrorRecordHead) {
    if (!AllZero(at, end)) out.Put(malformed);
    return;
  }
  int written = 0;
  while (static_cast<size_t>(end - at) >= kErrorRecordHead && written < kMaxErrorRecords) {
    if (ReadU32(at) == 0) return;  // a code of 0 ends the chain
    if (written > 0) out.Put(u'\n');
    Record record;
    if (!ReadRecord(at, end, record)) {
      out.Put(malformed);
      return;
    }
    PutRecord(out, record);
    ++written;
    at = record.end;
  }
  // The writer leaves nothing after the last record: bytes here are what is
  // left of a cut record.
  if (written < kMaxErrorRecords && !AllZero(at, end)) {
    out.Put(u'\n');
    out.Put(malformed);
  }
}

}  // namespace Locfmt

using namespace Locfmt;

LOCFMT_API int32_t DoSerializeErrorFormat(char16_t* buffer, int32_t capacity, const void* data, uint32_t size) {
  return Boundary(int32_t{0}, [&] {
    TextSink out(buffer, capacity);
    WriteErrorBlock(out, static_cast<const uint8_t*>(data), size);
    return out.FinishMeasured();
  });
}
