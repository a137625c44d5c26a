// Feeds arbitrary bytes to the reader of a plug-in's protocol-19 connect
// reply, as a plug-in hands one over. 0x120018 or a carried error are
// expected outcomes; a crash, hang, or read outside the bytes is a fault.
#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "plugins/plugin_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    uint32_t later = 0;
    Processor::ReadConnectReplyIds(TaggedBlockReader(data, size),
                                   [&](KestrumObjectRef) { ++later; });
  } catch (const Common::Error&) {
  }
  return 0;
}
