// (tests) A plain library for the library exports: one export with a known
// answer, and a destructor that tells the test its file went away.
#include <dlfcn.h>

namespace {
void (*reporter)(const char* file) = nullptr;
}

extern "C" __attribute__((visibility("default"))) int TestLibraryAnswer() { return 7; }

extern "C" __attribute__((visibility("default"))) void TestLibrarySetReporter(
    void (*report)(const char* file)) {
  reporter = report;
}

__attribute__((destructor)) static void ReportUnload() {
  if (reporter == nullptr) return;
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&TestLibraryAnswer), &info);
  reporter(info.dli_fname != nullptr ? info.dli_fname : "");
}
