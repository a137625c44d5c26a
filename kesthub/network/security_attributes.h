// Security attributes for the named objects that processes share, the SID
// texts their trustees are written in, and the token helpers. On this
// platform a process is its user: every token is the process token, a
// token's user is "S-1-22-1-<uid>", and named objects are private to the
// user who makes them, so the attributes never ask for more than that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32/types.h"

namespace Processor::Network {

// A security identifier as a value: revision 1, a 48-bit identifier
// authority and up to eight sub-authorities.
struct Sid {
  uint64_t authority = 0;
  std::vector<uint32_t> subAuthorities;

  std::string ToText() const;
  bool operator==(const Sid&) const = default;
};

// The SID of a text "S-1-<authority>-<sub>..." (fields decimal, 0x hex or
// 0-led octal, read as far as they match); none, with the thread's last
// error 87, for a null text, a revision other than 1 or no authority.
std::optional<Sid> SidFromText(const char16_t* text);

// The trustee texts the library knows, "!CurUser" (the effective token's
// user) first and "S-1-1-0" (everyone) third.
extern const char16_t* const kTrusteeTexts[51];
constexpr const char16_t* kCurrentUserTrustee = u"!CurUser";

// The effective token: the calling thread's when it impersonates, else the
// process's (always, here).
struct Token {
  uint32_t uid = 0;
};
// The token, or none with the last error set.
std::optional<Token> OpenEffectiveToken(DWORD access, bool openAsSelf);
// The token information classes this platform answers.
constexpr uint32_t kTokenUser = 1;
// The user of the token (null: the effective token) as a SID; none, with
// last error 87, for any other class.
std::optional<Sid> GetTokenUser(const Token* token);
// No privileges exist here: false with ERROR_NOT_ALL_ASSIGNED (1300).
bool EnablePrivilege(const char* name, const Token* token);

// One trustee of an attributes list.
struct TrusteeEntry {
  const char16_t* text;  // null ends a list
  DWORD accessMask;
  DWORD inheritance;
};

// Security attributes built from trustee entries. The trustees are checked
// (every text must name a SID or the current user); the descriptor stays
// empty, so objects made with them are the owner's alone. `Error` is 0
// when they may be used, else the Windows error of the failing step. Owned
// by its creator; one thread.
class SecurityAttributes {
 public:
  explicit SecurityAttributes(const TrusteeEntry* entries);
  SecurityAttributes(const SecurityAttributes&) = delete;
  SecurityAttributes& operator=(const SecurityAttributes&) = delete;

  LPSECURITY_ATTRIBUTES Get() { return &attributes_; }
  DWORD Error() const { return error_; }
  // The SIDs the entries name, in order (empty when Error is not 0).
  const std::vector<Sid>& Trustees() const { return trustees_; }
  void Free();

 private:
  SECURITY_ATTRIBUTES attributes_;
  DWORD error_ = 0;
  std::vector<Sid> trustees_;
};

}  // namespace Processor::Network
