#include "platform/host_message_table.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "core/message_table.h"
#include "platform/message_table_loader.h"

// The member's bytes, placed by host_messages.c.in.
extern "C" const uint8_t kesthub_host_messages_begin[];
extern "C" const uint8_t kesthub_host_messages_end[];

namespace Processor {
namespace {

// The slots point into this block for the rest of the process.
uint8_t* hostTextBlock = nullptr;

}  // namespace

bool StartupHostMessageTable() {
  std::unique_ptr<uint8_t[]> block;
  const auto size = static_cast<size_t>(kesthub_host_messages_end - kesthub_host_messages_begin);
  if (!LoadMessageTableBytes(kesthub_host_messages_begin, size, MessageTableSlots(),
                             kMessageTableSize, block)) {
    std::fprintf(stderr, "kesthub: the program's copy of the message table \"%s\" does not load\n",
                 kMessageTableMember);
    return false;
  }
  delete[] hostTextBlock;
  hostTextBlock = block.release();
  return true;
}

}  // namespace Processor
