/*
 * Works out which security packages the process can use and builds the client and server handlers
 * that run an authentication exchange one step at a time. The package table is loaded once into a
 * shared, locked state; a handler's constructor takes the table and token size from there and
 * acquires credentials, and its steps then run until the package reports done or failed. Plain
 * logons bypass the table: the client sends a single user and password token, which the server
 * parses and checks through PlainLogon or, on the older family, through the account store.
 * Whatever a handler gained is released when it is deleted.
 */
#include "network/auth_handlers.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/trace.h"
#include "network/plain_logon.h"
#include "network/remote_accounts.h"
#include "network/security_packages.h"
#include "win32/code_page.h"
#include "win32/error.h"
#include "win32/registry.h"
#include "win32/system.h"

namespace Processor::Network {
namespace {

// The packages of the process. One lock guards the loading and the server
// check; after them the fields are only read.
struct PackageState {
  // Not recursive, so the functions named Locked expect the caller to hold it and must not take it
  // again.
  std::mutex lock;
  bool loaded = false;
  // Null until at least one package is found. Handlers copy this pointer and call through it in
  // their destructors, so the table must outlive them.
  SecurityPackageTable* table = nullptr;
  uint16_t mask = 0;
  // Each token size counts only while the matching bit of mask is set.
  uint32_t ntlmMax = 0;
  uint32_t negotiateMax = 0;
  bool serverChecked = false;
  // Can be 0 although mask is not, for example when guest logons are forced.
  uint16_t serverMask = 0;
  uint32_t logonType = kLogonInteractive;
  bool testTableSet = false;
  SecurityPackageTable* testTable = nullptr;
};

PackageState& State() {
  // Built on the first call; C++ runs this initialization once even when several threads arrive
  // together.
  static PackageState state;
  return state;
}

// Asks the table for each package and keeps the answer, a failure included: loaded is set before
// the table is looked at, so a missing table gives 0 now and on later calls until a reset. With
// both packages found the mask is 1 | 2 = 3.
uint16_t LoadLocked(PackageState& s) {
  if (s.loaded) return s.mask;
  s.loaded = true;
  SecurityPackageTable* table = s.testTableSet ? s.testTable : GssapiPackageTable();
  if (table == nullptr) return 0;
  if (table->QueryPackageInfo("NTLM", &s.ntlmMax)) s.mask |= kPackageMaskNtlm;
  if (table->QueryPackageInfo("Negotiate", &s.negotiateMax)) s.mask |= kPackageMaskNegotiate;
  if (s.mask != 0) s.table = table;
  return s.mask;
}

// The server check of a system of `version`; the caller holds the lock,
// which the package loader it may call shares.
ServerCheck CheckServerLocked(DWORD version, PackageState& s) {
  bool ntFamily = (version & 0x80000000u) == 0;
  // The low byte is the major version and the next one the minor: 0x0a280105 is 5.1, with the high
  // bit clear for the NT family.
  uint32_t major = version & 0xffu;
  if (!ntFamily || major < 5) return {0, kLogonInteractive};
  // From major version 6 on nothing is offered, and neither the registry nor the package table is
  // touched.
  if (major > 5) return {0, kLogonNetwork};
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Lsa", 0, KEY_READ,
                    &key) == ERROR_SUCCESS) {
    DWORD type = 0;
    DWORD value = 0;
    // In, the room in value; out, the bytes stored. The test below wants a whole DWORD of the
    // right type, so a value of another shape counts as not set.
    DWORD size = sizeof value;
    LONG status = RegQueryValueExA(key, "ForceGuest", nullptr, &type,
                                   reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // Forced guest logons: no package that would log a user on is offered.
    if (status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value != 0) {
      return {0, kLogonNetwork};
    }
  }
  // Reached when the key or the value is missing, or the value is 0.
  return {LoadLocked(s), kLogonNetwork};
}

// Runs the check for the real system version once and keeps both results, because the mask and the
// logon type come from the same decision.
void ServerCheckLocked(PackageState& s) {
  if (s.serverChecked) return;
  ServerCheck check = CheckServerLocked(GetVersion(), s);
  s.serverMask = check.mask;
  s.logonType = check.logonType;
  s.serverChecked = true;
}

const char* PackageName(uint32_t package) {
  return package == kPackageNtlm ? "NTLM" : package == kPackageNegotiate ? "Negotiate" : nullptr;
}

// The table and the package's largest token, loading on first use: a
// handler made before any GetPackages must not call through nothing.
SecurityPackageTable* TableFor(uint32_t package, uint32_t* maxToken) {
  // The lock covers just the lookup; the caller goes on to acquire credentials after it is
  // released.
  PackageState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  LoadLocked(s);
  // Any code other than NTLM is taken as Negotiate, so callers must filter out other packages
  // first.
  uint16_t bit = package == kPackageNtlm ? kPackageMaskNtlm : kPackageMaskNegotiate;
  if ((s.mask & bit) == 0) return nullptr;
  *maxToken = package == kPackageNtlm ? s.ntlmMax : s.negotiateMax;
  return s.table;
}

// Runs the server check if nobody has yet, which matters for a handler made directly through
// CreateServerAuthHandler.
uint32_t ServerLogonType() {
  PackageState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  ServerCheckLocked(s);
  return s.logonType;
}

// Traces a failed exchange step by package and status alone: tokens and
// credentials never reach the trace.
void TraceFailedStep(const char* side, uint32_t package, uint32_t status) {
  // Lower levels let more through, so a level above debug drops the event before the fields are
  // built.
  if (GetTraceLevel() > kTraceDebug) return;
  TraceField fields[3] = {};
  fields[0].name = "side";
  fields[0].value.type = kTraceFieldNarrowText;
  fields[0].value.narrowText = side;
  fields[1].name = "package";
  fields[1].value.type = kTraceFieldLong;
  fields[1].value.long32 = static_cast<int32_t>(package);
  fields[2].name = "status";
  fields[2].value.type = kTraceFieldLong;
  fields[2].value.long32 = static_cast<int32_t>(status);
  TraceFields(kTraceDebug, 0, 0, Processor::String(u"Authentication step failed"), fields, 3);
}

// A package's status as a step result; `established` tells whether the
// package made a context, which alone decides whether one is deleted later.
uint32_t StepResult(uint32_t status) {
  // Statuses not listed, such as an incomplete message or a denied logon, end the exchange as
  // failed.
  switch (status) {
    case kSecOk:
    case kSecCompleteNeeded: return kStepDone;
    case kSecContinueNeeded:
    case kSecCompleteAndContinue: return kStepContinue;
    default: return kStepFailed;
  }
}

std::u16string TextOf(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

class WinClientAuthHandler final : public ClientAuthHandler {
 public:
  // Does not report failure itself: an unknown package, a missing table or refused credentials
  // leave acquired_ false, and the first Step then fails. For a plain logon without a user no
  // token is made either, with the same outcome.
  WinClientAuthHandler(uint32_t package, const char16_t* target, const char16_t* user,
                       const char16_t* password)
      : package_(package) {
    bool hasUser = user != nullptr && user[0] != u'\0';
    if (package == kPackagePlain) {
      if (!hasUser) return;
      std::u16string token = MakePlainToken(user, password);
      token_.assign(reinterpret_cast<const uint8_t*>(token.data()),
                    reinterpret_cast<const uint8_t*>(token.data() + token.size()));
      // The token now lives on in token_, so this temporary copy of the password is erased before
      // its memory is given back.
      WipeSecret(token);
      length_ = static_cast<uint32_t>(token_.size());
      return;
    }
    if (package != kPackageNtlm && package != kPackageNegotiate) return;
    table_ = TableFor(package, &length_);
    if (table_ == nullptr) return;
    if (package == kPackageNegotiate && target != nullptr) {
      char narrow[256];
      // With length -1 the result counts the closing NUL, and it is 0 on failure. A size of 1 is
      // an empty name, so only sizes above 1 are kept, without the NUL.
      int size = WideCharToMultiByte(CP_ACP, 0, target, -1, narrow, sizeof narrow, nullptr, nullptr);
      // A name that does not fit in 256 bytes is left out, not cut.
      if (size > 1) target_.assign(narrow, static_cast<size_t>(size - 1));
    }
    AuthIdentity identity;
    if (hasUser) {
      std::u16string whole(user);
      // The last backslash wins over any at sign: "a\b\bob" gives domain "a\b" and user "bob", and
      // "bob@DOM" gives user "bob" and domain "DOM".
      size_t slash = whole.rfind(u'\\');
      size_t at = whole.rfind(u'@');
      if (slash != std::u16string::npos) {
        identity.domain = whole.substr(0, slash);
        identity.user = whole.substr(slash + 1);
      } else if (at != std::u16string::npos) {
        identity.user = whole.substr(0, at);
        identity.domain = whole.substr(at + 1);
      } else {
        identity.user = whole;
      }
      identity.password = TextOf(password);
    }
    // Without a user the identity is null, not an identity with empty texts.
    acquired_ = table_->AcquireCredentials(PackageName(package), kCredentialsOutbound,
                                           hasUser ? &identity : nullptr, &credentials_) == kSecOk;
  }

  // The context goes before the credentials it was made with, and each is released only if it was
  // gained. A plain token that was never sent is wiped here.
  ~WinClientAuthHandler() {
    if (established_) table_->DeleteContext(context_);
    if (acquired_) table_->FreeCredentials(credentials_);
    WipeSecret(token_.data(), token_.size());
  }

  uint32_t GetMaxTokenSize() override { return length_; }

  uint32_t Step(const uint8_t* input, uint32_t inputLength, uint8_t* output,
                uint32_t* outputLength) override {
    if (outputLength == nullptr) return kStepFailed;
    // Only a plain handler holds a token. Once it is sent, a further call drops to the acquired_
    // test, which is false for plain, and fails.
    if (!token_.empty()) {
      // Too small a buffer keeps the token for a retry with a larger one.
      if (*outputLength < token_.size() || output == nullptr) {
        *outputLength = 0;
        return kStepFailed;
      }
      std::memcpy(output, token_.data(), token_.size());
      *outputLength = static_cast<uint32_t>(token_.size());
      // The wipe must come before clear, which sets the size to 0 and would leave nothing to
      // overwrite.
      WipeSecret(token_.data(), token_.size());
      token_.clear();
      token_.shrink_to_fit();
      return kStepDone;
    }
    if (!acquired_) {
      *outputLength = 0;
      return kStepFailed;
    }
    // The package works on a copy, so a first call that makes no context leaves context_ untouched
    // and nothing to delete.
    SecurityContext context = established_ ? context_ : SecurityContext{};
    uint32_t status = table_->InitializeContext(
        credentials_, &context, target_.empty() ? nullptr : target_.c_str(), 0,
        established_ ? input : nullptr, established_ ? inputLength : 0, output, outputLength);
    // A context counts only once the package made one, whatever the status.
    if (context.handle != nullptr) {
      context_ = context;
      established_ = true;
    }
    uint32_t result = StepResult(status);
    if (result == kStepFailed) {
      *outputLength = 0;
      TraceFailedStep("client", package_, status);
    }
    // A done result can still carry output, which the caller has to send to the peer.
    return result;
  }

  void Delete() noexcept override { delete this; }

 private:
  uint32_t package_;
  std::vector<uint8_t> token_;
  uint32_t length_ = 0;
  std::string target_;
  SecurityPackageTable* table_ = nullptr;
  SecurityCredentials credentials_;
  bool acquired_ = false;
  SecurityContext context_;
  bool established_ = false;
};

class WinServerAuthHandler final : public ServerAuthHandler {
 public:
  explicit WinServerAuthHandler(uint32_t package) : package_(package) {
    if (package != kPackageNtlm && package != kPackageNegotiate) return;
    table_ = TableFor(package, &maxToken_);
    if (table_ == nullptr) return;
    acquired_ = table_->AcquireCredentials(PackageName(package), kCredentialsInbound, nullptr,
                                           &credentials_) == kSecOk;
  }

  // The explicit reset ends the logon first; left to member destruction, it would end after the
  // context and credentials were released.
  ~WinServerAuthHandler() {
    logon_.reset();
    if (established_) table_->DeleteContext(context_);
    if (acquired_) table_->FreeCredentials(credentials_);
  }

  uint32_t GetMaxTokenSize() override { return maxToken_; }

  uint32_t Step(const uint8_t* input, uint32_t inputLength, uint8_t* output,
                uint32_t* outputLength) override {
    if (outputLength == nullptr) return kStepFailed;
    // Plain and anonymous are settled before the acquired_ test, because neither has credentials
    // from the table.
    if (package_ == kPackagePlain) return PlainStep(input, inputLength, outputLength);
    if (package_ == kPackageAnonymous) {
      *outputLength = 0;
      return kStepDone;
    }
    if (!acquired_) return kStepFailed;
    SecurityContext context = established_ ? context_ : SecurityContext{};
    uint32_t status =
        table_->AcceptContext(credentials_, &context, input, inputLength, 0, output, outputLength);
    // Kept even when the status is a failure, so that the destructor deletes whatever context the
    // package made.
    if (context.handle != nullptr) {
      context_ = context;
      established_ = true;
    }
    uint32_t result = StepResult(status);
    if (result == kStepFailed) {
      *outputLength = 0;
      TraceFailedStep("server", package_, status);
    }
    return result;
  }

  bool Impersonate() override { return false; }
  bool Revert() override { return true; }
  void Delete() noexcept override { delete this; }

 private:
  // A plain logon is a single step with no answer to the peer. The logon it gains stays in logon_
  // until the handler is deleted or a later step replaces it.
  uint32_t PlainStep(const uint8_t* input, uint32_t inputLength, uint32_t* outputLength) {
    std::u16string user;
    std::u16string password;
    bool parsed = ParsePlainToken(input, inputLength, &user, &password);
    std::u16string domain;
    const char16_t* domainText = nullptr;
    // "DOM\bob" splits at index 3 into domain "DOM" and user "bob". After a failed parse both
    // texts are empty and this finds nothing.
    size_t slash = user.rfind(u'\\');
    if (slash != std::u16string::npos) {
      domain = user.substr(0, slash);
      user.erase(0, slash + 1);
      // Points into domain, which therefore has to stay alive and unchanged until LogOn returns.
      domainText = domain.c_str();
    } else if (ServerLogonType() == kLogonInteractive) {
      // A bare name gets "." as its domain for interactive logons; for network logons the domain
      // stays null.
      domainText = u".";
    }
    if (parsed) logon_ = PlainLogon::LogOn(user, domainText, password);
    WipeSecret(password);
    if (!parsed || logon_ == nullptr) {
      TraceFailedStep("server", package_, kSecLogonDenied);
      return kStepFailed;
    }
    *outputLength = 0;
    return kStepDone;
  }

  uint32_t package_;
  uint32_t maxToken_ = 0;
  SecurityPackageTable* table_ = nullptr;
  SecurityCredentials credentials_;
  bool acquired_ = false;
  SecurityContext context_;
  bool established_ = false;
  std::unique_ptr<PlainLogon> logon_;
};

// The older family's handlers: plain logons against the remote agent's
// accounts, and anonymous peers.
class W9xServerAuthHandler : public ServerAuthHandler {
 public:
  // After the fixed slots: the anonymous handler is deleted through this
  // class's Delete.
  virtual ~W9xServerAuthHandler() = default;
  uint32_t GetMaxTokenSize() override { return 0; }
  uint32_t Step(const uint8_t* input, uint32_t inputLength, uint8_t*,
                uint32_t* outputLength) override {
    if (outputLength == nullptr) return kStepFailed;
    std::u16string user;
    std::u16string password;
    // The account is looked up only if the token parses. Parsed texts hold no NUL, so c_str passes
    // them whole.
    bool ok = ParsePlainToken(input, inputLength, &user, &password) &&
              CheckAccount(user.c_str(), password.c_str());
    WipeSecret(password);
    if (!ok) return kStepFailed;
    *outputLength = 0;
    return kStepDone;
  }
  bool Impersonate() override { return false; }
  bool Revert() override { return true; }
  void Delete() noexcept override { delete this; }
};

class W9xServerAnonymousAuthHandler final : public W9xServerAuthHandler {
 public:
  // Ignores the input altogether, so a null or malformed token is accepted too.
  uint32_t Step(const uint8_t*, uint32_t, uint8_t*, uint32_t* outputLength) override {
    if (outputLength == nullptr) return kStepFailed;
    *outputLength = 0;
    return kStepDone;
  }
};

class WinClientAuthProvider final : public ClientAuthProvider {
 public:
  // The provider is a static object, so deleting it must free nothing.
  void Delete() noexcept override {}
  uint16_t GetPackages() override { return LoadSecurityPackages(); }
  ClientAuthHandler* CreateHandler(uint32_t package, const char16_t* target, const char16_t* user,
                                   const char16_t* password) override {
    // Callers come through the virtual table, so an exception from an allocation in the
    // constructor is turned into null here.
    try {
      return new WinClientAuthHandler(package, target, user, password);
    } catch (...) {
      return nullptr;
    }
  }
};

class WinServerAuthProvider final : public ServerAuthProvider {
 public:
  void Delete() noexcept override {}
  uint16_t GetPackages() override {
    PackageState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    ServerCheckLocked(s);
    return s.serverMask;
  }
  ServerAuthHandler* CreateHandler(uint32_t package) override {
    // The check also decides the logon type of plain steps, so a handler
    // made without GetPackages first must not skip it.
    GetPackages();
    // GetPackages has released the lock by now; the handler's constructor takes it again in
    // TableFor.
    return CreateServerAuthHandler(package, GetVersion());
  }
};

}  // namespace

uint16_t LoadSecurityPackages() {
  PackageState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  return LoadLocked(s);
}

// Computes its answer afresh and leaves the remembered server mask and logon type alone, so it can
// be asked about several versions in a row.
ServerCheck RunServerCheck(DWORD version) {
  PackageState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  return CheckServerLocked(version, s);
}

ServerAuthHandler* CreateServerAuthHandler(uint32_t package, DWORD version) {
  try {
    if ((version & 0x80000000u) == 0) return new WinServerAuthHandler(package);
    if (package == kPackageAnonymous) return new W9xServerAnonymousAuthHandler();
    // On this family every package code except anonymous gets the account check.
    return new W9xServerAuthHandler();
  } catch (...) {
    return nullptr;
  }
}

ClientAuthProvider* GetDefaultClientAuthProvider() {
  static WinClientAuthProvider provider;
  return &provider;
}

ServerAuthProvider* GetDefaultServerAuthProvider() {
  static WinServerAuthProvider provider;
  return &provider;
}

// "DOM\bob" and "pw" give 7 + 1 + 2 + 1 = 11 units, 22 bytes. A null text counts as empty. The
// result holds the password in the clear, so the caller has to wipe it.
std::u16string MakePlainToken(const char16_t* user, const char16_t* password) {
  std::u16string token = TextOf(user);
  token.push_back(u'\0');
  if (password != nullptr) token += password;
  token.push_back(u'\0');
  return token;
}

// Clears both texts, then reads the user up to the first NUL and the password up to the second;
// later text is ignored. A length of 0 succeeds with empty texts, even for null bytes.
bool ParsePlainToken(const uint8_t* bytes, uint32_t length, std::u16string* user,
                     std::u16string* password) {
  user->clear();
  password->clear();
  if ((length & 1) != 0) return false;
  if (length < 2) return true;
  if (bytes == nullptr) return false;
  uint32_t units = length / 2;
  // Puts each unit together from two bytes, low byte first, so the input needs no alignment.
  auto unitAt = [bytes](uint32_t i) {
    return static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  };
  // This closing NUL is what stops the user loop below, which has no bound of its own.
  if (unitAt(units - 1) != u'\0') return false;
  uint32_t i = 0;
  for (; unitAt(i) != u'\0'; ++i) user->push_back(unitAt(i));
  // Steps over the user's NUL first. For "bob" with one NUL, i becomes 4, equal to units, and the
  // password stays empty.
  for (++i; i < units && unitAt(i) != u'\0'; ++i) password->push_back(unitAt(i));
  return true;
}

// Handlers made earlier keep the old table pointer, so delete them before that table goes away.
void ResetSecurityPackagesForTest(SecurityPackageTable* table) {
  PackageState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  s.loaded = false;
  s.table = nullptr;
  s.mask = 0;
  s.ntlmMax = 0;
  s.negotiateMax = 0;
  s.serverChecked = false;
  s.serverMask = 0;
  s.logonType = kLogonInteractive;
  s.testTableSet = table != nullptr;
  s.testTable = table;
}

}  // namespace Processor::Network
