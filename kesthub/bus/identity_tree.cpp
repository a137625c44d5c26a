#include "bus/identity_tree.h"

#include <utility>

void IdentityTree::Insert(uintptr_t identity, uint32_t key) {
  if (spare_.empty()) {
    map_.emplace(identity, key);
    return;
  }
  Map::node_type node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = identity;
  node.mapped() = key;
  auto result = map_.insert(std::move(node));
  // An identity already present leaves the node in the result: keep it.
  if (!result.inserted) spare_.push_back(std::move(result.node));
}

bool IdentityTree::Remove(uintptr_t identity) noexcept {
  auto found = map_.find(identity);
  if (found == map_.end()) return false;
  Map::node_type node = map_.extract(found);
  // The vector's room was reserved at construction: this never allocates.
  if (spare_.size() < kMaxSpareIdentityNodes) spare_.push_back(std::move(node));
  return true;
}

bool IdentityTree::First(uintptr_t& identity, uint32_t& key) const noexcept {
  if (map_.empty()) return false;
  identity = map_.begin()->first;
  key = map_.begin()->second;
  return true;
}
