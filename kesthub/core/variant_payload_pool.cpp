/*
 * Keeps freed text payloads on two small stacks, one for String and one for std::string, and hands
 * them out again. Take pops an object, or allocates when the stack is empty, and assigns the text
 * after the lock is released; Give resets the object first and then pushes it under the lock. The
 * counts are atomics read once without the lock as a hint and read again under it before a slot is
 * touched. Drain closes both stacks for good.
 */
#include "core/variant_payload_pool.h"

#include <type_traits>

namespace Processor {
namespace {

// Trivially destructible and constant-initialised, so it is usable from any
// static constructor or destructor of the process; the drainer below frees
// what it caches when the library is unloaded.
constinit VariantPayloadPool g_pool;
// A pool with a real destructor would end its life during static destruction, while other static
// objects may still give payloads back.
static_assert(std::is_trivially_destructible_v<VariantPayloadPool>);

// After this destructor has run, Give finds closed_ set and deletes, and Take finds a zero count
// and allocates.
struct PoolDrainer {
  ~PoolDrainer() { g_pool.Drain(); }
} g_drainer;

}  // namespace

VariantPayloadPool& VariantPayloadPool::Instance() noexcept { return g_pool; }

String* VariantPayloadPool::PopString() noexcept {
  // A stale zero costs one allocation and a stale non-zero one lock. Relaxed order is enough,
  // since the payload itself passes between threads through the mutex.
  if (stringCount_.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread may have taken the last payload since the first test.
  uint32_t count = stringCount_.load(std::memory_order_relaxed);
  if (count == 0) return nullptr;
  String* text = strings_[count - 1];
  strings_[count - 1] = nullptr;
  stringCount_.store(count - 1, std::memory_order_relaxed);
  return text;
}

String* VariantPayloadPool::TakeString(const icu::UnicodeString& text) {
  String* pooled = PopString();
  if (pooled == nullptr) return new String(text);
  *pooled = text;
  return pooled;
}

String* VariantPayloadPool::TakeString() {
  String* pooled = PopString();
  return pooled != nullptr ? pooled : new String();
}

// Takes ownership in all cases: the pointer is pushed or deleted, and the caller must not use it
// again.
void VariantPayloadPool::GiveString(String* text) noexcept {
  if (text == nullptr) return;
  if (stringCount_.load(std::memory_order_relaxed) < kMaxFree) {
    // Exactly kMaxKeptCapacity units are still kept; only a larger buffer goes.
    if (text->getCapacity() > kMaxKeptCapacity) text->setToBogus();  // frees the buffer
    text->remove();  // a bogus String becomes valid and empty
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t count = stringCount_.load(std::memory_order_relaxed);
    // The stack may have filled, or been closed, since the test outside the lock. A refused text
    // falls through to the delete, which runs after the lock is released.
    if (!closed_ && count < kMaxFree) {
      strings_[count] = text;
      stringCount_.store(count + 1, std::memory_order_relaxed);
      return;
    }
  }
  delete text;
}

std::string* VariantPayloadPool::PopNarrow() noexcept {
  if (narrowCount_.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t count = narrowCount_.load(std::memory_order_relaxed);
  if (count == 0) return nullptr;
  std::string* text = narrows_[count - 1];
  narrows_[count - 1] = nullptr;
  narrowCount_.store(count - 1, std::memory_order_relaxed);
  return text;
}

std::string* VariantPayloadPool::TakeNarrow(const char* text, size_t length) {
  std::string* pooled = PopNarrow();
  if (pooled == nullptr) return new std::string(text, length);
  // The popped string is on no stack any more, so a failed allocation in assign would leak it
  // without this handler.
  try {
    pooled->assign(text, length);
  } catch (...) {
    delete pooled;
    throw;
  }
  return pooled;
}

void VariantPayloadPool::GiveNarrow(std::string* text) noexcept {
  if (text == nullptr) return;
  if (narrowCount_.load(std::memory_order_relaxed) < kMaxFree) {
    // Cleared before shrinking, so that no content has to be moved to a smaller buffer.
    text->clear();
    if (text->capacity() > static_cast<size_t>(kMaxKeptCapacity)) text->shrink_to_fit();
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t count = narrowCount_.load(std::memory_order_relaxed);
    if (!closed_ && count < kMaxFree) {
      narrows_[count] = text;
      narrowCount_.store(count + 1, std::memory_order_relaxed);
      return;
    }
  }
  delete text;
}

void VariantPayloadPool::Drain() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the same lock that Give takes: a concurrent Give either pushes before this and is
  // freed below, or sees the flag and deletes.
  closed_ = true;
  for (uint32_t i = 0; i < stringCount_.load(std::memory_order_relaxed); ++i) {
    delete strings_[i];
    strings_[i] = nullptr;
  }
  for (uint32_t i = 0; i < narrowCount_.load(std::memory_order_relaxed); ++i) {
    delete narrows_[i];
    narrows_[i] = nullptr;
  }
  stringCount_.store(0, std::memory_order_relaxed);
  narrowCount_.store(0, std::memory_order_relaxed);
}

}  // namespace Processor
