/*
 * Checks the authentication handlers at three depths: against scripted packages that replay set
 * statuses and record what they were given, against PAM with a private configuration, and with the
 * real NTLM mechanism between our own client and server. The package state is shared by the whole
 * process, so each fixture resets it before its tests, and tests that install a table of their own
 * put the fixture's back. Plain tokens are also built and parsed directly, cut and damaged ones
 * included.
 */
#include "network/auth_handlers.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/trace.h"
#include "network/auth_test_support.h"
#include "network/plain_logon.h"
#include "network/remote_accounts.h"
#include "platform/platform_test_support.h"
#include "win32/error.h"
#include "win32/registry.h"
#include "win32/system.h"

namespace Processor::Network {
namespace {

using AuthTest::Leg;
using AuthTest::ScriptedPackages;

// The text's bytes as they lie in memory, taken by size, so embedded NULs are kept.
std::vector<uint8_t> Bytes(const std::u16string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  return std::vector<uint8_t>(p, p + text.size() * 2);
}

// Every test starts with nothing loaded and packages_ as the table. TearDown takes it out again,
// since the process state would otherwise point at a destroyed member.
class AuthHandlers : public ::testing::Test {
 protected:
  void SetUp() override { ResetSecurityPackagesForTest(&packages_); }
  void TearDown() override { ResetSecurityPackagesForTest(nullptr); }

  ClientAuthHandlerPtr Client(uint32_t package, const char16_t* target = nullptr,
                              const char16_t* user = nullptr, const char16_t* password = nullptr) {
    return ClientAuthHandlerPtr(
        GetDefaultClientAuthProvider()->CreateHandler(package, target, user, password));
  }
  // Runs one step with a buffer of exactly capacity bytes and trims output to the length the
  // handler reports. The 0xcc fill makes bytes that were counted but not written stand out. Empty
  // input goes in as a null pointer, and server handlers fit too, through their base class.
  static uint32_t Step(ClientAuthHandler& h, const std::vector<uint8_t>& input,
                       std::vector<uint8_t>* output, uint32_t capacity) {
    output->assign(capacity, 0xcc);
    uint32_t length = capacity;
    uint32_t result = h.Step(input.empty() ? nullptr : input.data(),
                             static_cast<uint32_t>(input.size()), output->data(), &length);
    output->resize(length);
    return result;
  }

  ScriptedPackages packages_;
};

// A buffer one byte short must fail without using up the token, so the retry with 22 bytes still
// gets all of it.
TEST_F(AuthHandlers, PlainTokenIsUserAndPasswordWithTheirNuls) {
  ClientAuthHandlerPtr h = Client(kPackagePlain, nullptr, u"DOM\\bob", u"pw");
  ASSERT_NE(h, nullptr);
  // "DOM\bob" NUL "pw" NUL in UTF-16LE: 22 bytes, the capacity it asks for.
  const std::vector<uint8_t> golden = {0x44, 0, 0x4f, 0, 0x4d, 0, 0x5c, 0, 0x62, 0, 0x6f,
                                       0,    0x62, 0, 0, 0, 0x70, 0, 0x77, 0, 0, 0};
  EXPECT_EQ(h->GetMaxTokenSize(), 22u);
  std::vector<uint8_t> out;
  EXPECT_EQ(Step(*h, {}, &out, 21), kStepFailed);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Step(*h, {}, &out, 22), kStepDone);
  EXPECT_EQ(out, golden);
  // Sent once; nothing is left to send.
  EXPECT_EQ(Step(*h, {}, &out, 22), kStepFailed);
}

// A null user and an empty one are the same: no token is built, even with a password given, so the
// size is 0 and a step fails.
TEST_F(AuthHandlers, PlainWithoutUserHasNoToken) {
  for (const char16_t* user : {static_cast<const char16_t*>(nullptr), u""}) {
    ClientAuthHandlerPtr h = Client(kPackagePlain, nullptr, user, u"pw");
    EXPECT_EQ(h->GetMaxTokenSize(), 0u);
    std::vector<uint8_t> out;
    EXPECT_EQ(Step(*h, {}, &out, 64), kStepFailed);
  }
}

// The token texts are built with explicit lengths, because a plain literal would end at its first
// NUL.
TEST(ParsePlainToken, Cases) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
    std::u16string user;
    std::u16string password;
  } cases[] = {
      {"user and password", Bytes(std::u16string(u"bob\0pw\0", 7)), true, u"bob", u"pw"},
      {"user only", Bytes(std::u16string(u"bob\0", 4)), true, u"bob", u""},
      {"empty", {}, true, u"", u""},
      {"one byte", {0x41}, false, u"", u""},
      {"odd length", {0x41, 0, 0, 0, 0}, false, u"", u""},
      {"last unit not NUL", Bytes(u"bob"), false, u"", u""},
      {"a lone NUL", {0, 0}, true, u"", u""},
      {"extra text after the password", Bytes(std::u16string(u"a\0b\0c\0", 6)), true, u"a", u"b"},
  };
  for (const Case& c : cases) {
    // Old contents that the parser has to clear; on success a leftover "x" or "y" would show in
    // the comparison.
    std::u16string user = u"x";
    std::u16string password = u"y";
    bool ok = ParsePlainToken(c.bytes.empty() ? nullptr : c.bytes.data(),
                              static_cast<uint32_t>(c.bytes.size()), &user, &password);
    EXPECT_EQ(ok, c.ok) << c.what;
    // After a refusal just the result is checked, not the texts.
    if (ok) {
      EXPECT_EQ(user, c.user) << c.what;
      EXPECT_EQ(password, c.password) << c.what;
    }
  }
}

// Feeds the parser every prefix of a good token and then every single-bit change of it, and checks
// that the texts never hold more than the input could.
TEST(ParsePlainToken, CutAndFlippedTokensStayInside) {
  std::vector<uint8_t> whole = Bytes(MakePlainToken(u"DOM\\bob", u"pw"));
  // The user takes 7 units and its NUL one, so the cut at 8 * 2 = 16 bytes ends in a NUL and
  // parses as a user without a password. Odd cuts are refused by length alone.
  for (size_t cut = 0; cut <= whole.size(); ++cut) {
    std::u16string user;
    std::u16string password;
    bool ok = ParsePlainToken(whole.data(), static_cast<uint32_t>(cut), &user, &password);
    // Only the whole token, the empty one and a cut after the user's NUL
    // end in a NUL unit.
    EXPECT_EQ(ok, cut == whole.size() || cut == 0 || cut == 16) << cut;
    EXPECT_LE((user.size() + password.size()) * 2, cut);
  }
  for (size_t bit = 0; bit < whole.size() * 8; ++bit) {
    std::vector<uint8_t> flipped = whole;
    flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    std::u16string user;
    std::u16string password;
    if (ParsePlainToken(flipped.data(), static_cast<uint32_t>(flipped.size()), &user, &password)) {
      // The 1 stands for the closing NUL. If a flip removes the user's NUL, the user grows to 7 +
      // 1 + 2 = 10 units, and (10 + 0 + 1) * 2 = 22 just meets the limit.
      EXPECT_LE((user.size() + password.size() + 1) * 2, flipped.size());
    }
  }
}

// Plays a two-step NTLM exchange and then compares everything the packages recorded: inputs,
// requirement flags, the use of the credentials and the split identity.
TEST_F(AuthHandlers, ClientExchangeRunsTheScriptWithoutDelegation) {
  packages_.client = {{kSecContinueNeeded, {'N'}}, {kSecOk, {'A'}}};
  ClientAuthHandlerPtr h = Client(kPackageNtlm, nullptr, u"DOM\\bob", u"pw");
  EXPECT_EQ(h->GetMaxTokenSize(), 100u);
  std::vector<uint8_t> out;
  // This input must not reach the package, because the handler has no context yet.
  EXPECT_EQ(Step(*h, {'x'}, &out, 100), kStepContinue);
  EXPECT_EQ(out, std::vector<uint8_t>{'N'});
  EXPECT_EQ(Step(*h, {'C'}, &out, 100), kStepDone);
  EXPECT_EQ(out, std::vector<uint8_t>{'A'});
  // No input before a context exists; the peer's token after.
  ASSERT_EQ(packages_.inputs.size(), 2u);
  // The record shows 0xff for a step that was given a null input.
  EXPECT_EQ(packages_.inputs[0], std::vector<uint8_t>{0xff});
  EXPECT_EQ(packages_.inputs[1], std::vector<uint8_t>{'C'});
  EXPECT_EQ(packages_.requirements, (std::vector<uint32_t>{0, 0}));
  EXPECT_EQ(packages_.uses, std::vector<uint32_t>{kCredentialsOutbound});
  EXPECT_EQ(packages_.users, std::vector<std::u16string>{u"bob"});
  EXPECT_EQ(packages_.domains, std::vector<std::u16string>{u"DOM"});
  // Deleting the handler must release the one context, although two steps used it, and the
  // credentials exactly once.
  h.reset();
  EXPECT_EQ(packages_.deleted.size(), 1u);
  EXPECT_EQ(packages_.credentialsFreed, 1);
}

// Checks both halves of a step's outcome: the result the caller sees, and whether a context is
// left for the destructor to delete.
TEST_F(AuthHandlers, StatusesMapToResults) {
  struct Case {
    uint32_t status;
    bool makesContext;
    uint32_t result;
    size_t deletedContexts;
  } cases[] = {
      {kSecOk, true, kStepDone, 1},
      {kSecCompleteNeeded, true, kStepDone, 1},
      {kSecContinueNeeded, true, kStepContinue, 1},
      {kSecCompleteAndContinue, true, kStepContinue, 1},
      // An incomplete step that made no context leaves none to delete.
      {kSecIncompleteMessage, false, kStepFailed, 0},
      {kSecIncompleteCredentials, false, kStepFailed, 0},
      {kSecLogonDenied, false, kStepFailed, 0},
  };
  for (const Case& c : cases) {
    // Each case has its own table, so the counts of deleted contexts start from zero.
    ScriptedPackages packages;
    ResetSecurityPackagesForTest(&packages);
    packages.client = {{c.status, {}, c.makesContext}};
    ClientAuthHandlerPtr h(GetDefaultClientAuthProvider()->CreateHandler(kPackageNtlm, nullptr,
                                                                         nullptr, nullptr));
    std::vector<uint8_t> out;
    EXPECT_EQ(Step(*h, {}, &out, 100), c.result) << std::hex << c.status;
    // The deletion is counted only once the handler is gone, and the handler must go while its
    // table still exists.
    h.reset();
    EXPECT_EQ(packages.deleted.size(), c.deletedContexts) << std::hex << c.status;
    ResetSecurityPackagesForTest(&packages_);
  }
}

// No test code calls GetPackages here, so the sizes prove that making a handler loads the table:
// 200 is the scripted size for Negotiate and 100 the one for NTLM.
TEST_F(AuthHandlers, HandlerMadeBeforeAnyPackageQueryLoadsThem) {
  packages_.client = {{kSecOk, {'A'}}};
  ClientAuthHandlerPtr h = Client(kPackageNegotiate);
  EXPECT_EQ(h->GetMaxTokenSize(), 200u);
  std::vector<uint8_t> out;
  EXPECT_EQ(Step(*h, {}, &out, 200), kStepDone);
  ServerAuthHandlerPtr s(GetDefaultServerAuthProvider()->CreateHandler(kPackageNtlm));
  EXPECT_EQ(s->GetMaxTokenSize(), 100u);
}

TEST_F(AuthHandlers, WithoutPackagesEveryStepFails) {
  // Must be set before the first use, since the answers are loaded once and then kept.
  packages_.ntlm = false;
  packages_.negotiate = false;
  EXPECT_EQ(GetDefaultClientAuthProvider()->GetPackages(), 0);
  // 7 is no known package code, so the constructors return before they look at the table.
  for (uint32_t package : {kPackageNtlm, kPackageNegotiate, 7u}) {
    ClientAuthHandlerPtr h = Client(package, u"t", u"bob", u"pw");
    EXPECT_EQ(h->GetMaxTokenSize(), 0u);
    std::vector<uint8_t> out;
    EXPECT_EQ(Step(*h, {}, &out, 100), kStepFailed);
    ServerAuthHandlerPtr s(GetDefaultServerAuthProvider()->CreateHandler(package));
    EXPECT_EQ(Step(*s, {1}, &out, 100), kStepFailed);
  }
  // No credentials may be asked for when the package was not found.
  EXPECT_EQ(packages_.credentialsMade, 0);
}

// Shows how target and user name reach the package: the target as narrow text or not at all, the
// user split into name and domain.
TEST_F(AuthHandlers, NegotiateTargetsAndIdentities) {
  // Longer than the handler's 256-byte buffer, so this target has to be dropped whole.
  std::u16string longTarget(300, u't');
  struct Case {
    const char16_t* target;
    const char16_t* user;
    std::string sentTarget;
    std::u16string sentUser;
    std::u16string sentDomain;
  } cases[] = {
      {u"HOST/server", u"DOM\\bob", "HOST/server", u"bob", u"DOM"},
      {longTarget.c_str(), u"bob@DOM", "(none)", u"bob", u"DOM"},
      {nullptr, u"a\\b\\bob", "(none)", u"bob", u"a\\b"},
      {nullptr, u"bob", "(none)", u"bob", u""},
  };
  for (const Case& c : cases) {
    ScriptedPackages packages;
    ResetSecurityPackagesForTest(&packages);
    packages.client = {{kSecOk, {}}};
    ClientAuthHandlerPtr h(GetDefaultClientAuthProvider()->CreateHandler(
        kPackageNegotiate, c.target, c.user, nullptr));
    std::vector<uint8_t> out;
    EXPECT_EQ(Step(*h, {}, &out, 200), kStepDone);
    // The record shows "(none)" where the handler passed a null target.
    ASSERT_EQ(packages.targets.size(), 1u);
    EXPECT_EQ(packages.targets[0], c.sentTarget);
    EXPECT_EQ(packages.users, std::vector<std::u16string>{c.sentUser});
    EXPECT_EQ(packages.domains, std::vector<std::u16string>{c.sentDomain});
    h.reset();
    ResetSecurityPackagesForTest(&packages_);
  }
}

// Unlike the client, the server hands the peer's token to the package from the first step on. The
// last step succeeds with nothing to send.
TEST_F(AuthHandlers, ServerExchangeRunsTheScript) {
  packages_.server = {{kSecContinueNeeded, {'C'}}, {kSecOk, {}}};
  ServerAuthHandlerPtr s(GetDefaultServerAuthProvider()->CreateHandler(kPackageNtlm));
  std::vector<uint8_t> out;
  EXPECT_EQ(Step(*s, {'N'}, &out, 100), kStepContinue);
  EXPECT_EQ(out, std::vector<uint8_t>{'C'});
  EXPECT_EQ(Step(*s, {'A'}, &out, 100), kStepDone);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(packages_.uses, std::vector<uint32_t>{kCredentialsInbound});
  EXPECT_FALSE(s->Impersonate());
  EXPECT_TRUE(s->Revert());
}

TEST_F(AuthHandlers, NoHandlerImpersonates) {
  // The high bit selects the older family, so the loop covers the handler classes of both.
  DWORD older = 0x80000a04;
  for (DWORD version : {GetVersion(), older}) {
    for (uint32_t package : {kPackagePlain, kPackageNtlm, kPackageNegotiate, kPackageAnonymous}) {
      ServerAuthHandlerPtr s(CreateServerAuthHandler(package, version));
      ASSERT_NE(s, nullptr);
      EXPECT_FALSE(s->Impersonate()) << package;
      EXPECT_TRUE(s->Revert()) << package;
    }
  }
  ServerAuthHandlerPtr anonymous(GetDefaultServerAuthProvider()->CreateHandler(kPackageAnonymous));
  std::vector<uint8_t> out;
  // An anonymous peer needs neither a token nor room for an answer.
  EXPECT_EQ(Step(*anonymous, {}, &out, 0), kStepDone);
  EXPECT_EQ(anonymous->GetMaxTokenSize(), 0u);
}

// Walks through the branches of the server check. Mask 3 means both scripted packages, 1 | 2.
// RunServerCheck keeps no result, so one process can try several versions.
TEST_F(AuthHandlers, ServerCheckByVersion) {
  PlatformTest::TemporaryPlace place;
  struct Case {
    const char* what;
    DWORD version;
    int forceGuest;  // -1: no value
    uint16_t mask;
    uint32_t logonType;
  } cases[] = {
      {"6.1", 0x1db10106, -1, 0, kLogonNetwork},
      {"5.1, no value", 0x0a280105, -1, 3, kLogonNetwork},
      {"5.1, forced guest", 0x0a280105, 1, 0, kLogonNetwork},
      {"5.1, guest not forced", 0x0a280105, 0, 3, kLogonNetwork},
      {"4.0", 0x05650004, -1, 0, kLogonInteractive},
      {"older family", 0xc0000a04, -1, 0, kLogonInteractive},
  };
  for (const Case& c : cases) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Lsa", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Removes what an earlier case left behind. The result is ignored, because the value may not
    // exist.
    RegDeleteValueA(key, "ForceGuest");
    // A value of 0 is written too, to tell "present but off" from "absent".
    if (c.forceGuest >= 0) {
      DWORD value = static_cast<DWORD>(c.forceGuest);
      RegSetValueExA(key, "ForceGuest", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value),
                     sizeof value);
    }
    RegCloseKey(key);
    ServerCheck check = RunServerCheck(c.version);
    EXPECT_EQ(check.mask, c.mask) << c.what;
    EXPECT_EQ(check.logonType, c.logonType) << c.what;
  }
}

// Stores one account the way the check expects it and steps a single handler four times, which
// works because this handler keeps nothing between steps.
TEST_F(AuthHandlers, OlderFamilyChecksTheAccountStore) {
  PlatformTest::TemporaryPlace place;
  uint8_t value[kAccountValueSize] = {'a', 'b', 'c', 'd'};
  const char16_t password[] = u"pw";
  // Works on the value already seeded with its first four bytes, so the seed has to be in place
  // before this call.
  AccountDigest(value, reinterpret_cast<const uint8_t*>(password), 2);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAccountStoreKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExA(key, "bob", 0, REG_BINARY, value, sizeof value);
  RegCloseKey(key);

  ServerAuthHandlerPtr s(CreateServerAuthHandler(kPackagePlain, 0x80000a04));
  EXPECT_EQ(s->GetMaxTokenSize(), 0u);
  std::vector<uint8_t> out;
  EXPECT_EQ(Step(*s, Bytes(MakePlainToken(u"bob", u"pw")), &out, 0), kStepDone);
  EXPECT_EQ(Step(*s, Bytes(MakePlainToken(u"bob", u"qw")), &out, 0), kStepFailed);
  EXPECT_EQ(Step(*s, Bytes(MakePlainToken(u"eve", u"pw")), &out, 0), kStepFailed);
  // Three bytes are an odd length, so the token is refused before any account is looked up.
  EXPECT_EQ(Step(*s, {1, 2, 3}, &out, 0), kStepFailed);
}

// A private PAM configuration whose "kesthub" service is the test module,
// which logs what it is asked.
class PlainLogons : public AuthHandlers {
 protected:
  void SetUp() override {
    AuthHandlers::SetUp();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kesthub-pam-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir_ can be set only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The temporary stream closes at the end of the statement, so the file is complete before PAM
    // can read it.
    std::ofstream(dir_ + "/kesthub") << "auth required " KESTHUB_TEST_PAM_MODULE "\n"
                                     << "account required " KESTHUB_TEST_PAM_MODULE "\n";
    setenv("KESTHUB_TEST_PAM_LOG", (dir_ + "/log").c_str(), 1);
    SetPlainLogonConfigFolderForTest(dir_.c_str());
  }
  // Undoes SetUp in reverse, taking the configuration folder out of use before the files are
  // removed.
  void TearDown() override {
    SetPlainLogonConfigFolderForTest(nullptr);
    unsetenv("KESTHUB_TEST_PAM_LOG");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    AuthHandlers::TearDown();
  }
  // Returns the log and deletes it, so the next call sees only what was asked since.
  std::string TakeLog() {
    std::ifstream in(dir_ + "/log");
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(dir_ + "/log");
    return text.str();
  }
  // One plain logon on a fresh handler from the default provider, so the real system version
  // decides the logon type. The capacity is 0, since a plain server step sends nothing.
  uint32_t ServerStep(const char16_t* user, const char16_t* password) {
    ServerAuthHandlerPtr s(GetDefaultServerAuthProvider()->CreateHandler(kPackagePlain));
    std::vector<uint8_t> out;
    return Step(*s, Bytes(MakePlainToken(user, password)), &out, 0);
  }

  std::string dir_;
};

// The handler splits "DOM\bob" into domain and user, and the log shows the two joined again in the
// name PAM receives.
TEST_F(PlainLogons, ServerLogsOnThroughPam) {
  EXPECT_EQ(ServerStep(u"DOM\\bob", u"pw"), kStepDone);
  EXPECT_EQ(TakeLog(), "user=DOM\\bob\npassword=pw\n");
  // The logon type here is the network one, so a bare name goes alone.
  EXPECT_EQ(ServerStep(u"bob", u"pw"), kStepDone);
  EXPECT_EQ(TakeLog(), "user=bob\npassword=pw\n");
  EXPECT_EQ(ServerStep(u"bob", u"wrong"), kStepFailed);
  EXPECT_EQ(ServerStep(u"eve", u"pw"), kStepFailed);
}

// Collects all trace output as text. Events with fields are composed first, so a secret in a
// field's value would be found as well as one in the message.
struct TraceCapture {
  std::string all;
  static void Text(void* context, int32_t, uint32_t, uint32_t, const Processor::String& text) {
    std::string narrow;
    text.toUTF8String(narrow);
    static_cast<TraceCapture*>(context)->all += narrow + "\n";
  }
  static void Fields(void* context, int32_t, uint32_t, uint32_t, const Processor::String& text,
                     const TraceField* fields, uint32_t count) {
    Text(context, 0, 0, 0, ComposeTraceText(text, fields, count));
  }
};

// Makes one server step and one client step fail with a recognizable password, then searches the
// captured trace for it.
TEST_F(PlainLogons, NoSecretReachesTheTrace) {
  TraceCapture capture;
  TraceListener listener{&capture, &TraceCapture::Text, &TraceCapture::Fields, nullptr};
  int32_t level = GetTraceLevel();
  // The lowest level lets the debug event through; the previous level is put back below so later
  // tests are not affected.
  SetTraceLevel(0);
  uint32_t id = AddTraceListener(listener);
  EXPECT_EQ(ServerStep(u"bob", u"hunter2-secret"), kStepFailed);
  packages_.client = {{kSecLogonDenied, {}}};
  ClientAuthHandlerPtr h = Client(kPackageNtlm, nullptr, u"bob", u"hunter2-secret");
  std::vector<uint8_t> out;
  EXPECT_EQ(Step(*h, {}, &out, 100), kStepFailed);
  // The listener holds a pointer to capture, so it has to go before capture does.
  RemoveTraceListener(id);
  SetTraceLevel(level);
  // Proves that failures were traced at all; with an empty capture the search for the password
  // would pass for nothing.
  EXPECT_NE(capture.all.find("Authentication step failed"), std::string::npos) << capture.all;
  EXPECT_EQ(capture.all.find("hunter2"), std::string::npos) << capture.all;
}

// The real packages: NTLM between our own client and server handlers over
// the NTLMSSP mechanism, with a user file of the test's own.
class NtlmExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // Null selects the GSSAPI table in place of a scripted one.
    ResetSecurityPackagesForTest(nullptr);
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kesthub-ntlm-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // One account, given as domain, user and password, which the mechanism finds through the
    // environment variable set next.
    std::ofstream(dir_ + "/users") << "DOM:bob:pw\n";
    setenv("NTLM_USER_FILE", (dir_ + "/users").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("NTLM_USER_FILE");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Runs the exchange; answers the server's last result.
  static uint32_t Exchange(const char16_t* user, const char16_t* password) {
    ClientAuthHandlerPtr client(
        GetDefaultClientAuthProvider()->CreateHandler(kPackageNtlm, nullptr, user, password));
    ServerAuthHandlerPtr server(GetDefaultServerAuthProvider()->CreateHandler(kPackageNtlm));
    // Each buffer has the size its sending side asks for; for a package that was not found that is
    // 0.
    std::vector<uint8_t> toServer(client->GetMaxTokenSize());
    std::vector<uint8_t> toClient(server->GetMaxTokenSize());
    uint32_t toClientLength = 0;
    // NTLM takes two rounds: negotiate and challenge, then authenticate and the verdict. The limit
    // of 4 keeps an exchange that never settles from looping forever and counts it as failed.
    for (int leg = 0; leg < 4; ++leg) {
      uint32_t length = static_cast<uint32_t>(toServer.size());
      uint32_t c = client->Step(toClient.data(), toClientLength, toServer.data(), &length);
      if (c == kStepFailed) return kStepFailed;
      // Set back to the full capacity each round, because the server's previous step left the
      // length of its token here.
      toClientLength = static_cast<uint32_t>(toClient.size());
      // Runs even when the client is already done, because its last token still has to be judged.
      uint32_t s = server->Step(toServer.data(), length, toClient.data(), &toClientLength);
      if (s != kStepContinue) return s;
    }
    return kStepFailed;
  }
  std::string dir_;
};

TEST_F(NtlmExchange, OurHandlersAuthenticateEachOther) {
#if defined(__SANITIZE_ADDRESS__)
  // The mechanism copies names with strndup from buffers without a NUL,
  // which the sanitizer's strict string checks refuse inside its code.
  GTEST_SKIP() << "the NTLMSSP mechanism is not built for the address sanitizer";
#endif
  // An absent mechanism is a matter of the machine, not of the handlers, so the test is skipped
  // and does not fail.
  if ((LoadSecurityPackages() & kPackageMaskNtlm) == 0) {
    GTEST_SKIP() << "the NTLMSSP mechanism is not installed";
  }
  EXPECT_EQ(Exchange(u"DOM\\bob", u"pw"), kStepDone);
  // The same account with another password must be refused, which shows that the success above
  // depends on the password.
  EXPECT_EQ(Exchange(u"DOM\\bob", u"wrong"), kStepFailed);
}

}  // namespace
}  // namespace Processor::Network
