// The process GUID behind KestrumSetCurrentProcessGuid and
// KestrumGetCurrentProcessGuid.
#include <mutex>

#include "core/format_text.h"
#include "core/processor_string.h"
#include "kesthub/kesthub.h"

namespace {

// Guarded by guidLock; empty until first asked for or set. Neither is ever
// destroyed: process exit tears nothing down, and unload leaves the memory
// to the process.
std::mutex& GuidLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
Processor::String& Guid() {
  static auto* guid = new Processor::String;
  return *guid;
}

}  // namespace

KESTHUB_API void KestrumSetCurrentProcessGuid(const char16_t* text) {
  try {
    std::lock_guard<std::mutex> guard(GuidLock());
    Guid() = text == nullptr ? Processor::String() : Processor::String(text);
  } catch (...) {
    // Nothing crosses the exported boundary; the GUID stays as it was.
  }
}

KESTHUB_API char16_t* KestrumGetCurrentProcessGuid(void) {
  try {
    std::lock_guard<std::mutex> guard(GuidLock());
    Processor::String& guid = Guid();
    if (guid.isEmpty()) Processor::CreateGuidText(guid);
    const char16_t* text = guid.getTerminatedBuffer();
    return text == nullptr ? nullptr : KestrumWideDup(text);
  } catch (...) {
    return nullptr;
  }
}
