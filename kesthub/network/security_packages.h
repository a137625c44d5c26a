// The security packages behind the authentication handlers: a table of the
// operations the handlers need (package information, credentials, the two
// halves of a context exchange), loaded once per process. The backend is
// GSSAPI, bound at first use: "NTLM" is the NTLMSSP mechanism and
// "Negotiate" SPNEGO, each offered only when the GSSAPI library lists it.
// Tests put a scripted table in its place.
#pragma once

#include <cstdint>
#include <string>

namespace Processor::Network {

// Statuses of the table's operations, as the handlers read them.
constexpr uint32_t kSecOk = 0;
constexpr uint32_t kSecContinueNeeded = 0x90312;
constexpr uint32_t kSecCompleteNeeded = 0x90313;
constexpr uint32_t kSecCompleteAndContinue = 0x90314;
constexpr uint32_t kSecIncompleteCredentials = 0x90320;
constexpr uint32_t kSecIncompleteMessage = 0x80090318;
constexpr uint32_t kSecInternalError = 0x80090304;
constexpr uint32_t kSecInvalidToken = 0x80090308;
constexpr uint32_t kSecLogonDenied = 0x8009030c;
constexpr uint32_t kSecNoCredentials = 0x8009030e;
constexpr uint32_t kSecBufferTooSmall = 0x80090321;

// Credential uses.
constexpr uint32_t kCredentialsInbound = 1;
constexpr uint32_t kCredentialsOutbound = 2;

// The largest token each package makes; the output buffer a caller offers.
constexpr uint32_t kNtlmMaxToken = 2888;
constexpr uint32_t kNegotiateMaxToken = 48256;

struct SecurityCredentials {
  void* handle = nullptr;
};
struct SecurityContext {
  void* handle = nullptr;
};

// Explicit credentials: a user (with a domain when one was given) and a
// password. The password is wiped when the identity goes.
struct AuthIdentity {
  std::u16string user;
  std::u16string domain;
  std::u16string password;

  AuthIdentity() = default;
  AuthIdentity(const AuthIdentity&) = delete;
  AuthIdentity& operator=(const AuthIdentity&) = delete;
  ~AuthIdentity();
};

// Overwrites a buffer so that no copy of a secret outlives its use; the
// compiler may not drop the stores.
void WipeSecret(void* data, size_t size) noexcept;
void WipeSecret(std::u16string& text) noexcept;
void WipeSecret(std::string& text) noexcept;

// The operations, one table per process. Contexts and credentials are used
// by one thread at a time (their handler's); the table itself is
// thread-safe.
class SecurityPackageTable {
 public:
  virtual ~SecurityPackageTable() = default;
  // Whether the package ("NTLM", "Negotiate") is there; its largest token.
  virtual bool QueryPackageInfo(const char* package, uint32_t* maxToken) = 0;
  // No identity: the process's own credentials.
  virtual uint32_t AcquireCredentials(const char* package, uint32_t use,
                                      const AuthIdentity* identity,
                                      SecurityCredentials* credentials) = 0;
  virtual void FreeCredentials(SecurityCredentials credentials) = 0;
  // `context` holds the context so far (none at the first leg) and, after
  // the call, the context the package made, if it made one. A null input
  // is no input. The output is written only when it fits `*outputLength`,
  // which then holds the bytes written; a token that does not fit fails
  // with kSecBufferTooSmall, never truncated.
  virtual uint32_t InitializeContext(SecurityCredentials credentials, SecurityContext* context,
                                     const char* target, uint32_t requirements,
                                     const uint8_t* input, uint32_t inputLength,
                                     uint8_t* output, uint32_t* outputLength) = 0;
  virtual uint32_t AcceptContext(SecurityCredentials credentials, SecurityContext* context,
                                 const uint8_t* input, uint32_t inputLength,
                                 uint32_t requirements, uint8_t* output,
                                 uint32_t* outputLength) = 0;
  virtual void DeleteContext(SecurityContext context) = 0;
};

// The GSSAPI table, or null when the library cannot be loaded. Made once;
// lives as long as the process.
SecurityPackageTable* GssapiPackageTable();

}  // namespace Processor::Network
