/*
 * Turns a command line into UTF-8 arguments in one pass over a UTF-16 copy, with a single index
 * moving forward. The program name has its own loop, where a backslash is an ordinary character;
 * the later arguments go through a loop that also handles escapes. A quote still open at the end
 * of the line simply runs to the end.
 */
#include "win32/command_line.h"

#include "win32/text.h"

namespace Win32Kernel {
namespace {

bool IsSeparator(WCHAR c) { return c == u' ' || c == u'\t'; }

}  // namespace

std::vector<std::string> SplitCommandLine(const WCHAR* commandLine) {
  std::vector<std::string> arguments;
  if (commandLine == nullptr) return arguments;
  const std::u16string line(commandLine);
  const size_t n = line.size();
  size_t i = 0;
  while (i < n && IsSeparator(line[i])) ++i;
  // A null or blank line gives an empty vector, not one empty argument.
  if (i == n) return arguments;

  std::u16string argument;
  bool quoted = false;
  for (; i < n && (quoted || !IsSeparator(line[i])); ++i) {
    if (line[i] == u'"') {
      quoted = !quoted;
    } else {
      argument += line[i];
    }
  }
  arguments.push_back(Win32Text::ToUtf8(argument.data(), argument.size()));

  for (;;) {
    while (i < n && IsSeparator(line[i])) ++i;
    if (i == n) break;
    argument.clear();
    quoted = false;
    while (i < n && (quoted || !IsSeparator(line[i]))) {
      const WCHAR c = line[i];
      if (c == u'\\') {
        size_t backslashes = 0;
        while (i < n && line[i] == u'\\') {
          ++backslashes;
          ++i;
        }
        if (i < n && line[i] == u'"') {
          // Three backslashes and a quote give one backslash and a literal quote. Four give two,
          // and the quote stays unread so that the next turn toggles `quoted`.
          argument.append(backslashes / 2, u'\\');
          if (backslashes % 2 == 1) {
            argument += u'"';
            ++i;
          }
        } else {
          argument.append(backslashes, u'\\');
        }
      } else if (c == u'"') {
        // The doubled quote leaves `quoted` on: "a""b" gives a"b as one argument.
        if (quoted && i + 1 < n && line[i + 1] == u'"') {
          argument += u'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        argument += c;
        ++i;
      }
    }
    arguments.push_back(Win32Text::ToUtf8(argument.data(), argument.size()));
  }
  return arguments;
}

}  // namespace Win32Kernel
