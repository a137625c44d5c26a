// The identity tree of an object table: the identity of each exported object
// (the address of its RefObject part) mapped to its key, so that exporting
// the same object again finds its export. Removed nodes are kept for reuse,
// up to kMaxSpareIdentityNodes, so that repeated export and release stay off
// the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

constexpr size_t kMaxSpareIdentityNodes = 42;

// Owned by its object table; not locked: the table's lock guards it.
class IdentityTree {
 public:
  IdentityTree() { spare_.reserve(kMaxSpareIdentityNodes); }
  IdentityTree(const IdentityTree&) = delete;
  IdentityTree& operator=(const IdentityTree&) = delete;

  // The key of an identity; 0 when it is not in the tree.
  uint32_t Find(uintptr_t identity) const noexcept {
    auto found = map_.find(identity);
    return found == map_.end() ? 0 : found->second;
  }
  // Adds identity -> key (a spare node first); an identity already present
  // keeps its key. Raises std::bad_alloc when a new node cannot be made.
  void Insert(uintptr_t identity, uint32_t key);
  // Removes an identity; false when it was not in the tree.
  bool Remove(uintptr_t identity) noexcept;
  // The lowest identity and its key; false when the tree is empty.
  bool First(uintptr_t& identity, uint32_t& key) const noexcept;

  size_t Size() const noexcept { return map_.size(); }
  size_t SpareNodes() const noexcept { return spare_.size(); }
  // Frees the spare nodes (the table's destruction).
  void FreeSpareNodes() noexcept { spare_.clear(); }

 private:
  using Map = std::map<uintptr_t, uint32_t>;
  Map map_;
  std::vector<Map::node_type> spare_;
};
