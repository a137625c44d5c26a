/*
 * Builds a list of SIDs from trustee texts, on Unix, behind Windows-style calls that report
 * failure through the last error. Each text is either the current-user mark, which becomes a SID
 * made from the effective user id, or a SID text that is parsed field by field. The constructor
 * takes all entries or none: one bad text empties the list and leaves its error code in the
 * object. The security descriptor pointer stays null throughout.
 */
#include "network/security_attributes.h"

#include <unistd.h>

#include "win32/error.h"
#include "win32/system.h"

namespace Processor::Network {

namespace {

constexpr DWORD kErrorInvalidParameter = 87;
constexpr DWORD kErrorNotAllAssigned = 1300;
// The revision, the authority and up to eight sub-authorities: 1 + 1 + 8 = 10.
constexpr int kMaxSidFields = 10;
constexpr size_t kMaxSubAuthorities = 8;
// A SID's authority has 48 bits; higher bits of a parsed field are cut off.
constexpr uint64_t kAuthorityMask = 0xffffffffffffull;
// The authority and first sub-authority of Unix user SIDs.
constexpr uint64_t kUnixUserAuthority = 22;
constexpr uint32_t kUnixUserKind = 1;

bool IsDigit(char16_t c, int base) {
  if (base == 16) return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
  if (base == 8) return c >= u'0' && c <= u'7';
  return c >= u'0' && c <= u'9';
}

// Expects a character that IsDigit has accepted, since anything outside the first two ranges is
// taken as an upper-case hex digit: 'F' gives 15.
int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return c - u'A' + 10;
}

// One signed 64-bit field as "%I64i" reads it; false when none starts here.
bool ReadField(const char16_t*& at, int64_t* value) {
  // Works on a copy, so the caller's position moves only when a field was read.
  const char16_t* p = at;
  bool negative = false;
  if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
  int base = 10;
  // The prefix counts only with a hex digit behind it. In "0xg" the field is the octal "0" and
  // reading stops at the x.
  if (p[0] == u'0' && (p[1] == u'x' || p[1] == u'X') && IsDigit(p[2], 16)) {
    base = 16;
    p += 2;
  } else if (p[0] == u'0') {
    // The leading zero is kept as a digit, so "0" alone reads as 0 and "010" as 8.
    base = 8;
  }
  if (!IsDigit(*p, base)) return false;
  // Unsigned, so that a run of digits too long for 64 bits wraps round in a defined way.
  uint64_t result = 0;
  while (IsDigit(*p, base)) result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(DigitValue(*p++));
  *value = negative ? -static_cast<int64_t>(result) : static_cast<int64_t>(result);
  at = p;
  return true;
}

bool IsCurrentUser(const char16_t* text) {
  const char16_t* expected = kCurrentUserTrustee;
  for (; *expected != 0; ++expected, ++text) {
    char16_t c = *text;
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    char16_t e = *expected;
    if (e >= u'A' && e <= u'Z') e = static_cast<char16_t>(e - u'A' + u'a');
    // A text that is too short fails here at its terminating null, before anything past its end is
    // read.
    if (c != e) return false;
  }
  // Refuses a longer text that merely begins with the expected one.
  return *text == 0;
}

}  // namespace

// The fields mix decimal and hex: "S-1-5-0x20-0x220" parses to S-1-5-32-544. The first entry is no
// SID text, and SidFromText refuses it.
const char16_t* const kTrusteeTexts[51] = {
    u"!CurUser", u"S-1-0-0", u"S-1-1-0", u"S-1-2-0", u"S-1-3-0", u"S-1-3-1", u"S-1-3-2",
    u"S-1-3-3", u"S-1-5", u"S-1-5-1", u"S-1-5-2", u"S-1-5-3", u"S-1-5-4", u"S-1-5-6",
    u"S-1-5-7", u"S-1-5-8", u"S-1-5-9", u"S-1-5-10", u"S-1-5-11", u"S-1-5-12", u"S-1-5-13",
    u"S-1-5-14", u"S-1-5-18", u"S-1-5-19", u"S-1-5-20", u"S-1-5-0x20", u"S-1-5-0x20-0x1F4",
    u"S-1-5-0x20-0x1F5", u"S-1-5-0x20-0x1F6", u"S-1-5-0x20-0x200", u"S-1-5-0x20-0x201",
    u"S-1-5-0x20-0x202", u"S-1-5-0x20-0x203", u"S-1-5-0x20-0x204", u"S-1-5-0x20-0x205",
    u"S-1-5-0x20-0x206", u"S-1-5-0x20-0x207", u"S-1-5-0x20-0x208", u"S-1-5-0x20-0x220",
    u"S-1-5-0x20-0x221", u"S-1-5-0x20-0x222", u"S-1-5-0x20-0x223", u"S-1-5-0x20-0x224",
    u"S-1-5-0x20-0x225", u"S-1-5-0x20-0x226", u"S-1-5-0x20-0x227", u"S-1-5-0x20-0x228",
    u"S-1-5-0x20-0x229", u"S-1-5-0x20-0x22A", u"S-1-5-0x20-0x22B", u"S-1-5-0x20-0x22C",
};

// Writes each field in decimal, so a SID parsed from hex fields comes back in a different
// spelling.
std::string Sid::ToText() const {
  std::string text = "S-1-" + std::to_string(authority);
  for (uint32_t sub : subAuthorities) text += "-" + std::to_string(sub);
  return text;
}

std::optional<Sid> SidFromText(const char16_t* text) {
  // Set in advance so that each early return below reports it; success clears it at the end.
  SetLastError(kErrorInvalidParameter);
  if (text == nullptr || text[0] != u'S' || text[1] != u'-') return std::nullopt;
  const char16_t* at = text + 2;
  int64_t fields[kMaxSidFields] = {};
  int count = 0;
  while (count < kMaxSidFields && ReadField(at, &fields[count])) {
    ++count;
    if (*at != u'-') break;
    ++at;
  }
  // Revision 1 and an authority are the least that is accepted: "S-1-5" has two fields and gives a
  // SID without sub-authorities.
  if (count < 2 || fields[0] != 1) return std::nullopt;
  Sid sid;
  sid.authority = static_cast<uint64_t>(fields[1]) & kAuthorityMask;
  for (int i = 2; i < count && sid.subAuthorities.size() < kMaxSubAuthorities; ++i) {
    // Keeps the low 32 bits of the field, so -1 becomes 4294967295.
    sid.subAuthorities.push_back(static_cast<uint32_t>(fields[i]));
  }
  SetLastError(0);
  return sid;
}

// Ignores both arguments; the token is just the effective user id at the time of the call.
std::optional<Token> OpenEffectiveToken(DWORD, bool) { return Token{static_cast<uint32_t>(::geteuid())}; }

std::optional<Sid> GetTokenUser(const Token* token) {
  // A null token means the user the process is acting as now.
  const std::optional<Token> effective = token != nullptr ? std::optional<Token>(*token)
                                                          : OpenEffectiveToken(0x8, true);
  if (!effective) return std::nullopt;
  // User id 1000 gives S-1-22-1-1000.
  return Sid{kUnixUserAuthority, {kUnixUserKind, effective->uid}};
}

bool EnablePrivilege(const char*, const Token*) {
  SetLastError(kErrorNotAllAssigned);
  return false;
}

SecurityAttributes::SecurityAttributes(const TrusteeEntry* entries)
    : attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE} {
  // The high bit of the version marks the Windows 9x line, which has no such security. There, and
  // for a null or empty list, the object keeps no trustees and reports no parsing error.
  if ((GetVersion() & 0x80000000u) != 0 || entries == nullptr || entries[0].text == nullptr) return;
  for (const TrusteeEntry* entry = entries; entry->text != nullptr; ++entry) {
    std::optional<Sid> sid = IsCurrentUser(entry->text) ? GetTokenUser(nullptr) : SidFromText(entry->text);
    if (!sid) {
      error_ = GetLastError();
      // A failure must not look like success, so a last error of 0 is replaced.
      if (error_ == 0) error_ = kErrorInvalidParameter;
      // Drops the entries already parsed, so a caller never sees part of a list.
      trustees_.clear();
      return;
    }
    trustees_.push_back(std::move(*sid));
  }
}

// The shown descriptor pointer is only reset, not released, so a second call does no harm.
void SecurityAttributes::Free() {
  attributes_.lpSecurityDescriptor = nullptr;
  trustees_.clear();
}

}  // namespace Processor::Network
