// The identity index of an object table: the identity of each exported
// object (the address of its RefObject part) mapped to its key, so that
// exporting the same object again finds its export. An open-addressed hash
// table of {identity, key} slots probed linearly, whose removals shift the
// later slots of a run back instead of leaving marks, so that a lookup ends
// at the first empty slot however many exports came and went. Its slots
// grow with the peak of live exports and are kept: repeated export and
// release stay off the heap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Owned by its object table; not locked: the table's lock guards it.
class IdentityIndex {
 public:
  // The slots of a new index; always a power of two.
  static constexpr size_t kInitialSlots = 64;

  IdentityIndex() = default;
  IdentityIndex(const IdentityIndex&) = delete;
  IdentityIndex& operator=(const IdentityIndex&) = delete;

  // The key of an identity; 0 when it is not in the index.
  uint32_t Find(uintptr_t identity) const noexcept {
    if (slots_ == nullptr) return 0;
    for (size_t at = Home(identity);; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.identity == identity) return slot.key;
      if (slot.identity == 0) return 0;
    }
  }
  // Adds identity -> key (identity not 0, key not 0); an identity already
  // present keeps its key. Raises std::bad_alloc when the slots must grow
  // and cannot.
  void Insert(uintptr_t identity, uint32_t key);
  // Removes an identity when it maps to `key` (any key when `key` is 0);
  // false when nothing was removed.
  bool Remove(uintptr_t identity, uint32_t key = 0) noexcept;
  // Some identity and its key; false when the index is empty.
  bool First(uintptr_t& identity, uint32_t& key) const noexcept;
  // Hands every entry and the slots over to `into` (left empty before),
  // leaving this index empty: a clear takes everything under one hold of
  // the lock and lets go of it after.
  void MoveTo(IdentityIndex& into) noexcept;
  // Calls f(identity, key) for each entry, in slot order.
  template <typename F>
  void ForEach(F&& f) const {
    for (size_t i = 0; slots_ != nullptr && i <= mask_; ++i) {
      if (slots_[i].identity != 0) f(slots_[i].identity, slots_[i].key);
    }
  }

  size_t Size() const noexcept { return size_; }
  // The slots held (tests: no growth while the live count stays put).
  size_t Capacity() const noexcept { return slots_ == nullptr ? 0 : mask_ + 1; }
  // Frees the slots of an empty index (the table's destruction).
  void FreeSlots() noexcept;

 private:
  struct Slot {
    uintptr_t identity;  // 0: empty
    uint32_t key;
  };
  // Fibonacci hashing of the address without its alignment bits: objects
  // made one after another land apart.
  size_t Home(uintptr_t identity) const noexcept {
    return static_cast<size_t>((static_cast<uint32_t>(identity >> 3) * 0x9e3779b9u) >> shift_) &
           mask_;
  }
  void Grow();
  void Place(uintptr_t identity, uint32_t key) noexcept;

  std::unique_ptr<Slot[]> slots_;
  size_t mask_ = 0;
  uint32_t shift_ = 32;
  size_t size_ = 0;
};
