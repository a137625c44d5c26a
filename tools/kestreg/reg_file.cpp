/*
 * Converts between the text of a registry export and a list of sections with their values, without
 * touching the registry itself. Parse settles size and encoding first, then gives UTF-8 text to a
 * Parser, which adds each section to the caller's list and each value to the section added last.
 * It stops at the first fault with a line number, and the sections read so far stay in the list,
 * so callers must look at the result before using them. Format goes the other way; FormatValue
 * picks a readable form only where reading it back gives the same type and bytes, and otherwise
 * writes hex.
 */
#include "tools/kestreg/reg_file.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <cstring>

namespace Kestreg {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Changes ASCII letters only and depends on no locale. That is enough for SplitRoot, which
// compares the result with the fixed root names; the rest of a path keeps its case.
std::u16string Upper(const std::u16string& text) {
  std::u16string out = text;
  for (auto& c : out) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// For text that is all blanks the first loop runs up to `end`, the second does nothing, and the
// result is empty.
std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to `maxDigits` hex digits, nothing else.
bool ParseHexNumber(const std::string& text, size_t maxDigits, uint64_t* value) {
  // The length limit is what keeps `v` from overflowing: callers allow 8 digits, so the result
  // also fits a DWORD.
  if (text.empty() || text.size() > maxDigits) return false;
  uint64_t v = 0;
  for (char c : text) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    // "2a" gives 0 * 16 + 2 = 2, then 2 * 16 + 10 = 42.
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

// Whether text, from `at` on, starts with the lower-case `prefix`.
bool StartsWithNoCase(const std::string& text, size_t at, const char* prefix) {
  const size_t n = std::strlen(prefix);
  // `at` is compared first because the subtraction is unsigned and would wrap to a huge length if
  // `at` lay past the end.
  if (at > text.size() || text.size() - at < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The inverse of ParseQuoted. Working on single bytes is sound in UTF-8: all bytes of a multi-byte
// character are 0x80 or above, so none can look like a backslash or a quote.
std::string Escape(const std::u16string& text) {
  std::string out;
  for (char c : ToUtf8(text)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Reads a quoted text starting at text[*at] == '"'; *at ends after the
// closing quote. \\ and \" are escapes; any other backslash stands for
// itself, as hand-written files expect of paths.
bool ParseQuoted(const std::string& text, size_t* at, std::string* out) {
  size_t i = *at + 1;
  out->clear();
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      *at = i + 1;
      return true;
    }
    // In "C:\new\\x" the first backslash stays, as 'n' is no escape, and the double one becomes
    // single. A path written as "C:\dir\" has no closing quote, since its last backslash escapes
    // it.
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
      *out += text[i + 1];
      i += 2;
      continue;
    }
    *out += c;
    ++i;
  }
  // *at is left as it was, while *out holds what was read so far; callers must not use it.
  return false;
}

// Low byte first whatever the machine's own order, and no NUL is added: ParseData appends one to
// the text beforehand.
std::vector<BYTE> Utf16Bytes(const std::u16string& text) {
  std::vector<BYTE> bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>(c >> 8));
  }
  return bytes;
}

// REG_SZ data that a quoted text stands for exactly: UTF-16 units ending in
// their one NUL, none before it, no line breaks, no unpaired surrogates.
bool PlainText(const std::vector<BYTE>& data, std::u16string* text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  text->clear();
  const size_t units = data.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    const char16_t c = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // The last unit alone decides here: text without its closing NUL is not plain and has to be
    // written as hex.
    if (i + 1 == units) return c == 0;
    // A line break inside quotes could not be read back, because the parser cuts the file into
    // lines before it looks at quotes.
    if (c == 0 || c == u'\r' || c == u'\n') return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The next unit would be the last one, which has to be the NUL, so this high surrogate has
      // no partner. Unpaired surrogates are turned down because ToUtf8 would replace them and the
      // bytes would not come back.
      if (i + 2 >= units) return false;
      const char16_t next = static_cast<char16_t>(data[2 * i + 2] | (data[2 * i + 3] << 8));
      if (next < 0xDC00 || next > 0xDFFF) return false;
      *text += c;
      *text += next;
      ++i;
      continue;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) return false;
    *text += c;
  }
  return false;
}

// The sub-key path of a section, checked as the registry will check it.
bool CheckKeyPath(const std::u16string& subKey, std::string* why) {
  size_t depth = 0, length = 0;
  // Runs one step past the end so that the last name is closed and checked just like one followed
  // by a backslash.
  for (size_t i = 0; i <= subKey.size(); ++i) {
    if (i == subKey.size() || subKey[i] == u'\\') {
      if (length > REG_MAX_KEY_NAME) {
        *why = "a key name is longer than " + std::to_string(REG_MAX_KEY_NAME) + " characters";
        return false;
      }
      // Empty names do not count: a doubled or trailing backslash adds no level, and an empty
      // path, meaning the root itself, has depth 0.
      if (length > 0) ++depth;
      length = 0;
      continue;
    }
    ++length;
  }
  if (depth > REG_MAX_KEY_DEPTH) {
    *why = "the key path is deeper than " + std::to_string(REG_MAX_KEY_DEPTH) + " levels";
    return false;
  }
  return true;
}

// Reads one file for Parse, which has already cleared the list and checked the encoding. The only
// state carried from line to line is the list itself, whose last section receives the values, and
// the line number for messages.
class Parser {
 public:
  explicit Parser(std::vector<Section>* sections) : sections_(sections) {}

  bool Run(const std::string& text, std::string* error) {
    std::vector<std::string> lines;
    size_t start = 0;
    // With <=, text that ends in a newline gives one more, empty, line, and empty text gives one
    // line. For "a\n" the starts are 0 and 2, and then 3 ends the loop.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
      start = end + 1;
    }
    bool headerSeen = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      line_ = i + 1;
      std::string line = Trim(lines[i]);
      // Blank lines and comments may also stand before the header. Lines joined on as hex
      // continuation do not come through here, so a comment among them becomes part of the data
      // and is refused.
      if (line.empty() || line[0] == ';') continue;
      if (!headerSeen) {
        // Apart from blanks around it, the header must match exactly, case included.
        if (line != kHeader)
          return Fail(std::string("the file must begin with \"") + kHeader + "\"", error);
        headerSeen = true;
        continue;
      }
      if (line[0] == '[') {
        if (!ParseSection(line, error)) return false;
        continue;
      }
      // Hex data may continue on the following lines after a backslash.
      // Whether it is hex data is settled by the first line alone: asking
      // again of the growing line would read it whole at every continuation.
      const size_t first = i;
      const bool hex = line.back() == '\\' && IsHexData(line);
      // Trimming drops the indent, so "14,15,\" and "  16,17" join to "14,15,16,17". A backslash
      // on the last line of the file has nothing to join; it stays and ParseBytes refuses it.
      while (hex && line.back() == '\\' && i + 1 < lines.size()) {
        line.pop_back();
        line += Trim(lines[++i]);
      }
      line_ = first + 1;
      if (!ParseValue(line, error)) return false;
    }
    // Reached with no header only if the file is empty or holds nothing but blanks and comments.
    if (!headerSeen) {
      line_ = 1;
      return Fail(std::string("the file must begin with \"") + kHeader + "\"", error);
    }
    return true;
  }

 private:
  // Returns false so that callers can report and leave in one statement.
  bool Fail(const std::string& why, std::string* error) {
    *error = "line " + std::to_string(line_) + ": " + why;
    return false;
  }

  // Reports nothing itself: for a malformed line it answers false, the line is not joined with the
  // next, and ParseValue then gives the proper message. The name is read with ParseQuoted so that
  // an '=' or "hex" inside the quotes is not taken for the data.
  static bool IsHexData(const std::string& line) {
    // The data part is what follows the '=' after the name.
    size_t at = 0;
    if (line[0] == '"') {
      std::string ignored;
      if (!ParseQuoted(line, &at, &ignored)) return false;
    } else if (line[0] == '@') {
      at = 1;
    } else {
      return false;
    }
    while (at < line.size() && IsSpace(line[at])) ++at;
    if (at >= line.size() || line[at] != '=') return false;
    ++at;
    while (at < line.size() && IsSpace(line[at])) ++at;
    return StartsWithNoCase(line, at, "hex");
  }

  bool ParseSection(const std::string& line, std::string* error) {
    // Also guards the length below: a lone "[" fails here, so the line has at least two characters
    // and size() - 2 cannot wrap.
    if (line.back() != ']') return Fail("a section must end with ']'", error);
    Section section;
    std::string path = line.substr(1, line.size() - 2);
    if (!path.empty() && path[0] == '-') {
      section.remove = true;
      path.erase(0, 1);
    }
    std::u16string wide;
    if (!FromUtf8(path, &wide)) return Fail("the key path is not UTF-8 text", error);
    HKEY root = nullptr;
    std::u16string subKey, rootName;
    // Only checks that the root is known. The root handle and sub-key are dropped, so whoever uses
    // the section has to split its path again.
    if (!SplitRoot(wide, &root, &subKey, &rootName))
      return Fail("unknown root key in [" + path + "] (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER)",
                  error);
    std::string why;
    if (!CheckKeyPath(subKey, &why)) return Fail(why, error);
    // The path stays as the file spells it, short root name included, but without the '-' that
    // marks a deletion.
    section.path = wide;
    sections_->push_back(std::move(section));
    return true;
  }

  // The value joins the section only after the whole line has been accepted. For '@' the name
  // stays empty, which is how the default value is marked; ""= gives the same.
  bool ParseValue(const std::string& line, std::string* error) {
    if (sections_->empty()) return Fail("a value comes before any [key] section", error);
    Section& section = sections_->back();
    if (section.remove) return Fail("a key being deleted ([-...]) cannot have values", error);
    Value value;
    size_t at = 0;
    if (line[0] == '@') {
      at = 1;
    } else if (line[0] == '"') {
      std::string name;
      if (!ParseQuoted(line, &at, &name)) return Fail("the value name has no closing quote", error);
      if (!FromUtf8(name, &value.name)) return Fail("the value name is not UTF-8 text", error);
      // Counted in UTF-16 units after conversion, not in bytes of the file.
      if (value.name.size() > REG_MAX_VALUE_NAME)
        return Fail(
            "the value name is longer than " + std::to_string(REG_MAX_VALUE_NAME) + " characters",
            error);
    } else {
      return Fail("expected a value line (\"name\"=data or @=data) or a [key] section", error);
    }
    while (at < line.size() && IsSpace(line[at])) ++at;
    if (at >= line.size() || line[at] != '=')
      return Fail("expected '=' after the value name", error);
    const std::string data = Trim(line.substr(at + 1));
    if (!ParseData(data, &value, error)) return false;
    if (value.data.size() > REG_MAX_VALUE_DATA)
      return Fail("the data is larger than " + std::to_string(REG_MAX_VALUE_DATA) + " bytes",
                  error);
    section.values.push_back(std::move(value));
    return true;
  }

  bool ParseData(const std::string& data, Value* value, std::string* error) {
    if (data == "-") {
      value->remove = true;
      return true;
    }
    if (!data.empty() && data[0] == '"') {
      size_t at = 0;
      std::string text;
      if (!ParseQuoted(data, &at, &text)) return Fail("the text has no closing quote", error);
      // Nothing may follow the text, not even a comment.
      if (at != data.size()) return Fail("unexpected characters after the closing quote", error);
      std::u16string wide;
      if (!FromUtf8(text, &wide)) return Fail("the text is not UTF-8", error);
      // The stored data includes the closing NUL: "ab" becomes the six bytes 61 00 62 00 00 00.
      wide += u'\0';
      value->type = REG_SZ;
      value->data = Utf16Bytes(wide);
      return true;
    }
    if (StartsWithNoCase(data, 0, "dword:")) {
      uint64_t number = 0;
      if (!ParseHexNumber(data.substr(6), 8, &number))
        return Fail("dword: takes 1 to 8 hex digits", error);
      const DWORD v = static_cast<DWORD>(number);
      value->type = REG_DWORD;
      // Lowest byte first: dword:2a is stored as 2a 00 00 00.
      value->data = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                     static_cast<BYTE>(v >> 24)};
      return true;
    }
    if (StartsWithNoCase(data, 0, "hex")) {
      size_t at = 3;
      value->type = REG_BINARY;
      // For "hex(7):" the parenthesis is at 3 and its partner at 5, so the type is the "7" between
      // them and `at` moves to the ':' at 6. Plain "hex:" skips this and stays REG_BINARY.
      if (at < data.size() && data[at] == '(') {
        const size_t close = data.find(')', at);
        uint64_t type = 0;
        if (close == std::string::npos ||
            !ParseHexNumber(data.substr(at + 1, close - at - 1), 8, &type))
          return Fail("hex(type) takes a type of 1 to 8 hex digits", error);
        // Any type number is taken, and the data length is not checked against it: hex(4): with
        // three bytes is accepted and kept.
        value->type = static_cast<DWORD>(type);
        at = close + 1;
      }
      if (at >= data.size() || data[at] != ':') return Fail("expected ':' after hex", error);
      return ParseBytes(data.substr(at + 1), &value->data, error);
    }
    return Fail("unknown data form (use \"text\", dword:, hex: or hex(type):)", error);
  }

  // Read in place, byte by byte: data near the size limit is millions of
  // bytes long.
  bool ParseBytes(const std::string& text, std::vector<BYTE>* out, std::string* error) {
    out->clear();
    const size_t n = text.size();
    size_t at = 0;
    const auto skipSpace = [&] {
      while (at < n && IsSpace(text[at])) ++at;
    };
    skipSpace();
    // "hex:" with nothing after it is a valid value of no bytes.
    if (at == n) return true;
    while (true) {
      skipSpace();
      const size_t begin = at;
      unsigned byte = 0;
      while (at < n && HexDigit(text[at]) >= 0) byte = byte * 16 + HexDigit(text[at++]);
      const size_t digits = at - begin;
      skipSpace();
      // A trailing comma is refused too, as the next round finds no digits. A long run of digits
      // may wrap `byte`, but the digit count rejects it before it is used.
      if (digits == 0 || digits > 2 || (at < n && text[at] != ','))
        return Fail("hex data must be bytes of 1 or 2 hex digits separated by commas", error);
      // Checked before each byte is added, so oversized data stops here instead of first being
      // collected in full for ParseValue to refuse.
      if (out->size() >= REG_MAX_VALUE_DATA)
        return Fail("the data is larger than " + std::to_string(REG_MAX_VALUE_DATA) + " bytes",
                    error);
      out->push_back(static_cast<BYTE>(byte));
      if (at == n) return true;
      ++at;  // the comma
    }
  }

  // Belongs to the caller of Parse and must outlive the parser.
  std::vector<Section>* sections_;
  size_t line_ = 0;
};

}  // namespace

bool SplitRoot(const std::u16string& path, HKEY* root, std::u16string* subKey,
               std::u16string* rootName) {
  // Without a backslash the whole path is taken as the root name and the sub-key comes out empty;
  // "HKLM\" gives the same. On failure none of the outputs is touched.
  const size_t slash = path.find(u'\\');
  const std::u16string first = Upper(path.substr(0, slash));
  if (first == u"HKEY_LOCAL_MACHINE" || first == u"HKLM") {
    *root = HKEY_LOCAL_MACHINE;
    *rootName = u"HKEY_LOCAL_MACHINE";
  } else if (first == u"HKEY_CURRENT_USER" || first == u"HKCU") {
    *root = HKEY_CURRENT_USER;
    *rootName = u"HKEY_CURRENT_USER";
  } else {
    return false;
  }
  *subKey = slash == std::u16string::npos ? std::u16string() : path.substr(slash + 1);
  return true;
}

bool FromUtf8(const std::string& text, std::u16string* out) {
  out->clear();
  if (text.empty()) return true;
  // ICU takes lengths as int32_t, so longer text has to be refused before the casts below.
  if (text.size() > static_cast<size_t>(INT32_MAX / 2)) return false;
  // One unit per byte is enough: characters of one to three bytes need one unit and those of four
  // bytes need two. The string is cut to the real length afterwards. Malformed UTF-8 makes the
  // conversion fail, and *out is then not usable.
  out->resize(text.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(out->data(), static_cast<int32_t>(out->size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status) || length < 0 || static_cast<size_t>(length) > out->size()) return false;
  out->resize(static_cast<size_t>(length));
  return true;
}

std::string ToUtf8(const std::u16string& text) {
  if (text.empty()) return std::string();
  // Three bytes per unit is the most needed: a surrogate pair takes four bytes for its two units,
  // and U+FFFD, put in for an unpaired surrogate, takes three.
  std::string out(text.size() * 3, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, text.data(),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status) || length < 0 || static_cast<size_t>(length) > out.size()) return "?";
  out.resize(static_cast<size_t>(length));
  return out;
}

bool Parse(const std::string& bytes, std::vector<Section>* sections, std::string* error) {
  sections->clear();
  // Checked before the text is copied and converted, both of which cost memory in proportion to
  // it.
  if (bytes.size() > kMaxFileSize) {
    *error = "the file is larger than " + std::to_string(kMaxFileSize) + " bytes";
    return false;
  }
  std::string text = bytes;
  // A UTF-16 file, low byte first, is turned into UTF-8 so that the parser has one encoding to
  // deal with. The casts matter where char is signed: 0xFF would otherwise compare as -1.
  if (text.size() >= 2 && static_cast<BYTE>(text[0]) == 0xFF &&
      static_cast<BYTE>(text[1]) == 0xFE) {
    std::u16string wide((text.size() - 2) / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i)
      wide[i] = static_cast<char16_t>(static_cast<BYTE>(text[2 + 2 * i]) |
                                      (static_cast<BYTE>(text[3 + 2 * i]) << 8));
    text = ToUtf8(wide);
  } else if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text.erase(0, 3);
  }
  // The converted text is thrown away; only the verdict counts. It covers comments as well, and is
  // why this message carries no line number.
  std::u16string check;
  if (!FromUtf8(text, &check)) {
    *error = "the file is not UTF-8 text";
    return false;
  }
  Parser parser(sections);
  return parser.Run(text, error);
}

// Returns the line without its newline. For a value marked for removal only the name matters, and
// type and data are ignored.
std::string FormatValue(const Value& value) {
  std::string line = value.name.empty() ? "@" : "\"" + Escape(value.name) + "\"";
  line += '=';
  if (value.remove) return line + "-";
  std::u16string text;
  // Text that is not plain falls through to the hex form with its type number, hex(1):, which
  // keeps every byte.
  if (value.type == REG_SZ && PlainText(value.data, &text)) {
    return line + "\"" + Escape(text) + "\"";
  }
  // A DWORD of any other length goes out as hex(4):, since dword: could not show how many bytes
  // there were.
  if (value.type == REG_DWORD && value.data.size() == 4) {
    char number[16];
    const DWORD v = static_cast<DWORD>(value.data[0]) | (static_cast<DWORD>(value.data[1]) << 8) |
                    (static_cast<DWORD>(value.data[2]) << 16) |
                    (static_cast<DWORD>(value.data[3]) << 24);
    std::snprintf(number, sizeof number, "%08x", v);
    return line + "dword:" + number;
  }
  if (value.type == REG_BINARY) {
    line += "hex:";
  } else {
    char tag[24];
    std::snprintf(tag, sizeof tag, "hex(%x):", value.type);
    line += tag;
  }
  // Wrapped as the registry editor wraps: after a comma, with a backslash,
  // continuing two spaces in.
  size_t column = line.size();
  // `column` counts bytes since the last line break. With no data the loop does not run and the
  // bare tag remains, which ParseBytes reads as empty.
  for (size_t i = 0; i < value.data.size(); ++i) {
    const bool last = i + 1 == value.data.size();
    const size_t width = last ? 2 : 3;
    // The extra 1 leaves room for the backslash. In the test's "Long" value the name and tag take
    // 11 columns and 22 bytes bring it to 77; the next would need 77 + 3 + 1 = 81, so it starts a
    // new line. The first byte stays beside its tag however long the name is.
    if (i > 0 && column + width + 1 > kLineWidth) {
      line += "\\\n  ";
      column = 2;
    }
    line += kHexDigits[value.data[i] >> 4];
    line += kHexDigits[value.data[i] & 0xF];
    if (!last) line += ',';
    column += width;
  }
  return line;
}

namespace {

// ToUtf8's bytes, appended; ASCII, which most paths are, needs no converter.
// The units are copied down two at a time while it is seen whether any is
// beyond ASCII, in which case the copy is taken back and the text converted.
void AppendUtf8(const std::u16string& text, std::string* out) {
  // Remembered so that the quick copy can be cut off again without losing what *out held before.
  const size_t at = out->size();
  const size_t n = text.size();
  out->resize(at + n);
  char* p = out->data() + at;
  const char16_t* from = text.data();
  uint32_t any = 0;
  size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    uint32_t pair;
    // memcpy reads two units as one number without breaking alignment or aliasing rules. The low
    // half is then taken as the first unit, which holds on little-endian machines.
    std::memcpy(&pair, from + i, sizeof pair);
    any |= pair;
    p[i] = static_cast<char>(pair);
    p[i + 1] = static_cast<char>(pair >> 16);
  }
  if (i < n) {
    any |= from[i];
    p[i] = static_cast<char>(from[i]);
  }
  // The mask covers both halves of a pair, so one test serves for all units: 'z', 0x7A, leaves
  // nothing, while 0xFC leaves 0x80 and sends the text to the converter.
  if ((any & 0xFF80FF80u) != 0) {
    out->resize(at);
    *out += ToUtf8(text);
  }
}

}  // namespace

std::string Format(const std::vector<Section>& sections) {
  // Room for the text guessed first, so that for ASCII paths and few values
  // it is made once.
  size_t size = sizeof kHeader + 1;
  // Brackets, a '-' and the two newlines come to at most 5 characters, so 6 per section is enough.
  // The 24 per value is a guess; longer values just make the string grow.
  for (const auto& section : sections)
    size += section.path.size() + 6 + 24 * section.values.size();
  std::string out;
  out.reserve(size);
  out += kHeader;
  out += "\n\n";
  for (const auto& section : sections) {
    out += section.remove ? "[-" : "[";
    AppendUtf8(section.path, &out);
    out += "]\n";
    for (const auto& value : section.values) {
      out += FormatValue(value);
      out += '\n';
    }
    // Each section ends in a blank line, the last one too, so the text of a list with sections
    // ends in two newlines.
    out += '\n';
  }
  return out;
}

}  // namespace Kestreg
