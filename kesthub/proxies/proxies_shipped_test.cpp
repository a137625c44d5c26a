// The typed proxies in the shipped form: a copy of the shared library,
// loaded as a foreign module loads it, whose start-up registered the proxy
// makers, casts the Global object of a host program in a second process
// (local RPC) to "Kestrum.Global", a Global service, "Kestrum.Logon" and
// "Kestrum.ObjectInfo", and calls them; walks and slices its enumerator
// and evaluates its sequence. This program links nothing of the
// library: it reaches the copy through dlopen and one entry point.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "siblings/callwire/callwire_test_support.h"

namespace {

using CallHost = void (*)(const char* endpoint, int tcp, char* out, unsigned size);

TEST(ShippedProxies, ARemoteGlobalLogonAndObjectInfoAreCastAndCalled) {
  Callwire::testing::ScopedRuntimeFolder folder;
  const std::string endpoint = "shipped-" + std::to_string(::getpid());
  Callwire::testing::TestHost host(REMOTE_TEST_HOST, {"--local=" + endpoint});
  ASSERT_TRUE(host.Ready());

  void* library = ::dlopen(PROXIES_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto call = reinterpret_cast<CallHost>(::dlsym(library, "ProxiesProbeCallHost"));
  ASSERT_NE(call, nullptr);
  char report[256] = {};
  call(endpoint.c_str(), 0, report, sizeof report);
  EXPECT_STREQ(report,
               "global=proxy logon=ann password=0x10010 global-member=1 logon-member=0 "
               "walk=10,20,30,40, slicer=proxy evaluate=1");
  // The library stays loaded: its connection threads may still be ending.
}

}  // namespace
