// VariantPayloadPool: the process-wide stacks of free text payloads that
// Variant copies take and clears give back, so that passing texts through
// member calls does not reach the heap in the steady state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/processor_string.h"

namespace Processor {

// Up to kMaxFree Strings and kMaxFree narrow strings, each stack with its
// count. Interface holders are recycled by the object model that makes them
// (core/variant_interface.h). One instance for the process (Instance()),
// alive from load to unload: it needs no construction at run time, and its
// cached payloads are freed at unload, after which payloads go straight to
// the heap. Thread-safe: any thread; the stacks change only under the
// pool's lock, and a text is assigned outside it.
class VariantPayloadPool {
 public:
  static constexpr uint32_t kMaxFree = 10;
  // A free payload keeps its buffer up to this many units (bytes for narrow
  // strings), so that ten cached payloads never pin large blocks.
  static constexpr int32_t kMaxKeptCapacity = 1024;

  static VariantPayloadPool& Instance() noexcept;

  constexpr VariantPayloadPool() = default;
  VariantPayloadPool(const VariantPayloadPool&) = delete;
  VariantPayloadPool& operator=(const VariantPayloadPool&) = delete;

  // A String holding `text`, from the pool when one is free.
  String* TakeString(const icu::UnicodeString& text);
  // An empty String.
  String* TakeString();
  // Resets it (a bogus String is made valid, others emptied, a buffer up to
  // kMaxKeptCapacity kept) and keeps it while fewer than kMaxFree are free;
  // else deletes it.
  void GiveString(String* text) noexcept;

  std::string* TakeNarrow(const char* text, size_t length);
  std::string* TakeNarrow(const std::string& text) {
    return TakeNarrow(text.data(), text.size());
  }
  void GiveNarrow(std::string* text) noexcept;

  uint32_t FreeStrings() const noexcept { return stringCount_.load(std::memory_order_relaxed); }
  uint32_t FreeNarrows() const noexcept { return narrowCount_.load(std::memory_order_relaxed); }

  // Frees every cached payload and stops caching (unload).
  void Drain() noexcept;

 private:
  String* PopString() noexcept;
  std::string* PopNarrow() noexcept;

  std::mutex mutex_;
  String* strings_[kMaxFree] = {};
  std::string* narrows_[kMaxFree] = {};
  // Read once outside the lock as a quick test, changed only under it.
  std::atomic<uint32_t> stringCount_{0};
  std::atomic<uint32_t> narrowCount_{0};
  bool closed_ = false;  // guarded by mutex_
};

}  // namespace Processor
