// The formatting objects: numbers, sizes, dates, message patterns, error
// records as text, and UTF-16 <-> narrow conversion, each a small object over
// liblocfmt.so. They live in core because the Variant's conversions stand on
// them; the platform, the trace and every throw site with arguments use them.
#pragma once

#include <cstdint>
#include <memory>

#include "core/processor_string.h"

struct ErrorRecord;

namespace Processor {

class Variant;

// The base of every formatting object. Making one announces it to
// liblocfmt.so (DoInitializeFormat) and destroying it says goodbye
// (DoFinalizeFormat), one to one. Owned by its creator; one object is used by
// one thread at a time, different objects by any threads at once.
class Formatter {
 public:
  Formatter();
  Formatter(const Formatter&) = delete;
  Formatter& operator=(const Formatter&) = delete;
  virtual ~Formatter();
};

// Number texts. Modes: locale (en_US_POSIX, fixed), hexadecimal, simple
// (locale-free shortest round trip), or an ICU pattern. Owned by its
// creator; one thread at a time.
class NumberFormatter : public Formatter {
 public:
  static constexpr uint32_t kLocale = 0;
  static constexpr uint32_t kHex = 1;
  static constexpr uint32_t kSimple = 2;
  // Number and date texts are written into a buffer of this many units.
  static constexpr int32_t kCapacity = 100;

  explicit NumberFormatter(uint32_t mode) : mode_(mode) {}
  explicit NumberFormatter(const String& pattern) : mode_(kLocale), pattern_(pattern) {}

  // Writes the value's text to `out` (replacing it) and answers the units
  // written, 0 when the text does not fit or the value is not a number.
  // Hexadecimal: a TLong is its 32-bit pattern; simple: signed tags keep
  // their sign. Throws Variant::Error only when the value does not convert
  // to a number.
  virtual int32_t Format(String& out, const Variant& value, int32_t digits);
  // Reads a number at the start of the text; *stop (may be null) gets the
  // index of the first unit not used, 0 when nothing was read.
  virtual double Parse(const String& text, int32_t* stop);
  // Fraction digits of the locale mode; -1 (the default) is the shortest
  // text that reads back as the same double.
  virtual void SetDigits(int32_t precision) { precision_ = precision; }

  uint32_t Mode() const { return mode_; }

 private:
  uint32_t mode_;
  String pattern_;
  int32_t precision_ = -1;
};

// Byte counts with a binary unit ("1.5 KB", 1 KB = 1024 bytes). Owned by
// its creator; one thread at a time.
class SizeFormatter : public Formatter {
 public:
  // `digits`: fraction digits kept, negative for 2.
  virtual int32_t Format(String& out, double bytes, int32_t digits);
  virtual double Parse(const String& text, int32_t* stop);
};

// Date and time texts of one style (0 medium, 1 full, 2 long, 3 short,
// 4 ISO 8601); dates are milliseconds since 1970-01-01 UTC. Owned by its
// creator; one thread at a time.
class DateTimeFormatter : public Formatter {
 public:
  explicit DateTimeFormatter(uint32_t style) : style_(style) {}
  virtual int32_t Format(String& out, double date);
  // Reads the whole text (white space at the ends allowed); *date gets the
  // date read, 0.0 for none. Answers 0 when the whole text is a date of the
  // style, 1 when nothing was read, 2 when text follows the date.
  virtual int32_t Parse(const String& text, double* date);

 private:
  uint32_t style_;
};

// The text of an error chain, one record a line. Owned by its creator; one
// thread at a time.
class ErrorFormatter : public Formatter {
 public:
  virtual int32_t Format(String& out, const ErrorRecord* record);
};

// Message patterns ("{0}", "{1,number,hex}", "{2,date,4}") filled with
// Variant arguments. Owned by its creator; one thread at a time.
class MessageFormatter : public Formatter {
 public:
  // Answers the units of the whole text, which `out` holds.
  virtual int32_t Format(String& out, const String& pattern, const Variant* arguments,
                         uint32_t count);
};

// UTF-16 <-> narrow text of one conversion type (0 system, 1 UTF-8, 2
// Latin-1, 3 windows-1252). A convertor made fixed keeps option 0. Owned by
// its creator; one thread at a time.
class TextConvertor : public Formatter {
 public:
  TextConvertor(uint32_t type, bool fixed) : type_(type), fixed_(fixed) {}

  // Bytes the narrow form needs, without a NUL.
  virtual int32_t GetBufferLength(const String& text);
  virtual int32_t GetBufferLength(const char16_t* text, int32_t length);
  // Writes at most `capacity` bytes (a NUL only when room remains, never
  // counted); answers the bytes written.
  virtual int32_t ToNarrow(char* buffer, int32_t capacity, const String& text);
  virtual int32_t ToNarrow(char* buffer, int32_t capacity, const char16_t* text,
                           int32_t length);
  // `out` gets the UTF-16 form of `length` bytes (negative: up to the NUL).
  virtual int32_t ToWide(String& out, const char* text, int32_t length);
  virtual int32_t ToWide(char16_t* buffer, int32_t capacity, const char* text, int32_t length);
  // False, leaving the option as it is, on a fixed convertor.
  virtual bool SetOption(uint32_t option);

  uint32_t Option() const { return option_; }

 private:
  uint32_t option_ = 0;
  uint32_t type_;
  bool fixed_;
};

// Creation: a new object owned by the caller, or null when memory is short.
std::unique_ptr<NumberFormatter> CreateNumberFormatter(uint32_t mode) noexcept;
std::unique_ptr<NumberFormatter> CreateNumberFormatter(const String& pattern) noexcept;
std::unique_ptr<SizeFormatter> CreateSizeFormatter() noexcept;
std::unique_ptr<DateTimeFormatter> CreateDateTimeFormatter(uint32_t style) noexcept;
std::unique_ptr<ErrorFormatter> CreateErrorFormatter() noexcept;
std::unique_ptr<MessageFormatter> CreateMessageFormatter() noexcept;
std::unique_ptr<TextConvertor> CreateTextConvertor(uint32_t type, bool fixed) noexcept;

// The text of an error chain; empty when no formatter can be made.
String FormatErrorText(const ErrorRecord* record);
// The same for the system error record of a Windows error code.
String FormatWin32ErrorText(uint32_t windowsCode);

}  // namespace Processor
