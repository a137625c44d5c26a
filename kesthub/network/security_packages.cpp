/*
 * Carries out the package operations with GSSAPI calls made through pointers found by dlsym. A
 * caller gets the table from GssapiPackageTable, acquires credentials, then calls
 * InitializeContext or AcceptContext with each token of the peer for as long as the status is
 * kSecContinueNeeded, and finally deletes the context and frees the credentials. Both halves of
 * the exchange end in Finish, which turns the library's status into a table status, copies the
 * token out and releases the library's buffer. Secrets converted or received on the way are
 * overwritten before their memory is given back.
 */
#include "network/security_packages.h"

#include <dlfcn.h>
#include <gssapi/gssapi.h>

#include <cstring>
#include <new>

#include "win32/code_page.h"

namespace Processor::Network {

AuthIdentity::~AuthIdentity() { WipeSecret(password); }

void WipeSecret(void* data, size_t size) noexcept {
  if (data == nullptr || size == 0) return;
  // Stores through a volatile pointer count as visible effects, so they stay even when the memory
  // is freed right afterwards.
  volatile auto* bytes = static_cast<volatile unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) bytes[i] = 0;
}

// The wipe has to come before clear(), which sets the size to 0 and would leave nothing to
// overwrite. The size is passed in bytes: 8 characters are 16 bytes.
void WipeSecret(std::u16string& text) noexcept {
  WipeSecret(text.data(), text.size() * sizeof(char16_t));
  text.clear();
}

void WipeSecret(std::string& text) noexcept {
  WipeSecret(text.data(), text.size());
  text.clear();
}

namespace {

// The object identifiers by value: the library's own exported OID
// variables would need a symbol lookup each.
gss_OID_desc kNtlmMechanism = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
gss_OID_desc kSpnegoMechanism = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc kUserNameType = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x01")};
gss_OID_desc kHostServiceType = {10,
                                 const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};

// Converts in two calls, the first only to learn the size. The length is passed explicitly, so no
// terminator is counted in the result. An empty text returns early because the conversion treats
// length 0 as an error; a failed conversion also gives an empty string.
std::string Utf8(const std::u16string& text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

// The functions of libgssapi_krb5.so.2, bound once.
struct GssFunctions {
  decltype(&gss_indicate_mechs) indicateMechs;
  decltype(&gss_release_oid_set) releaseOidSet;
  decltype(&gss_import_name) importName;
  decltype(&gss_release_name) releaseName;
  decltype(&gss_acquire_cred) acquireCred;
  // Written out because gssapi.h does not declare this extension. dlsym returns an untyped
  // address, so the signature must match the library's exactly.
  OM_uint32 (*acquireCredWithPassword)(OM_uint32*, gss_const_name_t, const gss_buffer_t,
                                       OM_uint32, const gss_OID_set, gss_cred_usage_t,
                                       gss_cred_id_t*, gss_OID_set*, OM_uint32*);
  decltype(&gss_release_cred) releaseCred;
  decltype(&gss_init_sec_context) initSecContext;
  decltype(&gss_accept_sec_context) acceptSecContext;
  decltype(&gss_delete_sec_context) deleteSecContext;
  decltype(&gss_release_buffer) releaseBuffer;
};

template <typename F>
bool Bind(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(library, name));
  return out != nullptr;
}

// All or nothing: the first missing function fails the whole binding, which is why the table's
// methods call these pointers without checking them.
bool BindAll(void* library, GssFunctions& f) {
  return Bind(library, "gss_indicate_mechs", f.indicateMechs) &&
         Bind(library, "gss_release_oid_set", f.releaseOidSet) &&
         Bind(library, "gss_import_name", f.importName) &&
         Bind(library, "gss_release_name", f.releaseName) &&
         Bind(library, "gss_acquire_cred", f.acquireCred) &&
         Bind(library, "gss_acquire_cred_with_password", f.acquireCredWithPassword) &&
         Bind(library, "gss_release_cred", f.releaseCred) &&
         Bind(library, "gss_init_sec_context", f.initSecContext) &&
         Bind(library, "gss_accept_sec_context", f.acceptSecContext) &&
         Bind(library, "gss_delete_sec_context", f.deleteSecContext) &&
         Bind(library, "gss_release_buffer", f.releaseBuffer);
}

// The match is exact and case-sensitive. The result points to a static object, so it can be kept
// in credentials and compared by address.
gss_OID MechanismOf(const char* package) {
  if (std::strcmp(package, "NTLM") == 0) return &kNtlmMechanism;
  if (std::strcmp(package, "Negotiate") == 0) return &kSpnegoMechanism;
  return nullptr;
}

// Lengths are compared first so that memcmp never reads past the shorter identifier.
bool SameOid(const gss_OID_desc& a, const gss_OID_desc& b) {
  return a.length == b.length && std::memcmp(a.elements, b.elements, a.length) == 0;
}

// The context of a GSSAPI exchange with the mechanism it runs, so that the
// accepting side is held to the package it was made for.
class GssapiTable final : public SecurityPackageTable {
 public:
  explicit GssapiTable(const GssFunctions& f) : f_(f) {}

  bool QueryPackageInfo(const char* package, uint32_t* maxToken) override {
    gss_OID mechanism = MechanismOf(package);
    if (mechanism == nullptr) return false;
    OM_uint32 minor = 0;
    gss_OID_set mechanisms = GSS_C_NO_OID_SET;
    if (GSS_ERROR(f_.indicateMechs(&minor, &mechanisms)) || mechanisms == GSS_C_NO_OID_SET) {
      return false;
    }
    bool found = false;
    for (size_t i = 0; i < mechanisms->count && !found; ++i) {
      found = SameOid(mechanisms->elements[i], *mechanism);
    }
    // The set is released only after the search, since its elements go with it. `maxToken` is left
    // untouched when the package is not found.
    f_.releaseOidSet(&minor, &mechanisms);
    if (found && maxToken != nullptr) {
      *maxToken = mechanism == &kNtlmMechanism ? kNtlmMaxToken : kNegotiateMaxToken;
    }
    return found;
  }

  uint32_t AcquireCredentials(const char* package, uint32_t use, const AuthIdentity* identity,
                              SecurityCredentials* credentials) override {
    // Cleared first, so every failing return leaves a null handle, which FreeCredentials accepts.
    credentials->handle = nullptr;
    gss_OID mechanism = MechanismOf(package);
    if (mechanism == nullptr) return kSecInternalError;
    // A set of one limits the credentials to the requested package.
    gss_OID_set_desc mechanisms = {1, mechanism};
    gss_cred_usage_t usage = use == kCredentialsInbound ? GSS_C_ACCEPT : GSS_C_INITIATE;
    OM_uint32 minor = 0;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    OM_uint32 major;
    // An explicit identity counts only for the initiating side; inbound credentials are the
    // process's own even when one is passed.
    if (identity == nullptr || usage == GSS_C_ACCEPT) {
      major = f_.acquireCred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, usage, &cred,
                             nullptr, nullptr);
    } else {
      std::string name = identity->domain.empty() ? Utf8(identity->user)
                                                  : Utf8(identity->domain + u"\\" + identity->user);
      gss_buffer_desc nameBuffer = {name.size(), name.data()};
      gss_name_t gssName = GSS_C_NO_NAME;
      major = f_.importName(&minor, &nameBuffer, &kUserNameType, &gssName);
      if (!GSS_ERROR(major)) {
        std::string password = Utf8(identity->password);
        gss_buffer_desc passwordBuffer = {password.size(), password.data()};
        major = f_.acquireCredWithPassword(&minor, gssName, &passwordBuffer, GSS_C_INDEFINITE,
                                           &mechanisms, usage, &cred, nullptr, nullptr);
        // Wiped and released whether or not the acquisition succeeded. `major` still holds that
        // result for the check below.
        WipeSecret(password);
        f_.releaseName(&minor, &gssName);
      }
    }
    if (GSS_ERROR(major)) return kSecNoCredentials;
    // The non-throwing form lets a failed allocation be seen here, where the acquired credential
    // can still be released. On success the new object owns it until FreeCredentials.
    credentials->handle = new (std::nothrow) Credentials{cred, mechanism};
    if (credentials->handle == nullptr) {
      f_.releaseCred(&minor, &cred);
      return kSecInternalError;
    }
    return kSecOk;
  }

  // The handle arrives by value, so the caller's copy is not reset and must not be used or freed
  // again.
  void FreeCredentials(SecurityCredentials credentials) override {
    auto* held = static_cast<Credentials*>(credentials.handle);
    if (held == nullptr) return;
    OM_uint32 minor = 0;
    if (held->cred != GSS_C_NO_CREDENTIAL) f_.releaseCred(&minor, &held->cred);
    delete held;
  }

  uint32_t InitializeContext(SecurityCredentials credentials, SecurityContext* context,
                             const char* target, uint32_t /*requirements*/, const uint8_t* input,
                             uint32_t inputLength, uint8_t* output,
                             uint32_t* outputLength) override {
    OM_uint32 minor = 0;
    gss_name_t targetName = GSS_C_NO_NAME;
    std::string targetText = target != nullptr && *target != '\0' ? target : "host";
    gss_buffer_desc targetBuffer = {targetText.size(), targetText.data()};
    // A target with '@', such as "HTTP@web01", is imported as service@host, and so is the "host"
    // that replaces a null target. Other text goes in without a type, for the library to
    // interpret.
    gss_OID nameType = targetText.find('@') != std::string::npos || target == nullptr
                           ? &kHostServiceType
                           : GSS_C_NO_OID;
    if (GSS_ERROR(f_.importName(&minor, &targetBuffer, nameType, &targetName))) {
      return kSecInternalError;
    }
    gss_buffer_desc in = {inputLength, const_cast<uint8_t*>(input)};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    // Null at the first leg, which is GSS_C_NO_CONTEXT. The library may create or clear the
    // context through this copy, so it is written back before the status is examined; even after a
    // failure the caller can pass what remains to DeleteContext.
    auto ctx = static_cast<gss_ctx_id_t>(context->handle);
    // Delegation is never asked for: the peer is not to act as this user.
    const Credentials& held = Held(credentials);
    OM_uint32 major = f_.initSecContext(&minor, held.cred, &ctx, targetName, held.mechanism, 0, 0, GSS_C_NO_CHANNEL_BINDINGS,
        input != nullptr ? &in : GSS_C_NO_BUFFER, nullptr, &out, nullptr, nullptr);
    f_.releaseName(&minor, &targetName);
    context->handle = ctx;
    return Finish(major, out, output, outputLength);
  }

  uint32_t AcceptContext(SecurityCredentials credentials, SecurityContext* context,
                         const uint8_t* input, uint32_t inputLength, uint32_t /*requirements*/,
                         uint8_t* output, uint32_t* outputLength) override {
    OM_uint32 minor = 0;
    gss_buffer_desc in = {inputLength, const_cast<uint8_t*>(input)};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    // No mechanism is passed on this side, unlike in InitializeContext: the credentials are what
    // limit the accepted mechanisms.
    auto ctx = static_cast<gss_ctx_id_t>(context->handle);
    // No delegated credentials are taken from the peer.
    OM_uint32 major = f_.acceptSecContext(&minor, &ctx, Held(credentials).cred, &in,
                                          GSS_C_NO_CHANNEL_BINDINGS, nullptr, nullptr, &out,
                                          nullptr, nullptr, nullptr);
    context->handle = ctx;
    return Finish(major, out, output, outputLength);
  }

  // A null handle is accepted, so an exchange that never got a context can be cleaned up the same
  // way. Like credentials, a context may be deleted only once.
  void DeleteContext(SecurityContext context) override {
    OM_uint32 minor = 0;
    auto ctx = static_cast<gss_ctx_id_t>(context.handle);
    if (ctx != GSS_C_NO_CONTEXT) f_.deleteSecContext(&minor, &ctx, GSS_C_NO_BUFFER);
  }

 private:
  // A context is started for the mechanism its credentials were acquired
  // for: GSSAPI would otherwise pick its default mechanism.
  struct Credentials {
    gss_cred_id_t cred;
    gss_OID mechanism;
  };
  // A null handle stands for no credential and no mechanism, which GSSAPI takes as its defaults.
  // The fallback is static, so the returned reference stays valid.
  static const Credentials& Held(SecurityCredentials credentials) {
    static const Credentials kNone = {GSS_C_NO_CREDENTIAL, GSS_C_NO_OID};
    auto* held = static_cast<const Credentials*>(credentials.handle);
    return held != nullptr ? *held : kNone;
  }

  // Failure is judged first, then the room, then the token is copied. A 3000-byte token offered
  // 2888 bytes gives kSecBufferTooSmall and length 0. The token is released in that case too, so
  // it cannot be fetched again with a larger buffer: callers should offer the package's largest
  // token size from the start.
  uint32_t Finish(OM_uint32 major, gss_buffer_desc& out, uint8_t* output,
                  uint32_t* outputLength) {
    OM_uint32 minor = 0;
    uint32_t status;
    if (GSS_ERROR(major)) {
      // The macro isolates the routine error from the other bits of the status. Apart from a
      // malformed token, every failure is reported as a denied logon.
      status = GSS_ROUTINE_ERROR(major) == GSS_S_DEFECTIVE_TOKEN ? kSecInvalidToken
                                                                 : kSecLogonDenied;
      *outputLength = 0;
    } else if (out.length > *outputLength) {
      status = kSecBufferTooSmall;
      *outputLength = 0;
    } else {
      // With no token, `out.value` may be null, so memcpy is skipped.
      if (out.length != 0) std::memcpy(output, out.value, out.length);
      *outputLength = static_cast<uint32_t>(out.length);
      // kSecOk can come with a nonzero length: the last token must still be sent to the peer.
      status = (major & GSS_S_CONTINUE_NEEDED) != 0 ? kSecContinueNeeded : kSecOk;
    }
    // Outside the branches because the library may produce a token even with an error. The wipe
    // comes first, while the pointer and length are still valid.
    if (out.value != nullptr) {
      WipeSecret(out.value, out.length);
      f_.releaseBuffer(&minor, &out);
    }
    return status;
  }

  GssFunctions f_;
};

}  // namespace

SecurityPackageTable* GssapiPackageTable() {
  // The static is initialized once even when threads race for it. A null result is kept as well,
  // so a failed load is not tried again.
  static SecurityPackageTable* table = []() -> SecurityPackageTable* {
    // RTLD_NOW makes unresolved symbols fail here rather than in the middle of an exchange;
    // RTLD_LOCAL keeps the library's symbols from being used to resolve those of other libraries.
    void* library = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    GssFunctions functions{};
    if (!BindAll(library, functions)) {
      dlclose(library);
      return nullptr;
    }
    // Kept loaded for the life of the process, as its contexts are.
    return new GssapiTable(functions);
  }();
  return table;
}

}  // namespace Processor::Network
