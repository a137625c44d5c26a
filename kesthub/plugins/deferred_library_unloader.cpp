#include "plugins/deferred_library_unloader.h"

#include "win32/module.h"

namespace Processor {
namespace {

// The module of the host call that collects on this thread, which the
// collection's event keeps queued; null outside CollectAfterRelease.
thread_local HMODULE keptModule = nullptr;

// A collection raises the event of a subscription made during it only at
// the next one: enough passes that a library whose last object goes in the
// first is freed in a later one.
constexpr int kCollectionPasses = 3;

uint64_t OnCollectorEventTrampoline(void* owner, uintptr_t context, uintptr_t) noexcept {
  static_cast<DeferredLibraryUnloader*>(owner)->OnCollectorEvent(static_cast<uint32_t>(context));
  return 0;
}

}  // namespace

DeferredLibraryUnloader::DeferredLibraryUnloader() : keep_(this), pool_(this) {
  thunk_ = pool_.Allocate(&OnCollectorEventTrampoline, 0);
}

DeferredLibraryUnloader::~DeferredLibraryUnloader() {
  // Reached with modules queued only at the collector's end: whatever is
  // still queued stays loaded, as nothing can say its code is no longer in
  // use.
  if (subscription_ != 0) GCReleaseEvent(subscription_);
  for (Node* node = pending_; node != nullptr;) {
    Node* next = node->next;
    delete node;
    __atomic_sub_fetch(&queuedModules_, 1, __ATOMIC_RELAXED);
    node = next;
  }
}

void DeferredLibraryUnloader::Enqueue(std::unique_ptr<LoadedModule> module) noexcept {
  if (module == nullptr) return;
  Node* node = new (std::nothrow) Node{nullptr, module.get()};
  if (node == nullptr) {
    (void)module.release();  // kept loaded rather than freed too early
    return;
  }
  CriticalSectionGuard guard(lock_);
  node->next = pending_;
  pending_ = node;
  (void)module.release();
  __atomic_add_fetch(&queuedModules_, 1, __ATOMIC_RELAXED);
  keep_.Assign(this);
  if (subscription_ == 0 && thunk_ != 0) {
    subscription_ = GCCreateEvent(0, keep_.Handle(),
                                  reinterpret_cast<GCEventCallback>(thunk_), 0);
  }
}

void DeferredLibraryUnloader::OnCollectorEvent(uint32_t) noexcept {
  ResultRef<DeferredLibraryUnloader> self;
  Node* kept = nullptr;
  for (;;) {
    self = ResultRef<DeferredLibraryUnloader>(this);
    lock_.Enter();
    Node* node = pending_;
    if (node == nullptr) break;  // with the lock held
    pending_ = node->next;
    if (keptModule != nullptr && node->module->Handle() == keptModule) {
      node->next = kept;
      kept = node;
      lock_.Leave();
      continue;
    }
    lock_.Leave();
    delete node->module;
    delete node;
    __atomic_sub_fetch(&queuedModules_, 1, __ATOMIC_RELAXED);
  }
  if (kept != nullptr) {
    // Back in the queue, still subscribed: the next collection frees it.
    Node* last = kept;
    while (last->next != nullptr) last = last->next;
    last->next = pending_;
    pending_ = kept;
    lock_.Leave();
    return;
  }
  const GCHandle subscription = subscription_;
  subscription_ = 0;
  if (subscription != 0) GCReleaseEvent(subscription);
  // Nothing queued: the unloader no longer pins itself, so it goes when
  // nobody holds it (the next module queued makes a new one), and with it
  // its thunk; a host that unloads this library finds nothing of it left.
  // `self` keeps it until the return.
  keep_.Reset();
  lock_.Leave();
}

void DeferredLibraryUnloader::CollectAfterRelease(const void* caller) noexcept {
  keptModule = caller != nullptr ? GetModuleHandleFromAddress(caller) : nullptr;
  for (int pass = 0; pass < kCollectionPasses; ++pass) {
    GCCleanup();
    if (__atomic_load_n(&queuedModules_, __ATOMIC_RELAXED) == 0) break;
  }
  keptModule = nullptr;
}

uint32_t DeferredLibraryUnloader::Pending() noexcept {
  CriticalSectionGuard guard(lock_);
  uint32_t count = 0;
  for (const Node* node = pending_; node != nullptr; node = node->next) ++count;
  return count;
}

}  // namespace Processor
