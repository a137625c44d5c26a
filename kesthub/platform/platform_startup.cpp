// The platform's start-up steps: the API table, the resource-file hook and
// the message table, each called in its place by the start-up table
// (core/library_startup.cpp).
#include <cstdio>
#include <memory>
#include <string>

#include "core/library_startup.h"
#include "core/message_table.h"
#include "core/startup_steps.h"
#include "core/utf8_text.h"
#include "platform/message_table_loader.h"
#include "platform/resource_file_stream.h"
#include "platform/resource_loader.h"
#include "platform/system_api.h"

namespace Processor {
namespace {

// The message slots point into this block until the library is unloaded.
uint8_t* messageTextBlock = nullptr;

// The unload step of the message table: nothing raises an error with a
// text any more, so the slots are emptied before their block goes.
void FreeMessageTable() {
  const void** slots = MessageTableSlots();
  for (uint32_t i = 0; i < kMessageTableSize; ++i) slots[i] = nullptr;
  delete[] messageTextBlock;
  messageTextBlock = nullptr;
}

}  // namespace

bool StartupResolveOptionalFunctions() {
  StartupOptionalFunctions();
  return true;
}

bool StartupChooseSystemApi() {
  TheSystemApi();
  return true;
}

bool StartupLoadMessageTable() {
  InstallResourceFileHook();
  std::unique_ptr<uint8_t[]> block;
  if (!LoadMessageTable(kMessageTableMember, MessageTableSlots(), kMessageTableSize, block)) {
    std::string library;
    bool named = false;
    try {
      const std::u16string path = ResourceArchiveFile();
      Utf16ToUtf8(library, path.data(), path.size());
      named = true;
    } catch (...) {
    }
    std::fprintf(stderr,
                 "kesthub: cannot load the message table \"%s\" of %u entries from the archive "
                 "appended to %s (through %s); the process ends\n",
                 kMessageTableMember, kMessageTableSize, named ? library.c_str() : "?",
                 RESOURCE_LIBRARY_FILE_NAME);
    std::fflush(stderr);
    return false;
  }
  messageTextBlock = block.release();
  return RegisterUnloadStep("message table", &FreeMessageTable);
}

}  // namespace Processor
