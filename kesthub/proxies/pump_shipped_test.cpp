// The pump in the shipped form: a copy of the shared library, loaded as a
// foreign module loads it, walks an object enumerator of a host program in
// a second process (local RPC, a plug-in host's peer road): the route is
// the pump, whose maker only the copy's own start-up installs. This
// program links nothing of the library: it reaches the copy through dlopen
// and one entry point.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "siblings/callwire/callwire_test_support.h"

namespace {

using Walk = void (*)(const char* endpoint, const char* name, char* out, unsigned size);

TEST(ShippedPump, AHostsObjectEnumeratorIsPumpedThroughTheLibrarysOwnMaker) {
  Callwire::testing::ScopedRuntimeFolder folder;
  const std::string endpoint = "pump-shipped-" + std::to_string(::getpid());
  Callwire::testing::TestHost host(REMOTE_ENUMERATORS_HOST, {"--local=" + endpoint});
  ASSERT_TRUE(host.Ready());

  void* library = ::dlopen(PUMP_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto walk = reinterpret_cast<Walk>(::dlsym(library, "PumpProbeWalk"));
  ASSERT_NE(walk, nullptr);
  char report[256] = {};
  walk(endpoint.c_str(), "Catalogue3", report, sizeof report);
  EXPECT_STREQ(report, "route=pump ids=1,2,3,");
  // The library stays loaded: its connection threads may still be ending.
}

}  // namespace
