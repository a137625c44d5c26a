// The calling thread's own number and size formatters, which the Variant's
// conversions use so that parsing and formatting a number takes no lock and
// makes no formatter per call.
#pragma once

#include <memory>

#include "core/formatter.h"

namespace Processor {

// The four formatters of one thread, each made on first use and destroyed
// when the thread ends. Only the owning thread touches them.
// Held in C++ thread_local storage behind ThreadFormatterSet() for now; the
// thread-object store (ThreadLocalSlot over thrstore) takes this over
// without a change to its callers.
class ThreadFormatters {
 public:
  NumberFormatter& Hex() { return Get(hex_, NumberFormatter::kHex); }
  NumberFormatter& Simple() { return Get(simple_, NumberFormatter::kSimple); }
  NumberFormatter& Locale() { return Get(locale_, NumberFormatter::kLocale); }
  SizeFormatter& Size() {
    if (!size_) size_ = std::make_unique<SizeFormatter>();
    return *size_;
  }

 private:
  static NumberFormatter& Get(std::unique_ptr<NumberFormatter>& slot, uint32_t mode) {
    if (!slot) slot = std::make_unique<NumberFormatter>(mode);
    return *slot;
  }

  std::unique_ptr<NumberFormatter> hex_;
  std::unique_ptr<NumberFormatter> simple_;
  std::unique_ptr<NumberFormatter> locale_;
  std::unique_ptr<SizeFormatter> size_;
};

// The calling thread's set.
ThreadFormatters& ThreadFormatterSet();

}  // namespace Processor
