/*
 * Keeps the slot array of the hash table consistent while entries come and go. Insert turns
 * duplicates away, grows the array when needed and leaves the write to Place, which Grow also uses
 * to rehash. The probing loops have no bound of their own: they end because the half-full limit in
 * Insert leaves empty slots.
 */
#include "bus/identity_index.h"

#include <bit>

void IdentityIndex::Place(uintptr_t identity, uint32_t key) noexcept {
  size_t at = Home(identity);
  while (slots_[at].identity != 0) at = (at + 1) & mask_;
  slots_[at] = {identity, key};
}

void IdentityIndex::Grow() {
  const size_t count = slots_ == nullptr ? kInitialSlots : (mask_ + 1) * 2;
  // Allocated before any member changes, so a failed allocation leaves the index as it was.
  std::unique_ptr<Slot[]> old(new Slot[count]());
  old.swap(slots_);
  const size_t oldCount = old == nullptr ? 0 : mask_ + 1;
  mask_ = count - 1;
  // Keeps the top bits of the 32-bit hash, as many as an index needs: 64 slots give 32 - 6 = 26.
  shift_ = 32 - static_cast<uint32_t>(std::countr_zero(count));
  for (size_t i = 0; i < oldCount; ++i) {
    if (old[i].identity != 0) Place(old[i].identity, old[i].key);
  }
}

void IdentityIndex::Insert(uintptr_t identity, uint32_t key) {
  if (Find(identity) != 0) return;
  // At most half full, so that runs stay short.
  if (slots_ == nullptr || (size_ + 1) * 2 > mask_ + 1) Grow();
  Place(identity, key);
  ++size_;
}

bool IdentityIndex::Remove(uintptr_t identity, uint32_t key) noexcept {
  if (slots_ == nullptr) return false;
  size_t at = Home(identity);
  for (;; at = (at + 1) & mask_) {
    if (slots_[at].identity == 0) return false;
    if (slots_[at].identity == identity) break;
  }
  if (key != 0 && slots_[at].key != key) return false;
  // Shift back every later slot of the run that may sit at the hole: one
  // whose home lies cyclically outside (hole, its position].
  size_t hole = at;
  for (size_t next = (hole + 1) & mask_; slots_[next].identity != 0; next = (next + 1) & mask_) {
    const size_t home = Home(slots_[next].identity);
    // The second form is for a run that wraps. With 64 slots, hole 62 and next 1, homes 63, 0 and
    // 1 stay, while home 62 moves into the hole.
    const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = {0, 0};
  --size_;
  return true;
}

bool IdentityIndex::First(uintptr_t& identity, uint32_t& key) const noexcept {
  if (size_ == 0) return false;
  for (size_t i = 0; i <= mask_; ++i) {
    if (slots_[i].identity != 0) {
      identity = slots_[i].identity;
      key = slots_[i].key;
      return true;
    }
  }
  return false;
}

void IdentityIndex::MoveTo(IdentityIndex& into) noexcept {
  into.slots_ = std::move(slots_);
  into.mask_ = mask_;
  into.shift_ = shift_;
  into.size_ = size_;
  mask_ = 0;
  shift_ = 32;
  size_ = 0;
}

void IdentityIndex::FreeSlots() noexcept {
  if (size_ != 0) return;
  slots_.reset();
  mask_ = 0;
  shift_ = 32;
}
