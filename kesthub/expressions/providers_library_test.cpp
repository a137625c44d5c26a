// What the built library's start-up installs for the data providers, seen
// from a foreign module: a copy of the shared library with one more entry
// point (providers_probe.cpp) is loaded with dlopen, its start-up runs, and
// the entry uses the String constructor, sequence-condition queries and a
// prepared program without installing anything itself.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ProvidersLibrary, TheStartUpInstallsTheTextConstructorQueriesAndPrograms) {
  void* library = dlopen(KESTHUB_PROVIDERS_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  using Run = bool (*)(char*, unsigned);
  auto run = reinterpret_cast<Run>(dlsym(library, "ProvidersProbeRun"));
  ASSERT_NE(run, nullptr);
  char report[512] = {};
  ASSERT_TRUE(run(report, sizeof report));
  EXPECT_EQ(std::string(report),
            "string constructor: sequence\n"
            "query by text: 0\n"
            "query by calls: 3\n"
            "program: 1000");
  dlclose(library);
}

}  // namespace
