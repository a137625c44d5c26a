#include "plugins/deferred_library_unloader.h"

namespace Processor {
namespace {

uint64_t OnCollectorEventTrampoline(void* owner, uintptr_t context, uintptr_t) noexcept {
  static_cast<DeferredLibraryUnloader*>(owner)->OnCollectorEvent(static_cast<uint32_t>(context));
  return 0;
}

}  // namespace

DeferredLibraryUnloader::DeferredLibraryUnloader() : keep_(this), pool_(this) {
  thunk_ = pool_.Allocate(&OnCollectorEventTrampoline, 0);
}

DeferredLibraryUnloader::~DeferredLibraryUnloader() {
  // Reached only at the collector's end: whatever is still queued stays
  // loaded, as nothing can say its code is no longer in use.
  if (subscription_ != 0) GCReleaseEvent(subscription_);
  for (Node* node = pending_; node != nullptr;) {
    Node* next = node->next;
    delete node;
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
  keep_.Assign(this);
  if (subscription_ == 0 && thunk_ != 0) {
    subscription_ = GCCreateEvent(0, keep_.Handle(),
                                  reinterpret_cast<GCEventCallback>(thunk_), 0);
  }
}

void DeferredLibraryUnloader::OnCollectorEvent(uint32_t) noexcept {
  ResultRef<DeferredLibraryUnloader> self;
  for (;;) {
    self = ResultRef<DeferredLibraryUnloader>(this);
    lock_.Enter();
    Node* node = pending_;
    if (node == nullptr) break;  // with the lock held
    pending_ = node->next;
    lock_.Leave();
    delete node->module;
    delete node;
  }
  const GCHandle subscription = subscription_;
  subscription_ = 0;
  if (subscription != 0) GCReleaseEvent(subscription);
  lock_.Leave();
}

uint32_t DeferredLibraryUnloader::Pending() noexcept {
  CriticalSectionGuard guard(lock_);
  uint32_t count = 0;
  for (const Node* node = pending_; node != nullptr; node = node->next) ++count;
  return count;
}

}  // namespace Processor
