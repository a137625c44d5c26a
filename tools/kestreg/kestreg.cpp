// kestreg: the command-line editor of the registry store. Shows, reads,
// writes and deletes keys and values, and imports and exports .reg text.
// It reaches the store only through the Reg* functions of the win32 layer.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "tools/kestreg/reg_file.h"
#include "tools/kestreg/reg_tree.h"
#include "win32/error.h"
#include "win32/registry.h"

namespace {

using Kestreg::FromUtf8;
using Kestreg::Section;
using Kestreg::ToUtf8;
using Kestreg::Value;

// The usage text lists these numbers; Stop carries one of them from wherever a command ends early
// up to main.
enum Exit { kDone = 0, kNotFound = 1, kUsage = 2, kFailure = 3 };

constexpr char kUsageText[] =
    "usage: kestreg <command> <arguments>\n"
    "  show <key>                    the key's values and sub-keys\n"
    "  get <key> [<name>]            one value's data (no name or \"\": the default value)\n"
    "  set <key> <name> <type> [<data>...]\n"
    "                                creates the key when needed; types:\n"
    "                                REG_SZ, REG_EXPAND_SZ <text>; REG_MULTI_SZ <text>...;\n"
    "                                REG_DWORD, REG_QWORD <decimal or 0x hex>;\n"
    "                                REG_BINARY, REG_NONE <hex bytes: 01,02 or 01 02 or 0102>\n"
    "  delete-value <key> <name>     deletes one value\n"
    "  delete-key <key>              deletes the key and every key below it\n"
    "  import <file>                 applies a .reg file (\"-\": standard input)\n"
    "  export <key> [<file>]         writes the key and everything below it as .reg text\n"
    "Keys: HKEY_LOCAL_MACHINE\\path (HKLM\\path) or HKEY_CURRENT_USER\\path (HKCU\\path).\n"
    "Store: $KESTHUB_REGISTRY, else $XDG_CONFIG_HOME/kesthub/registry.db.\n"
    "Exit codes: 0 done, 1 key or value not found, 2 usage, 3 other failure.\n";

// Ends the command with an exit code and a message for standard error.
struct Stop {
  // One of Exit, returned by main as the exit code of the process. As Stop is thrown, the Key
  // objects on the way out still close their handles.
  int code;
  std::string message;
};

// For mistakes in the command line: the reason first, then the whole usage text, with exit 2. It
// does not return, so callers go on after it as if the argument were good.
[[noreturn]] void Usage(const std::string& why) { throw Stop{kUsage, why + "\n" + kUsageText}; }

std::string ErrorText(LONG code) {
  char text[512];
  // Inserts are ignored because no arguments are passed for placeholders in a system message. A
  // code without a text gives `error (5)`, for example, so the number is shown either way.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string out = n > 0 ? std::string(text, n) : std::string("error");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out + " (" + std::to_string(code) + ")";
}

// A missing key or value keeps its own exit code, 1; other errors end in 3.
[[noreturn]] void Failed(const std::string& what, LONG code) {
  throw Stop{code == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? kNotFound : kFailure,
             what + ": " + ErrorText(code)};
}

// Keys, value names and texts go to the registry as UTF-16. Bytes that are no UTF-8 end the
// command as a usage mistake before the store is touched.
std::u16string Arg(const char* text) {
  std::u16string wide;
  if (!FromUtf8(text, &wide)) Usage(std::string("not UTF-8 text: ") + text);
  return wide;
}

// A key named on the command line or in a section: its root, its sub-key
// path (components joined by single backslashes) and its full name.
struct KeyName {
  HKEY root = nullptr;
  std::u16string subKey;
  std::u16string full;
};

// Cuts the path at backslashes and drops empty parts: a rest of `Soft\\App\` becomes `Soft\App`.
// An empty subKey means the root itself, which RefuseRoot and Import test for. False when the root
// is unknown.
bool ParseKey(const std::u16string& path, KeyName* key) {
  std::u16string rest, rootName;
  if (!Kestreg::SplitRoot(path, &key->root, &rest, &rootName)) return false;
  key->subKey.clear();
  std::u16string part;
  // Runs one step past the end, so that the last part is stored by the same branch as those before
  // a backslash.
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == u'\\') {
      if (!part.empty()) {
        if (!key->subKey.empty()) key->subKey += u'\\';
        key->subKey += part;
      }
      part.clear();
      continue;
    }
    part += rest[i];
  }
  // Built from the cleaned sub-key and not from the text typed, so messages show the path that is
  // really opened.
  key->full = key->subKey.empty() ? rootName : rootName + u"\\" + key->subKey;
  return true;
}

KeyName KeyArg(const char* text) {
  KeyName key;
  if (!ParseKey(Arg(text), &key))
    Usage(std::string("unknown root key in ") + text +
          " (use HKEY_LOCAL_MACHINE, HKLM, HKEY_CURRENT_USER or HKCU)");
  return key;
}

// An open key, closed with its owner.
class Key {
 public:
  Key() = default;
  explicit Key(HKEY handle) : handle_(handle) {}
  ~Key() {
    if (handle_ != nullptr) RegCloseKey(handle_);
  }
  // A copy would close the same handle a second time.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return handle_; }

 private:
  HKEY handle_ = nullptr;
};

// The caller owns the handle and wraps it in a Key at once. A missing key is reported by its name
// and not by the system's message.
HKEY Open(const KeyName& key, REGSAM access) {
  HKEY handle = nullptr;
  const LONG e = RegOpenKeyExW(key.root, key.subKey.c_str(), 0, access, &handle);
  if (e == static_cast<LONG>(ERROR_FILE_NOT_FOUND))
    throw Stop{kNotFound, "key not found: " + ToUtf8(key.full)};
  if (e != ERROR_SUCCESS) Failed("cannot open " + ToUtf8(key.full), e);
  return handle;
}

[[noreturn]] void Failed(const Kestreg::ReadFault& fault) {
  Failed(fault.doing + " " + ToUtf8(fault.where), fault.code);
}

// This and ReadSubKeys turn the false and the fault of the readers they call into a Stop, so
// commands can use the result directly.
std::vector<Value> ReadValues(HKEY key, const std::u16string& where) {
  std::vector<Value> values;
  Kestreg::ReadFault fault;
  if (!Kestreg::ReadValues(key, where, &values, &fault)) Failed(fault);
  return values;
}

std::vector<std::u16string> ReadSubKeys(HKEY key, const std::u16string& where) {
  std::vector<std::u16string> names;
  Kestreg::ReadFault fault;
  if (!Kestreg::ReadSubKeys(key, where, &names, &fault)) Failed(fault);
  return names;
}

// UTF-16 with the low byte first: the bytes 41 00 give `A`. Halving the size drops an odd last
// byte, so the loop does not read past the end. NULs stay in; the callers cut at them.
std::u16string Units(const std::vector<BYTE>& data) {
  std::u16string text(data.size() / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  return text;
}

// Splits at NULs and stops at the first empty string: `a`, NUL, `b`, NUL, NUL gives `a` and `b`.
// Data after the empty string is not looked at.
std::vector<std::u16string> Strings(const std::vector<BYTE>& data) {
  std::vector<std::u16string> strings;
  std::u16string current;
  for (char16_t c : Units(data)) {
    if (c != 0) {
      current += c;
      continue;
    }
    if (current.empty()) break;  // the list's final NUL
    strings.push_back(current);
    current.clear();
  }
  // Data that lacks its closing NULs still yields its last string.
  if (!current.empty()) strings.push_back(current);
  return strings;
}

std::string TypeName(DWORD type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
      return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK:
      return "REG_LINK";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_QWORD:
      return "REG_QWORD";
    // A type without a name here is shown by its number, for example `type 0x20`.
    default: {
      char text[24];
      std::snprintf(text, sizeof text, "type 0x%" PRIx32, type);
      return text;
    }
  }
}

// The low byte comes first in the data, so the loop starts at the end: 10 27 00 00 gives 0x2710,
// which is 10000. `i-- > 0` tests before it steps, as a size_t cannot go below 0. The result holds
// eight bytes; DataText checks the size before it calls.
uint64_t Number(const std::vector<BYTE>& data) {
  uint64_t v = 0;
  for (size_t i = data.size(); i-- > 0;) v = (v << 8) | data[i];
  return v;
}

std::string HexBytes(const std::vector<BYTE>& data) {
  std::string out;
  char byte[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(byte, sizeof byte, i ? " %02x" : "%02x", data[i]);
    out += byte;
  }
  return out;
}

// The data as people read it; `forShow` also spells numbers in hex and
// quotes the strings of a list.
std::string DataText(const Value& value, bool forShow) {
  const std::vector<BYTE>& data = value.data;
  switch (value.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      std::u16string text = Units(data);
      // The stored NUL is part of the data but not of the text, so the text ends at the first one;
      // data without a NUL is taken whole.
      const size_t nul = text.find(u'\0');
      return ToUtf8(nul == std::u16string::npos ? text : text.substr(0, nul));
    }
    case REG_MULTI_SZ: {
      std::string out;
      for (const auto& s : Strings(data)) {
        // Show puts the strings on one line, as in `"a" "b"`. Get puts each on its own line, and
        // the last line break is taken off below because Get adds one.
        if (forShow) {
          out += (out.empty() ? "\"" : " \"") + ToUtf8(s) + "\"";
        } else {
          out += ToUtf8(s) + "\n";
        }
      }
      if (!forShow && !out.empty()) out.pop_back();
      return out;
    }
    case REG_DWORD:
    case REG_QWORD:
      // The data is read as a number only when it has the size its type demands; a REG_DWORD of
      // three bytes is shown as hex bytes.
      if (data.size() == (value.type == REG_DWORD ? 4u : 8u)) {
        char text[48];
        const uint64_t v = Number(data);
        if (!forShow) {
          std::snprintf(text, sizeof text, "%" PRIu64, v);
        } else if (value.type == REG_DWORD) {
          std::snprintf(text, sizeof text, "0x%08" PRIx64 " (%" PRIu64 ")", v, v);
        } else {
          std::snprintf(text, sizeof text, "0x%016" PRIx64 " (%" PRIu64 ")", v, v);
        }
        return text;
      }
      return HexBytes(data);
    default:
      return HexBytes(data);
  }
}

void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

int Show(const KeyName& name) {
  Key key(Open(name, KEY_READ));
  // Values and sub-keys are both read before the first output, so a failure leaves standard output
  // empty.
  const auto values = ReadValues(key.get(), name.full);
  const auto subKeys = ReadSubKeys(key.get(), name.full);
  std::string out = ToUtf8(name.full) + "\n";
  for (const auto& value : values) {
    out += "  " + (value.name.empty() ? std::string("(default)") : ToUtf8(value.name)) + "  " +
           TypeName(value.type) + "  " + DataText(value, true) + "\n";
  }
  for (const auto& sub : subKeys) out += "  [" + ToUtf8(sub) + "]\n";
  Print(out);
  return kDone;
}

int Get(const KeyName& name, const std::u16string& valueName) {
  Key key(Open(name, KEY_QUERY_VALUE));
  Value value;
  DWORD size = 0;
  // Set so that the loop starts. The value can grow between the size query and the read, which
  // then answers ERROR_MORE_DATA; the pair of calls is tried again, at most eight times in all,
  // after which that error is reported.
  LONG e = ERROR_MORE_DATA;
  for (int attempt = 0; e == static_cast<LONG>(ERROR_MORE_DATA) && attempt < 8; ++attempt) {
    e = RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &value.type, nullptr, &size);
    if (e != ERROR_SUCCESS) break;
    value.data.resize(size);
    e = RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &value.type, value.data.data(),
                         &size);
    // The value may have shrunk since the size query, so the buffer is cut to what was read.
    if (e == ERROR_SUCCESS) value.data.resize(size);
  }
  const std::string shown = valueName.empty() ? "(default)" : ToUtf8(valueName);
  if (e == static_cast<LONG>(ERROR_FILE_NOT_FOUND))
    throw Stop{kNotFound, "value not found: " + shown + " in " + ToUtf8(name.full)};
  if (e != ERROR_SUCCESS) Failed("cannot read " + shown + " in " + ToUtf8(name.full), e);
  Print(DataText(value, false) + "\n");
  return kDone;
}

uint64_t ParseNumber(const char* text, uint64_t max) {
  errno = 0;
  char* end = nullptr;
  // strtoull takes a sign and would turn `-1` into a huge number, so a leading sign is refused
  // first.
  if (text[0] == '-' || text[0] == '+' || text[0] == 0) Usage(std::string("not a number: ") + text);
  const unsigned long long v = std::strtoull(text, &end, 0);
  // `end` must reach the end of the text: `12x` stops at the x, and so does a bare `0x`. errno
  // tells of a number beyond 64 bits, `max` of one beyond the type, such as 4294967296 for a
  // REG_DWORD.
  if (errno != 0 || *end != 0 || v > max) Usage(std::string("not a number in range: ") + text);
  return v;
}

// Separators are skipped, so `01,02`, `01:02` and `0102` all give the bytes 01 02, and the bytes
// of all arguments are joined. Digits are collected afresh for each argument, so a byte cannot be
// split between two: `0` and `1` as two arguments are refused. No arguments give empty data.
std::vector<BYTE> ParseHex(int count, char** args) {
  std::vector<BYTE> bytes;
  for (int i = 0; i < count; ++i) {
    std::string digits;
    for (const char* p = args[i]; *p; ++p) {
      if (*p == ',' || *p == ' ' || *p == ':') continue;
      if (!std::isxdigit(static_cast<unsigned char>(*p)))
        Usage(std::string("not hex bytes: ") + args[i]);
      digits += *p;
    }
    if (digits.size() % 2 != 0) Usage(std::string("hex bytes need two digits each: ") + args[i]);
    for (size_t k = 0; k < digits.size(); k += 2)
      bytes.push_back(static_cast<BYTE>(std::strtoul(digits.substr(k, 2).c_str(), nullptr, 16)));
  }
  return bytes;
}

// The reverse of Units: `A` becomes 41 00. It adds no NUL; Set appends those the type needs.
std::vector<BYTE> TextData(const std::u16string& text) {
  std::vector<BYTE> data;
  for (char16_t c : text) {
    data.push_back(static_cast<BYTE>(c & 0xFF));
    data.push_back(static_cast<BYTE>(c >> 8));
  }
  return data;
}

std::string Upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Builds and checks the whole value first and only then opens or creates the key, so a mistake in
// the arguments does not leave an empty key behind.
int Set(const KeyName& name, const std::u16string& valueName, const char* typeText, int count,
        char** data) {
  std::string type = Upper(typeText);
  // The type may be written short and in either case: `dword` becomes REG_DWORD. rfind from
  // position 0 tests the start of the text only.
  if (type.rfind("REG_", 0) != 0) type = "REG_" + type;
  Value value;
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    if (count != 1) Usage(type + " takes one text");
    value.type = type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
    // The NUL belongs to the stored data: `ab` becomes 61 00 62 00 00 00.
    value.data = TextData(Arg(data[0]) + u'\0');
  } else if (type == "REG_MULTI_SZ") {
    std::u16string list;
    for (int i = 0; i < count; ++i) {
      const std::u16string s = Arg(data[i]);
      // An empty string would read back as the end of the list.
      if (s.empty()) Usage("the strings of a REG_MULTI_SZ cannot be empty");
      list += s + u'\0';
    }
    value.type = REG_MULTI_SZ;
    // One more NUL after the last string ends the list; with no strings the data is that NUL
    // alone.
    value.data = TextData(list + u'\0');
  } else if (type == "REG_DWORD" || type == "REG_QWORD") {
    if (count != 1) Usage(type + " takes one number");
    const bool dword = type == "REG_DWORD";
    const uint64_t v = ParseNumber(data[0], dword ? 0xFFFFFFFFull : UINT64_MAX);
    value.type = dword ? REG_DWORD : REG_QWORD;
    // Low byte first: 10000 is 0x2710 and becomes 10 27 00 00 for a REG_DWORD, which Number reads
    // back.
    for (int i = 0; i < (dword ? 4 : 8); ++i) value.data.push_back(static_cast<BYTE>(v >> (8 * i)));
  } else if (type == "REG_BINARY" || type == "REG_NONE") {
    value.type = type == "REG_BINARY" ? REG_BINARY : REG_NONE;
    value.data = ParseHex(count, data);
  } else {
    Usage(std::string("unknown type: ") + typeText);
  }
  if (value.data.size() > REG_MAX_VALUE_DATA)
    Usage("the data is larger than " + std::to_string(REG_MAX_VALUE_DATA) + " bytes");
  HKEY handle = nullptr;
  LONG e = RegCreateKeyExW(name.root, name.subKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                           &handle, nullptr);
  if (e != ERROR_SUCCESS) Failed("cannot create " + ToUtf8(name.full), e);
  Key key(handle);
  e = RegSetValueExW(key.get(), valueName.c_str(), 0, value.type, value.data.data(),
                     static_cast<DWORD>(value.data.size()));
  if (e != ERROR_SUCCESS)
    Failed("cannot write " + ToUtf8(valueName) + " in " + ToUtf8(name.full), e);
  return kDone;
}

int DeleteValue(const KeyName& name, const std::u16string& valueName) {
  Key key(Open(name, KEY_SET_VALUE));
  const LONG e = RegDeleteValueW(key.get(), valueName.c_str());
  const std::string shown = valueName.empty() ? "(default)" : ToUtf8(valueName);
  if (e == static_cast<LONG>(ERROR_FILE_NOT_FOUND))
    throw Stop{kNotFound, "value not found: " + shown + " in " + ToUtf8(name.full)};
  if (e != ERROR_SUCCESS) Failed("cannot delete " + shown + " in " + ToUtf8(name.full), e);
  return kDone;
}

// Depth first: the registry deletes only keys without sub-keys. Counting
// down keeps the indexes of the sub-keys not yet deleted valid.
LONG DeleteTree(HKEY parent, const std::u16string& name) {
  HKEY handle = nullptr;
  LONG e = RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ | DELETE, &handle);
  if (e != ERROR_SUCCESS) return e;
  {
    // Closes the handle at the end of this block, so that this function no longer holds the key
    // open when it deletes it below.
    Key key(handle);
    DWORD count = 0;
    e = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr);
    for (DWORD i = count; e == ERROR_SUCCESS && i-- > 0;) {
      WCHAR child[REG_MAX_KEY_NAME + 1];
      DWORD length = REG_MAX_KEY_NAME + 1;
      e = RegEnumKeyExW(key.get(), i, child, &length, nullptr, nullptr, nullptr, nullptr);
      if (e == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) {
        e = ERROR_SUCCESS;  // deleted by someone else meanwhile
        continue;
      }
      // The child removes its own sub-keys before itself. The first error ends the loop and goes
      // up to the caller unchanged; what was deleted until then stays deleted.
      if (e == ERROR_SUCCESS) e = DeleteTree(key.get(), std::u16string(child, length));
    }
    if (e != ERROR_SUCCESS) return e;
  }
  return RegDeleteKeyW(parent, name.c_str());
}

// Must come before DeleteTree, which with an empty name would open the root itself and delete the
// keys below it one by one.
void RefuseRoot(const KeyName& name) {
  if (name.subKey.empty())
    throw Stop{kUsage, "refusing to delete the root key " + ToUtf8(name.full)};
}

int DeleteKey(const KeyName& name) {
  RefuseRoot(name);
  const LONG e = DeleteTree(name.root, name.subKey);
  if (e == static_cast<LONG>(ERROR_FILE_NOT_FOUND))
    throw Stop{kNotFound, "key not found: " + ToUtf8(name.full)};
  if (e != ERROR_SUCCESS) Failed("cannot delete " + ToUtf8(name.full), e);
  return kDone;
}

std::string ReadFile(const char* path) {
  const bool standardInput = std::strcmp(path, "-") == 0;
  FILE* file = standardInput ? stdin : std::fopen(path, "rb");
  if (file == nullptr)
    throw Stop{errno == ENOENT ? kNotFound : kFailure,
               std::string("cannot open ") + path + ": " + std::strerror(errno)};
  std::string bytes;
  char buffer[65536];
  size_t n = 0;
  // fread answers 0 both at the end and on an error; ferror tells the two apart below.
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    bytes.append(buffer, n);
    if (bytes.size() > Kestreg::kMaxFileSize) break;  // Parse reports the size
  }
  const bool failed = std::ferror(file) != 0;
  if (!standardInput) std::fclose(file);
  if (failed) throw Stop{kFailure, std::string("cannot read ") + path};
  return bytes;
}

// Works in two passes: the first parses the whole file and refuses to delete a root, the second
// applies the sections. The store is not touched before the second pass, which is what makes the
// message `nothing was imported` true. A failure in the second pass leaves the sections before it
// applied.
int Import(const char* path) {
  std::vector<Section> sections;
  std::string error;
  if (!Kestreg::Parse(ReadFile(path), &sections, &error))
    throw Stop{kFailure, std::string(path) + ": " + error + "; nothing was imported"};
  std::vector<KeyName> keys(sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    ParseKey(sections[i].path, &keys[i]);  // Parse checked the root
    if (sections[i].remove && keys[i].subKey.empty())
      throw Stop{kFailure, std::string(path) + ": refusing to delete the root key " +
                               ToUtf8(keys[i].full) + "; nothing was imported"};
  }
  // Applied in file order, so a section that removes a key followed by one that names it again
  // leaves the key with the later values only.
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& section = sections[i];
    const KeyName& name = keys[i];
    if (section.remove) {
      const LONG e = DeleteTree(name.root, name.subKey);
      // A key that is already gone counts as deleted, and so does a value below, so a file with
      // deletions can be imported twice.
      if (e != ERROR_SUCCESS && e != static_cast<LONG>(ERROR_FILE_NOT_FOUND))
        Failed("cannot delete " + ToUtf8(name.full), e);
      continue;
    }
    HKEY handle = nullptr;
    LONG e = RegCreateKeyExW(name.root, name.subKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                             &handle, nullptr);
    if (e != ERROR_SUCCESS) Failed("cannot create " + ToUtf8(name.full), e);
    Key key(handle);
    for (const auto& value : section.values) {
      if (value.remove) {
        e = RegDeleteValueW(key.get(), value.name.c_str());
        if (e == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) e = ERROR_SUCCESS;
      } else {
        e = RegSetValueExW(key.get(), value.name.c_str(), 0, value.type, value.data.data(),
                           static_cast<DWORD>(value.data.size()));
      }
      if (e != ERROR_SUCCESS)
        Failed("cannot write " + ToUtf8(value.name) + " in " + ToUtf8(name.full), e);
    }
  }
  return kDone;
}

int Export(const KeyName& name, const char* path) {
  Key key(Open(name, KEY_READ));
  std::vector<Section> sections;
  Kestreg::ReadFault fault;
  // The whole tree is read and formatted before the file is opened, so a read failure does not
  // truncate an existing file.
  if (!Kestreg::ReadTree(key.get(), name.full, &sections, &fault)) Failed(fault);
  const std::string text = Kestreg::Format(sections);
  if (path == nullptr || std::strcmp(path, "-") == 0) {
    Print(text);
    return kDone;
  }
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr)
    throw Stop{kFailure, std::string("cannot create ") + path + ": " + std::strerror(errno)};
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose stands first so that it runs even after a short write. It also writes out what is still
  // buffered, so its result counts too.
  if (std::fclose(file) != 0 || !written) throw Stop{kFailure, std::string("cannot write ") + path};
  return kDone;
}

// Matches each command together with its number of arguments: a right name with a wrong count ends
// in the Usage at the bottom, and no branch reads an argument that is not there.
int Run(int argc, char** argv) {
  if (argc < 2) Usage("no command");
  const std::string command = argv[1];
  const int n = argc - 2;
  char** args = argv + 2;
  if (command == "help" || command == "--help" || command == "-h") {
    Print(kUsageText);
    return kDone;
  }
  if (command == "show" && n == 1) return Show(KeyArg(args[0]));
  if (command == "get" && (n == 1 || n == 2))
    return Get(KeyArg(args[0]), n == 2 ? Arg(args[1]) : std::u16string());
  if (command == "set" && n >= 3)
    return Set(KeyArg(args[0]), Arg(args[1]), args[2], n - 3, args + 3);
  if (command == "delete-value" && n == 2) return DeleteValue(KeyArg(args[0]), Arg(args[1]));
  if (command == "delete-key" && n == 1) return DeleteKey(KeyArg(args[0]));
  if (command == "import" && n == 1) return Import(args[0]);
  if (command == "export" && (n == 1 || n == 2))
    return Export(KeyArg(args[0]), n == 2 ? args[1] : nullptr);
  Usage("unknown command or wrong number of arguments: " + command);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const int code = Run(argc, argv);
    // Buffered output may fail only now, on a full disk for example; the command then must not end
    // with exit 0.
    if (std::fflush(stdout) != 0) {
      std::fprintf(stderr, "kestreg: cannot write the output\n");
      return kFailure;
    }
    return code;
  } catch (const Stop& stop) {
    // Sends out what was printed so far ahead of the message, for when both streams go to the same
    // place.
    std::fflush(stdout);
    std::fprintf(stderr, "kestreg: %s\n", stop.message.c_str());
    return stop.code;
  } catch (const std::exception& e) {
    // Stop is no std::exception and has its own handler; this one takes what the standard library
    // throws, such as std::bad_alloc.
    std::fprintf(stderr, "kestreg: %s\n", e.what());
    return kFailure;
  }
}
