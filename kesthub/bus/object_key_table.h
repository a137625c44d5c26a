// The keyed tables of an object table (its imports and its exports): 256
// buckets chosen by the low byte of the object key, each a chain newest
// first, and spare nodes reused before new ones are made. Each node holds a
// link from the object table to its entry (for exports a plain counted
// reference, for imports a weak member) and a value word beside it.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "core/member_ref.h"

namespace Processor {

// The link kind of a table whose nodes count their targets by plain
// references, never asking the collector: an export's node. The exports of
// an object table live until they are released or the table is cleared, and
// the one table made outside tests is held from start-up to unload, so the
// collector, which could only ever find them reachable, need not follow
// them; a member would cost two collector calls per round trip.
constexpr uint32_t kPlainCounted = 0;

// A plain counted reference with the parts of a member link that the keyed
// tables use. Touched only by the holder of the table's lock, or by Clear
// on nodes it took out.
template <typename T>
class PlainLink {
 public:
  explicit PlainLink(RefObject* /*owner*/) noexcept {}
  ~PlainLink() { ReleaseOf(std::exchange(target_, nullptr)); }
  PlainLink(const PlainLink&) = delete;
  PlainLink& operator=(const PlainLink&) = delete;

  void Assign(T* target) noexcept {
    AddRefTo(target);
    ReleaseOf(std::exchange(target_, target));
  }
  void Reset() noexcept { ReleaseOf(std::exchange(target_, nullptr)); }
  T* Stored() const noexcept { return target_; }
  ResultRef<T> Resolve() const noexcept { return ResultRef<T>(target_); }

 private:
  T* target_ = nullptr;
};

}  // namespace Processor

// Owned by its object table, whose object owns the links. Not locked: every
// operation runs under the table's lock, which already covers each lookup
// and change (one lock per step is what a round trip costs most). A link
// reset here may release an entry; the table's lock is recursive, so an
// entry's destructor may call back into the table.
template <typename T, uint32_t N>
class ObjectKeyTable {
  static constexpr bool kPlain = N == Processor::kPlainCounted;
  using Link =
      std::conditional_t<kPlain, Processor::PlainLink<T>, Processor::MemberRefPtr<T, N>>;

 public:
  struct Found {
    Processor::ResultRef<T> target;  // empty: gone (a weak link) or absent
    uintptr_t value = 0;
    bool present = false;
  };
  struct Node {
    explicit Node(Processor::RefObject* owner) : link(owner) {}
    uintptr_t value = 0;
    uint32_t key = 0;
    Link link;
    Node* next = nullptr;
  };

  explicit ObjectKeyTable(Processor::RefObject* owner) noexcept : owner_(owner) {}
  ~ObjectKeyTable() {
    Free(Drain());
    Free(spare_);
  }
  ObjectKeyTable(const ObjectKeyTable&) = delete;
  ObjectKeyTable& operator=(const ObjectKeyTable&) = delete;

  // A node in front of the key's bucket. Raises std::bad_alloc when no node
  // can be made.
  void Insert(uint32_t key, uintptr_t value, T* target) {
    Node* node = spare_;
    if (node != nullptr) {
      spare_ = node->next;
    } else {
      node = new Node(owner_);
      ++made_;
    }
    node->key = key;
    node->value = value;
    node->link.Assign(target);
    Node*& head = buckets_[key & 0xffu];
    node->next = head;
    head = node;
  }

  // The newest node of the key.
  Found Find(uint32_t key) const noexcept {
    Found found;
    for (Node* node = buckets_[key & 0xffu]; node != nullptr; node = node->next) {
      if (node->key != key) continue;
      found.present = true;
      found.value = node->value;
      found.target = node->link.Resolve();
      break;
    }
    return found;
  }

  // The newest node of the key, its target read from the link without
  // asking the collector (counted links only). Under the table's lock
  // alone: the link's own reference keeps the target until the node is
  // removed or reset, which only the lock's holder does.
  Found FindHeld(uint32_t key) const noexcept
    requires(kPlain || N == Processor::kMemberCounted)
  {
    Found found;
    for (Node* node = buckets_[key & 0xffu]; node != nullptr; node = node->next) {
      if (node->key != key) continue;
      found.present = true;
      found.value = node->value;
      found.target = Processor::ResultRef<T>(node->link.Stored());
      break;
    }
    return found;
  }

  // Unlinks the newest node of the key (with `match` not 0: the newest
  // whose value is `match`), lets go of its entry and answers its value.
  bool Remove(uint32_t key, uintptr_t* value = nullptr, uintptr_t match = 0) noexcept {
    for (Node** at = &buckets_[key & 0xffu]; *at != nullptr; at = &(*at)->next) {
      Node* node = *at;
      if (node->key != key || (match != 0 && node->value != match)) continue;
      *at = node->next;
      if (value != nullptr) *value = node->value;
      node->link.Reset();
      node->next = spare_;
      spare_ = node;
      return true;
    }
    return false;
  }

  // Takes every node out of the buckets; the caller lets go of their
  // entries (ResetLinks, without the table's lock) and gives them back.
  Node* Drain() noexcept {
    Node* all = nullptr;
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
  static void ResetLinks(Node* chain) noexcept {
    for (Node* node = chain; node != nullptr; node = node->next) node->link.Reset();
  }
  void GiveBack(Node* chain) noexcept {
    while (chain != nullptr) {
      Node* next = chain->next;
      chain->next = spare_;
      spare_ = chain;
      chain = next;
    }
  }

  // Nodes made so far (tests and benchmarks: no growth once warm).
  uint32_t NodesMade() const noexcept { return made_; }

 private:
  static void Free(Node* chain) noexcept {
    while (chain != nullptr) {
      Node* next = chain->next;
      delete chain;
      chain = next;
    }
  }

  Processor::RefObject* owner_;
  Node* buckets_[256] = {};
  Node* spare_ = nullptr;
  uint32_t made_ = 0;
};
