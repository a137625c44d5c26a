// Authentication: an NTLM exchange through the library's handlers against
// the same GSSAPI calls made directly, and the account digest against the
// MD5 runs it is made of.
#include <benchmark/benchmark.h>
#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_baseline.h"
#include "network/auth_handlers.h"
#include "network/md5.h"
#include "network/security_packages.h"
#include "network/remote_accounts.h"

namespace {

using namespace Processor::Network;

// A user file for the NTLMSSP mechanism, for the whole run.
struct UserFile {
  UserFile() {
    // mkstemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal. If it fails, path stays empty and the environment is left
    // alone.
    char pattern[] = "/tmp/kesthub-auth-bench-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0) return;
    // The account both benchmarks log in with. sizeof counts the terminating zero, so 12 - 1 = 11
    // bytes go to the file.
    const char line[] = "DOM:bob:pw\n";
    if (write(fd, line, sizeof line - 1) != static_cast<ssize_t>(sizeof line - 1)) path.clear();
    close(fd);
    path = pattern;
    // Runs during static initialisation, so the variable is set before main starts any benchmark.
    setenv("NTLM_USER_FILE", path.c_str(), 1);
  }
  ~UserFile() {
    if (!path.empty()) unlink(path.c_str());
  }
  std::string path;
} gUserFile;

gss_OID_desc gNtlm = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};

void BM_NtlmExchangeThroughHandlers(benchmark::State& state) {
  if ((LoadSecurityPackages() & kPackageMaskNtlm) == 0) {
    state.SkipWithError("no NTLMSSP mechanism");
    return;
  }
  // Allocated once outside the loop, so the timed part reuses the buffers.
  std::vector<uint8_t> toServer(kNtlmMaxToken);
  std::vector<uint8_t> toClient(kNtlmMaxToken);
  for (auto _ : state) {
    ClientAuthHandlerPtr client(
        GetDefaultClientAuthProvider()->CreateHandler(kPackageNtlm, nullptr, u"DOM\\bob", u"pw"));
    ServerAuthHandlerPtr server(GetDefaultServerAuthProvider()->CreateHandler(kPackageNtlm));
    // Does two jobs: the length of the server's last token as the client's input, and the reply
    // buffer's capacity going into the server's step. It starts at 0 because the client speaks
    // first.
    uint32_t back = 0;
    uint32_t result = kStepContinue;
    // Leg 0 carries the client's opening token and brings back the server's challenge; leg 1
    // carries the client's answer, after which the server must report done.
    for (int leg = 0; leg < 2 && result == kStepContinue; ++leg) {
      uint32_t length = kNtlmMaxToken;
      client->Step(toClient.data(), back, toServer.data(), &length);
      // The client has consumed the token by now, so the variable is set back to the full capacity
      // before the server's step replaces it with the new length.
      back = kNtlmMaxToken;
      result = server->Step(toServer.data(), length, toClient.data(), &back);
    }
    if (result != kStepDone) state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_NtlmExchangeThroughHandlers);

void BM_NtlmExchangeDirect(benchmark::State& state) {
  gss_OID_set_desc mechanisms = {1, &gNtlm};
  gss_buffer_desc targetText = {4, const_cast<char*>("host")};
  for (auto _ : state) {
    OM_uint32 minor = 0;
    std::string user = "DOM\\bob";
    gss_buffer_desc userText = {user.size(), user.data()};
    gss_name_t name = GSS_C_NO_NAME;
    gss_import_name(&minor, &userText, GSS_C_NT_USER_NAME, &name);
    std::string password = "pw";
    gss_buffer_desc passwordText = {password.size(), password.data()};
    gss_cred_id_t clientCred = GSS_C_NO_CREDENTIAL;
    gss_cred_id_t serverCred = GSS_C_NO_CREDENTIAL;
    gss_acquire_cred_with_password(&minor, name, &passwordText, GSS_C_INDEFINITE, &mechanisms,
                                   GSS_C_INITIATE, &clientCred, nullptr, nullptr);
    gss_release_name(&minor, &name);
    gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechanisms, GSS_C_ACCEPT,
                     &serverCred, nullptr, nullptr);
    gss_ctx_id_t client = GSS_C_NO_CONTEXT;
    gss_ctx_id_t server = GSS_C_NO_CONTEXT;
    gss_buffer_desc back = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = GSS_S_CONTINUE_NEEDED;
    for (int leg = 0; leg < 2 && major == GSS_S_CONTINUE_NEEDED; ++leg) {
      gss_name_t target = GSS_C_NO_NAME;
      gss_import_name(&minor, &targetText, GSS_C_NT_HOSTBASED_SERVICE, &target);
      gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
      // The first leg has no server token to pass. The call creates the context on leg 0 and
      // continues the same one on leg 1.
      gss_init_sec_context(&minor, clientCred, &client, target, &gNtlm, 0, 0, nullptr,
                           leg == 0 ? GSS_C_NO_BUFFER : &back, nullptr, &out, nullptr, nullptr);
      gss_release_name(&minor, &target);
      // The challenge has to be freed after the client has read it and before accept overwrites
      // the descriptor, or leg 1 would leak it. On leg 0 the buffer is empty and this does
      // nothing.
      gss_release_buffer(&minor, &back);
      major = gss_accept_sec_context(&minor, &server, serverCred, &out, nullptr, nullptr, nullptr,
                                     &back, nullptr, nullptr, nullptr);
      gss_release_buffer(&minor, &out);
    }
    gss_release_buffer(&minor, &back);
    if (major != GSS_S_COMPLETE) state.SkipWithError("exchange failed");
    // Teardown stays inside the timed loop, as the handlers' own destruction does in the other
    // benchmark.
    gss_delete_sec_context(&minor, &client, GSS_C_NO_BUFFER);
    gss_delete_sec_context(&minor, &server, GSS_C_NO_BUFFER);
    gss_release_cred(&minor, &clientCred);
    gss_release_cred(&minor, &serverCred);
  }
}
BENCHMARK(BM_NtlmExchangeDirect);
BENCH_GOAL({"NTLM exchange through the handlers within 1.1x the GSSAPI calls",
            "BM_NtlmExchangeThroughHandlers", "BM_NtlmExchangeDirect", 1.1});

const char16_t kPassword[] = u"correct horse";

void BM_AccountDigest(benchmark::State& state) {
  // Set once before the loop, with the bytes after the first four zero; later iterations start
  // from whatever the previous call left here.
  uint8_t value[kAccountValueSize] = {'a', 'b', 'c', 'd'};
  for (auto _ : state) {
    AccountDigest(value, reinterpret_cast<const uint8_t*>(kPassword), 13);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_AccountDigest);

// The digest's 1002 MD5 runs over inputs of the same sizes: a password, the
// salt and the previous digest.
void BM_Md5Runs(benchmark::State& state) {
  // 46 bytes in all. With MD5's padding byte and 8-byte length that makes 55, so even the longest
  // run fits one 64-byte block.
  uint8_t input[13 + 4 + 13 + 16] = {};
  std::memcpy(input, kPassword, 13);
  for (auto _ : state) {
    Md5::Digest d{};
    for (int i = 0; i < 1002; ++i) {
      // Offset 30 is 13 + 4 + 13, the tail of the buffer. Copying the last digest there makes the
      // runs a chain.
      std::memcpy(input + 30, d.data(), 16);
      // Only the length varies: i = 1 hashes 46 bytes, i = 3 hashes 42, i = 7 hashes 33 and i = 0
      // hashes 29. The shorter runs cut bytes off the end, which is enough here because MD5's cost
      // depends on length and not on content.
      d = Md5::Of(input, 13 + 4 + 13 + 16 - (i % 3 == 0 ? 4 : 0) - (i % 7 == 0 ? 13 : 0));
    }
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Md5Runs);
BENCH_GOAL({"account digest within 1.5x its MD5 runs", "BM_AccountDigest", "BM_Md5Runs", 1.5});

}  // namespace
