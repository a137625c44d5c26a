// Authentication of connections to a remote agent: providers say which
// security packages can be used and make a handler for one; a handler turns
// the peer's token into the next token to send until it reports done or
// failed. The connector that runs the exchange lives outside the library;
// the record channel, the transport choice and the agent channel hand it a
// client provider (by default the process-wide one).
//
// The classes keep their operations in a fixed slot order, deletion
// included (`Delete`), because code outside the library calls them through
// their virtual tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "win32/types.h"

namespace Processor::Network {

// Package codes.
constexpr uint32_t kPackagePlain = 0;
constexpr uint32_t kPackageNtlm = 1;
constexpr uint32_t kPackageNegotiate = 2;
constexpr uint32_t kPackageAnonymous = 65535;
// Package mask bits.
constexpr uint16_t kPackageMaskNtlm = 1;
constexpr uint16_t kPackageMaskNegotiate = 2;
// Step results.
constexpr uint32_t kStepDone = 0;
constexpr uint32_t kStepContinue = 1;
constexpr uint32_t kStepFailed = 2;

// Logon types of plain server logons.
constexpr uint32_t kLogonInteractive = 2;
constexpr uint32_t kLogonNetwork = 3;

// One side of an exchange. Made by a provider, deleted by its caller
// through `Delete`; used by one thread at a time.
class ClientAuthHandler {
 public:
  ClientAuthHandler(const ClientAuthHandler&) = delete;
  ClientAuthHandler& operator=(const ClientAuthHandler&) = delete;

  // The output capacity the caller must offer to `Step`.
  virtual uint32_t GetMaxTokenSize() = 0;
  // `outputLength`: in, the capacity of `output`; out, the bytes written.
  virtual uint32_t Step(const uint8_t* input, uint32_t inputLength, uint8_t* output,
                        uint32_t* outputLength) = 0;
  virtual void Delete() noexcept = 0;

 protected:
  ClientAuthHandler() = default;
  ~ClientAuthHandler() = default;

 private:
  // Set to 1 and never read: code outside the library finds it there.
  [[maybe_unused]] uint32_t reserved_ = 1;
};

class ServerAuthHandler : public ClientAuthHandler {
 public:
  // Whether the calling thread now runs as the authenticated client. A
  // process has one identity here, so this answers false for every package.
  virtual bool Impersonate() = 0;
  virtual bool Revert() = 0;

 protected:
  ServerAuthHandler() = default;
  ~ServerAuthHandler() = default;
};

struct AuthHandlerDeleter {
  void operator()(ClientAuthHandler* handler) const noexcept {
    if (handler != nullptr) handler->Delete();
  }
};
using ClientAuthHandlerPtr = std::unique_ptr<ClientAuthHandler, AuthHandlerDeleter>;
using ServerAuthHandlerPtr = std::unique_ptr<ServerAuthHandler, AuthHandlerDeleter>;

// The process-wide providers live as long as the process; `Delete` of one
// does nothing. Providers are stateless after loading: any thread.
class ClientAuthProvider {
 public:
  virtual void Delete() noexcept = 0;
  virtual uint16_t GetPackages() = 0;
  // Texts may be null. Null when memory runs out.
  virtual ClientAuthHandler* CreateHandler(uint32_t package, const char16_t* target,
                                           const char16_t* user, const char16_t* password) = 0;

 protected:
  ClientAuthProvider() = default;
  ~ClientAuthProvider() = default;
};

class ServerAuthProvider {
 public:
  virtual void Delete() noexcept = 0;
  virtual uint16_t GetPackages() = 0;
  virtual ServerAuthHandler* CreateHandler(uint32_t package) = 0;

 protected:
  ServerAuthProvider() = default;
  ~ServerAuthProvider() = default;
};

ClientAuthProvider* GetDefaultClientAuthProvider();
// The server half; nothing in the library uses it, hosts may.
ServerAuthProvider* GetDefaultServerAuthProvider();

// The mask of the packages found (once per process; later calls answer at
// once).
uint16_t LoadSecurityPackages();

// What the server may offer on a system of `version` (GetVersion's form)
// and the logon type its plain logons use. Reads the registry on NT 5.x.
struct ServerCheck {
  uint16_t mask;
  uint32_t logonType;
};
ServerCheck RunServerCheck(DWORD version);

// The server handler a provider makes for `package` on a system of
// `version`; the older family (high bit set) checks plain logons against
// the remote agent's accounts. Null when memory runs out.
ServerAuthHandler* CreateServerAuthHandler(uint32_t package, DWORD version);

// The plain token: user (possibly "domain\user") and password as UTF-16LE
// texts, each with its NUL.
std::u16string MakePlainToken(const char16_t* user, const char16_t* password);
bool ParsePlainToken(const uint8_t* bytes, uint32_t length, std::u16string* user,
                     std::u16string* password);

class SecurityPackageTable;
// Tests: forgets what was loaded and, from the next use on, loads `table`
// (null: the GSSAPI table) as the process's packages.
void ResetSecurityPackagesForTest(SecurityPackageTable* table);

}  // namespace Processor::Network
