// Conversions between UTF-16 and the narrow code pages, through ICU's
// converters. Thread-safe: any thread; each thread has its own converters.
#include <cstring>
#include <vector>

#include "siblings/locfmt/boundary.h"
#include "siblings/locfmt/icu_objects.h"
#include "siblings/locfmt/locfmt.h"
#include "siblings/locfmt/text_sink.h"

namespace Locfmt {
namespace {

// Texts longer than this (in units or bytes) are not converted: the buffers
// they would need are a caller's mistake.
constexpr int32_t kMaxConvertLength = 1 << 26;
// Conversions up to this many output units use a buffer on the stack.
constexpr size_t kStackOutput = 512;

template <typename Unit>
int32_t ResolveLength(const Unit* text, int32_t length) {
  if (text == nullptr) return 0;
  if (length >= 0) return length;
  int32_t n = 0;
  while (text[n] != 0) {
    if (n == kMaxConvertLength) return -1;
    ++n;
  }
  return n;
}

bool Strict(uint8_t fixed, uint32_t option) { return fixed == 0 && (option & LOCFMT_CONVERT_STRICT) != 0; }

void SetFromUnicodeCallback(UConverter* converter, bool strict) {
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setFromUCallBack(converter, strict ? UCNV_FROM_U_CALLBACK_STOP : UCNV_FROM_U_CALLBACK_SUBSTITUTE,
                        nullptr, nullptr, nullptr, &status);
}

void SetToUnicodeCallback(UConverter* converter, bool strict) {
  UErrorCode status = U_ZERO_ERROR;
  ucnv_setToUCallBack(converter, strict ? UCNV_TO_U_CALLBACK_STOP : UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr,
                      nullptr, nullptr, &status);
}

// Output units with the index of the input character each came from, so
// that a cut can fall between characters, never inside one. Lives on the
// stack of one conversion call.
template <typename Unit>
class ConvertedText {
 public:
  explicit ConvertedText(size_t size) {
    if (size <= kStackOutput) {
      units_ = stack_units_;
      offsets_ = stack_offsets_;
    } else {
      heap_units_.resize(size);
      heap_offsets_.resize(size);
      units_ = heap_units_.data();
      offsets_ = heap_offsets_.data();
    }
    size_ = size;
  }
  ConvertedText(const ConvertedText&) = delete;
  ConvertedText& operator=(const ConvertedText&) = delete;

  Unit* units() { return units_; }
  int32_t* offsets() { return offsets_; }
  size_t size() const { return size_; }

  // Copies the longest whole-character prefix of `produced` units that fits.
  int32_t CopyOut(size_t produced, Unit* buffer, int32_t capacity) const {
    size_t room = buffer == nullptr || capacity < 0 ? 0 : static_cast<size_t>(capacity);
    size_t take = produced;
    if (take > room) {
      take = room;
      while (take > 0 && offsets_[take] == offsets_[take - 1]) --take;
    }
    if (take > 0) std::memcpy(buffer, units_, take * sizeof(Unit));
    if (take < room) buffer[take] = 0;
    return static_cast<int32_t>(take);
  }

 private:
  Unit stack_units_[kStackOutput];
  int32_t stack_offsets_[kStackOutput];
  std::vector<Unit> heap_units_;
  std::vector<int32_t> heap_offsets_;
  Unit* units_;
  int32_t* offsets_;
  size_t size_;
};

int32_t NarrowLength(UConverter* converter, const char16_t* text, int32_t length) {
  SetFromUnicodeCallback(converter, false);
  ucnv_resetFromUnicode(converter);
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = ucnv_fromUChars(converter, nullptr, 0, text, length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return 0;
  return needed;
}

void Terminate(char16_t* buffer, int32_t capacity) {
  if (buffer != nullptr && capacity > 0) buffer[0] = 0;
}
void Terminate(char* buffer, int32_t capacity) {
  if (buffer != nullptr && capacity > 0) buffer[0] = 0;
}

}  // namespace
}  // namespace Locfmt

using namespace Locfmt;

LOCFMT_API int32_t GetConvertBufferLengthByCnvType(uint32_t type, uint8_t fixed, const char16_t* text,
                                                   int32_t length) {
  (void)fixed;  // the fixed flag only pins the option, which a length ignores
  return Boundary(int32_t{0}, [&] {
    UConverter* converter = ThreadConverter(type);
    int32_t units = ResolveLength(text, length);
    if (converter == nullptr || units <= 0 || units > kMaxConvertLength) return int32_t{0};
    return NarrowLength(converter, text, units);
  });
}

LOCFMT_API int32_t DoConvertToACharByCnvType(uint32_t type, uint8_t fixed, char* buffer, int32_t capacity,
                                             const char16_t* text, int32_t length, uint32_t option) {
  return Boundary(int32_t{0}, [&] {
    Terminate(buffer, capacity);
    UConverter* converter = ThreadConverter(type);
    int32_t units = ResolveLength(text, length);
    if (converter == nullptr || units <= 0 || units > kMaxConvertLength) return int32_t{0};
    int32_t needed = NarrowLength(converter, text, units);
    if (needed <= 0) return int32_t{0};
    ConvertedText<char> converted(static_cast<size_t>(needed) + 1);
    SetFromUnicodeCallback(converter, Strict(fixed, option));
    ucnv_resetFromUnicode(converter);
    char* target = converted.units();
    const UChar* source = text;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_fromUnicode(converter, &target, target + needed, &source, text + units, converted.offsets(), true,
                     &status);
    size_t produced = static_cast<size_t>(target - converted.units());
    converted.offsets()[produced] = -1;  // a boundary after the last character
    return converted.CopyOut(produced, buffer, capacity);
  });
}

LOCFMT_API int32_t DoConvertToWCharByCnvType(uint32_t type, uint8_t fixed, char16_t* buffer, int32_t capacity,
                                             const char* text, int32_t length, uint32_t option) {
  return Boundary(int32_t{0}, [&] {
    Terminate(buffer, capacity);
    UConverter* converter = ThreadConverter(type);
    int32_t bytes = ResolveLength(text, length);
    if (converter == nullptr || bytes <= 0 || bytes > kMaxConvertLength) return int32_t{0};
    // Every byte of these code pages gives at most one unit; a four-byte
    // UTF-8 character gives two. Twice the bytes is room for any input.
    size_t room = static_cast<size_t>(bytes) * 2;
    ConvertedText<char16_t> converted(room + 1);
    SetToUnicodeCallback(converter, Strict(fixed, option));
    ucnv_resetToUnicode(converter);
    UChar* target = converted.units();
    const char* source = text;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(converter, &target, target + room, &source, text + bytes, converted.offsets(), true, &status);
    size_t produced = static_cast<size_t>(target - converted.units());
    converted.offsets()[produced] = -1;
    return converted.CopyOut(produced, buffer, capacity);
  });
}
