// The calling thread's own number and size formatters, which the Variant's
// conversions use so that parsing and formatting a number takes no lock and
// makes no formatter per call.
#pragma once

#include <memory>

#include "core/formatter.h"

namespace Processor {

// The four formatters of one thread, each made on first use and destroyed
// when the thread ends. Only the owning thread touches them.
// Found through a C++ thread_local pointer, not ThreadLocalSlots of the
// thread-object store: a slot lookup is a call into libthrstore (about
// 7 ns against 3 ns, bench/variant_bench.cpp BM_ThreadFormatterLookup) on
// every number conversion. A pthread key frees a thread's set when it ends;
// a thread_local object with a destructor would keep the library from being
// unloaded while any thread that touched it lives. The unloading thread's
// set goes with the library's unload; at process exit nothing is freed,
// since other threads may still be using theirs.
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
