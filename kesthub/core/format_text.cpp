/*
 * Fills message patterns from one to three Variants, and writes and checks the text form of GUIDs.
 * Both directions lean on the formatting library: texts go through a formatter object made for the
 * call, while parsing calls the library's digit reader directly. When no formatter can be made,
 * the functions return without throwing.
 */
#include "core/format_text.h"

#include <memory>

#include "core/formatter.h"
#include "core/terminated_text.h"
#include "siblings/locfmt/locfmt.h"
#include "win32/system.h"

namespace Processor {
namespace {

String FormatWith(const String& pattern, const Variant* arguments, uint32_t count) {
  String text;
  if (std::unique_ptr<MessageFormatter> formatter = CreateMessageFormatter()) {
    formatter->Format(text, pattern, arguments, count);
  }
  return text;
}

// 32 hexadecimal digits and 4 dashes.
constexpr int32_t kGuidLength = 36;

}  // namespace

String FormatText(const String& pattern, const Variant& a0) {
  // The array position is the placeholder number, so a0 fills "{0}".
  const Variant arguments[1] = {a0};
  return FormatWith(pattern, arguments, 1);
}

String FormatText2(const String& pattern, const Variant& a0, const Variant& a1) {
  const Variant arguments[2] = {a0, a1};
  return FormatWith(pattern, arguments, 2);
}

String FormatText3(const String& pattern, const Variant& a0, const Variant& a1,
                   const Variant& a2) {
  const Variant arguments[3] = {a0, a1, a2};
  return FormatWith(pattern, arguments, 3);
}

int32_t CreateGuidText(String& out) {
  std::unique_ptr<NumberFormatter> hex = CreateNumberFormatter(NumberFormatter::kHex);
  if (!hex) return out.length();
  UUID uuid{};
  UuidCreate(&uuid);
  String text;
  String group;
  // Format replaces `group` on each call and pads with zeros to `digits`, so a Data2 of 0x1b
  // becomes "001b" and the dashes stay in place.
  auto append = [&](uint32_t value, int32_t digits) {
    hex->Format(group, Variant(value), digits);
    text.append(group);
  };
  append(uuid.Data1, 8);
  text.append(u'-');
  append(uuid.Data2, 4);
  text.append(u'-');
  append(uuid.Data3, 4);
  text.append(u'-');
  append(uuid.Data4[0], 2);
  append(uuid.Data4[1], 2);
  text.append(u'-');
  for (int i = 2; i < 8; ++i) append(uuid.Data4[i], 2);
  // Assigned only once complete, so `out` never holds a partial GUID.
  out = text;
  return out.length();
}

bool ParseGuidText(const icu::UnicodeString& text) {
  // The length test must come first, as the fixed positions below are read without further checks.
  if (text.isBogus() || text.length() != kGuidLength) return false;
  for (int32_t dash : {8, 13, 18, 23}) {
    if (text[dash] != u'-') return false;
  }
  struct Group {
    int32_t start;
    int32_t length;
  };
  // Together with the four dashes these groups cover all 36 units.
  static constexpr Group kGroups[] = {{0, 8},  {9, 4},  {14, 4}, {19, 4}, {24, 2}, {26, 2},
                                      {28, 2}, {30, 2}, {32, 2}, {34, 2}};
  for (const Group& group : kGroups) {
    // Digits only: "0x" inside a group is not a GUID.
    TerminatedText digits(text.tempSubString(group.start, group.length));
    int32_t stop = 0;
    DoNumberHexDigitsUnFormat(digits.get(), &stop);
    if (stop != group.length) return false;
  }
  return true;
}

}  // namespace Processor
