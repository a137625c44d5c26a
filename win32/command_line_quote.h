// Quoting one argument for a Windows command line, the inverse of the
// splitter CreateProcessW uses (command_line.h). Header-only, so that the
// library above the layer builds command lines by the same rule.
#pragma once

#include <string>

namespace Win32Text {

// The argument in double quotes, with quotes and the backslashes before
// them escaped, so that splitting gives back exactly `argument`.
inline std::u16string QuoteCommandLineArgument(const std::u16string& argument) {
  std::u16string out = u"\"";
  size_t backslashes = 0;
  for (char16_t c : argument) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    if (c == u'"') {
      out.append(backslashes * 2 + 1, u'\\');
    } else {
      out.append(backslashes, u'\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, u'\\');
  out += u'"';
  return out;
}

}  // namespace Win32Text
