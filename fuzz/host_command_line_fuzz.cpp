// Feeds arbitrary command lines (NUL-separated words) to the host's
// parser, as a launcher or a user might start a host program. A usage
// answer must leave the line cleared; a parsed line must name an endpoint
// (and a plug-in) that are words of argv and safe names.
#include <cstddef>
#include <cstdint>

#include "plugins/host_command_line_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HostTest::Words words(data, size);
  KestrumHostCommandLine line{7, "x", "y"};
  const int result = words.Parse(&line);
  if (result == KESTRUM_HOST_DONE) {
    if (!HostTest::Sound(words, line)) __builtin_trap();
  } else if (result != KESTRUM_HOST_USAGE || line.endpoint != nullptr || line.plugin != nullptr ||
             line.permanent != 0) {
    __builtin_trap();
  }
  return 0;
}
