// The keyed tables of an object table (its imports and its exports): 256
// buckets chosen by the low byte of the object key, each a chain newest
// first, and spare nodes reused before new ones are made. Each node holds a
// member link from the object table to its entry (counted for exports, weak
// for imports) and a value word beside it.
#pragma once

#include <cstdint>
#include <memory>

#include "core/critical_section.h"
#include "core/member_ref.h"

// Owned by its object table, whose object owns the links. Thread-safe: a
// lock of its own, taken inside the table's lock; targets are released
// after it is left, so an entry's destructor may call back.
template <typename T, uint32_t N>
class ObjectKeyTable {
 public:
  struct Found {
    Processor::ResultRef<T> target;  // empty: gone (a weak link) or absent
    uintptr_t value = 0;
    bool present = false;
  };

  explicit ObjectKeyTable(Processor::RefObject* owner) noexcept : owner_(owner) {}
  ~ObjectKeyTable() {
    Node* all = Drain();
    while (all != nullptr) {
      Node* next = all->next;
      delete all;
      all = next;
    }
    FreeSpare();
  }
  ObjectKeyTable(const ObjectKeyTable&) = delete;
  ObjectKeyTable& operator=(const ObjectKeyTable&) = delete;

  // A node in front of the key's bucket. Raises std::bad_alloc when no node
  // can be made.
  void Insert(uint32_t key, uintptr_t value, T* target) {
    Node* node = TakeSpare();
    if (node == nullptr) node = new Node(owner_);
    node->key = key;
    node->value = value;
    node->link.Assign(target);
    Processor::CriticalSectionGuard guard(lock_);
    Node*& head = buckets_[key & 0xffu];
    node->next = head;
    head = node;
  }

  // The newest node of the key.
  Found Find(uint32_t key) const noexcept {
    Found found;
    Processor::CriticalSectionGuard guard(lock_);
    for (Node* node = buckets_[key & 0xffu]; node != nullptr; node = node->next) {
      if (node->key != key) continue;
      found.present = true;
      found.value = node->value;
      found.target = node->link.Resolve();
      break;
    }
    return found;
  }

  // Unlinks the newest node of the key (with `match` not 0: the newest
  // whose value is `match`) and answers its value; the node's link lets go
  // of its entry after the lock is left.
  bool Remove(uint32_t key, uintptr_t* value = nullptr, uintptr_t match = 0) noexcept {
    Node* taken = nullptr;
    {
      Processor::CriticalSectionGuard guard(lock_);
      for (Node** at = &buckets_[key & 0xffu]; *at != nullptr; at = &(*at)->next) {
        if ((*at)->key != key || (match != 0 && (*at)->value != match)) continue;
        taken = *at;
        *at = taken->next;
        break;
      }
    }
    if (taken == nullptr) return false;
    if (value != nullptr) *value = taken->value;
    taken->link.Reset();
    GiveSpare(taken);
    return true;
  }

  // Empties every bucket; the entries are let go one by one outside the
  // lock and the nodes kept as spares.
  void Clear() noexcept {
    Node* all = Drain();
    while (all != nullptr) {
      Node* next = all->next;
      all->link.Reset();
      GiveSpare(all);
      all = next;
    }
  }

  // Nodes made so far (tests and benchmarks: no growth once warm).
  uint32_t NodesMade() const noexcept { return __atomic_load_n(&made_, __ATOMIC_RELAXED); }

 private:
  struct Node {
    explicit Node(Processor::RefObject* owner) : link(owner) {}
    uintptr_t value = 0;
    uint32_t key = 0;
    Processor::MemberRefPtr<T, N> link;
    Node* next = nullptr;
  };

  Node* Drain() noexcept {
    Node* all = nullptr;
    Processor::CriticalSectionGuard guard(lock_);
    for (Node*& head : buckets_) {
      while (head != nullptr) {
        Node* node = head;
        head = node->next;
        node->next = all;
        all = node;
      }
    }
    return all;
  }
  Node* TakeSpare() noexcept {
    Processor::CriticalSectionGuard guard(lock_);
    Node* node = spare_;
    if (node != nullptr) {
      spare_ = node->next;
    } else {
      __atomic_add_fetch(&made_, 1, __ATOMIC_RELAXED);
    }
    return node;
  }
  void GiveSpare(Node* node) noexcept {
    Processor::CriticalSectionGuard guard(lock_);
    node->next = spare_;
    spare_ = node;
  }
  void FreeSpare() noexcept {
    while (spare_ != nullptr) {
      Node* next = spare_->next;
      delete spare_;
      spare_ = next;
    }
  }

  Processor::RefObject* owner_;
  mutable Processor::CriticalSection lock_;
  Node* buckets_[256] = {};
  Node* spare_ = nullptr;
  uint32_t made_ = 0;
};
