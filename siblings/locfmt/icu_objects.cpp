/*
 * Supplies the ICU formatters, parsers and converters the library works with, each owned by the
 * calling thread, so no two threads use the same object. Date formats and the locale number parser
 * are configured once per process as prototypes, and a thread clones one when it first needs it.
 * Pattern and number formatters are built per thread and kept in small caches that overwrite their
 * slots in turn, while converters are opened on first use and kept. Callers borrow the pointers
 * and must not delete them or pass them to another thread; one from a cache dies when its slot is
 * reused.
 */
#include "siblings/locfmt/icu_objects.h"

#include <array>
#include <memory>
#include <string>
#include <unicode/timezone.h>

namespace Locfmt {
namespace {

// Styles 0 to 3 are ICU's. The ISO style 4 has no format here, and ThreadDateFormat answers null
// for it.
constexpr int kIcuDateStyles = 4;
constexpr int kPatternCacheSize = 4;
constexpr int kNumberCacheSize = 8;
constexpr int kConverterCount = 4;

// Two-digit years read as 1970 to 2069, not relative to today, so that a
// parse gives the same date next year.
constexpr UDate kTwoDigitYearStart = 0.0;

icu::DateFormat::EStyle IcuStyle(uint32_t style) {
  switch (style) {
    case 1: return icu::DateFormat::kFull;
    case 2: return icu::DateFormat::kLong;
    case 3: return icu::DateFormat::kShort;
    default: return icu::DateFormat::kMedium;
  }
}

// ICU's English patterns put U+202F before AM/PM, which narrow texts would
// turn into "/"; the library writes a plain space. The short style's "yy"
// becomes "y" so that the short text keeps its century.
icu::UnicodeString FixDatePattern(const icu::UnicodeString& pattern, bool four_digit_year) {
  icu::UnicodeString fixed;
  // Letters between quotes are literal text, so a y there must stay as it is. A doubled quote
  // flips the flag twice and leaves it unchanged.
  bool quoted = false;
  for (int32_t i = 0; i < pattern.length(); ++i) {
    char16_t c = pattern.charAt(i);
    if (c == 0x202F || c == 0x00A0) c = u' ';
    if (c == u'\'') quoted = !quoted;
    if (!quoted && four_digit_year && c == u'y') {
      // The whole run is taken at once so that only exactly two are changed: "M/d/yy" becomes
      // "M/d/y", while "yyyy" stays.
      int32_t run = 1;
      while (i + run < pattern.length() && pattern.charAt(i + run) == u'y') ++run;
      fixed.append(run == 2 ? icu::UnicodeString(u"y") : icu::UnicodeString(run, u'y', run));
      // The loop's own ++i steps over the last y of the run.
      i += run - 1;
      continue;
    }
    fixed.append(c);
  }
  return fixed;
}

// A null member means ICU could not build that object. The build is not repeated, so the matching
// Thread function then answers null for the life of the process.
struct Prototypes {
  std::array<std::unique_ptr<icu::SimpleDateFormat>, kIcuDateStyles> dates;
  std::unique_ptr<icu::DecimalFormat> locale_parser;
};

const Prototypes& SharedPrototypes() {
  // The static's initializer runs once, and threads arriving meanwhile wait for it. Nothing
  // changes the prototypes afterwards, which lets threads clone them at the same time.
  static const Prototypes* prototypes = [] {
    auto* built = new Prototypes();
    std::unique_ptr<icu::TimeZone> utc(icu::TimeZone::createTimeZone(u"UTC"));
    for (uint32_t style = 0; style < kIcuDateStyles; ++style) {
      icu::DateFormat* format = icu::DateFormat::createDateTimeInstance(IcuStyle(style), IcuStyle(style),
                                                                        FixedLocale());
      auto* simple = dynamic_cast<icu::SimpleDateFormat*>(format);
      // Also reached when ICU returned null, since the cast then gives null and deleting null does
      // nothing.
      if (simple == nullptr) {
        delete format;
        continue;
      }
      UErrorCode status = U_ZERO_ERROR;
      icu::UnicodeString pattern;
      simple->toPattern(pattern);
      simple->applyPattern(FixDatePattern(pattern, style == 3));
      simple->setTimeZone(*utc);
      simple->setLenient(true);
      simple->set2DigitYearStart(kTwoDigitYearStart, status);
      built->dates[style].reset(simple);
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::NumberFormat* number = icu::NumberFormat::createInstance(FixedLocale(), status);
    auto* decimal = dynamic_cast<icu::DecimalFormat*>(number);
    if (U_SUCCESS(status) && decimal != nullptr) {
      // With grouping off, a comma ends the number instead of being skipped as a separator.
      decimal->setGroupingUsed(false);
      built->locale_parser.reset(decimal);
    } else {
      delete number;
    }
    return built;  // kept until the process ends: thread clones outlive no one
  }();
  return *prototypes;
}

struct PatternEntry {
  // Needed because an unused entry has an empty pattern, which a lookup for an empty pattern would
  // otherwise match.
  bool used = false;
  std::u16string pattern;
  std::unique_ptr<icu::DecimalFormat> format;  // null: the pattern is invalid
};

struct NumberEntry {
  bool used = false;
  int32_t digits = 0;
  int32_t precision = 0;
  bool scientific = false;
  icu::number::LocalizedNumberFormatter formatter;
};

struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// Everything one thread formats with: owned by that thread (thread_local)
// and destroyed when it ends.
struct ThreadObjects {
  std::array<std::unique_ptr<icu::SimpleDateFormat>, kIcuDateStyles> dates;
  std::unique_ptr<icu::DecimalFormat> locale_parser;
  std::array<PatternEntry, kPatternCacheSize> patterns;
  int next_pattern = 0;
  std::array<NumberEntry, kNumberCacheSize> numbers;
  int next_number = 0;
  std::array<std::unique_ptr<UConverter, ConverterCloser>, kConverterCount> converters;
};

ThreadObjects& ThisThread() {
  thread_local ThreadObjects objects;
  return objects;
}

}  // namespace

// The locale is fixed, so texts do not change with the language settings of the device.
const icu::Locale& FixedLocale() {
  static const icu::Locale locale("en_US_POSIX");
  return locale;
}

icu::SimpleDateFormat* ThreadDateFormat(uint32_t style) {
  if (style >= kIcuDateStyles) return nullptr;
  ThreadObjects& objects = ThisThread();
  auto& slot = objects.dates[style];
  if (!slot) {
    const auto& prototype = SharedPrototypes().dates[style];
    if (!prototype) return nullptr;
    slot.reset(prototype->clone());
  }
  return slot.get();
}

icu::DecimalFormat* ThreadLocaleParser() {
  ThreadObjects& objects = ThisThread();
  if (!objects.locale_parser) {
    const auto& prototype = SharedPrototypes().locale_parser;
    if (!prototype) return nullptr;
    objects.locale_parser.reset(prototype->clone());
  }
  return objects.locale_parser.get();
}

// Answers null for an invalid pattern. A hit does not renew an entry: slots are overwritten in
// order of creation, so the fourth new pattern after this one deletes the returned format.
icu::DecimalFormat* ThreadPatternFormat(std::u16string_view pattern) {
  ThreadObjects& objects = ThisThread();
  for (PatternEntry& entry : objects.patterns) {
    if (entry.used && entry.pattern == pattern) return entry.format.get();
  }
  PatternEntry& entry = objects.patterns[objects.next_pattern];
  objects.next_pattern = (objects.next_pattern + 1) % kPatternCacheSize;
  // The entry is complete, with a null format, before anything can fail. An invalid pattern is
  // thus remembered, and asking for it again answers null without another build.
  entry.used = true;
  entry.pattern.assign(pattern);
  entry.format.reset();
  UErrorCode status = U_ZERO_ERROR;
  auto* symbols = new icu::DecimalFormatSymbols(FixedLocale(), status);
  if (U_FAILURE(status)) {
    // No format has adopted the symbols yet, so they are freed here.
    delete symbols;
    return nullptr;
  }
  icu::UnicodeString text(pattern.data(), static_cast<int32_t>(pattern.size()));
  auto format = std::make_unique<icu::DecimalFormat>(text, symbols, status);  // adopts symbols
  if (U_FAILURE(status)) return nullptr;
  entry.format = std::move(format);
  return entry.format.get();
}

const icu::number::LocalizedNumberFormatter* ThreadLocaleNumber(int32_t digits, int32_t precision,
                                                               bool scientific) {
  using namespace icu::number;
  ThreadObjects& objects = ThisThread();
  // Negative values all mean unlimited precision; folding them to -1 lets them share one entry.
  if (precision < 0) precision = -1;
  for (NumberEntry& entry : objects.numbers) {
    if (entry.used && entry.digits == digits && entry.precision == precision && entry.scientific == scientific) {
      return &entry.formatter;
    }
  }
  NumberEntry& entry = objects.numbers[objects.next_number];
  objects.next_number = (objects.next_number + 1) % kNumberCacheSize;
  entry.used = true;
  entry.digits = digits;
  entry.precision = precision;
  entry.scientific = scientific;
  // Ties round away from zero, so 2.5 at precision 0 gives 3. The sign setting drops the minus
  // from a zero, so -0.4 at precision 0 gives 0. At least one integer digit is kept, so 0.5 does
  // not become ".5", and 5 with 3 digits gives 005. A fixed precision pads with zeros: 1.5 at 3
  // gives 1.500.
  entry.formatter = NumberFormatter::withLocale(FixedLocale())
                        .grouping(UNUM_GROUPING_OFF)
                        .sign(UNUM_SIGN_NEGATIVE)
                        .roundingMode(UNUM_ROUND_HALFUP)
                        .integerWidth(IntegerWidth::zeroFillTo(digits < 1 ? 1 : digits))
                        .precision(precision < 0 ? Precision::unlimited() : Precision::fixedFraction(precision))
                        .notation(scientific ? Notation::scientific() : Notation::simple());
  return &entry.formatter;
}

// Types 0 and 1 are both UTF-8 but have separate slots and so separate converters. A failed open
// leaves the slot empty and is tried again on the next call.
UConverter* ThreadConverter(uint32_t type) {
  static constexpr const char* kNames[kConverterCount] = {"UTF-8", "UTF-8", "ISO-8859-1", "windows-1252"};
  if (type >= kConverterCount) return nullptr;
  auto& slot = ThisThread().converters[type];
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(kNames[type], &status);
    if (U_FAILURE(status)) return nullptr;
    // This holds for the two single-byte charsets. ICU's default substitute there is a control
    // character, so a character the charset lacks is written as "?" instead.
    if (ucnv_getMaxCharSize(converter) == 1) {
      status = U_ZERO_ERROR;
      ucnv_setSubstChars(converter, "?", 1, &status);
    }
    slot.reset(converter);
  }
  return slot.get();
}

}  // namespace Locfmt
