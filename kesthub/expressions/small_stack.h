// A stack that keeps its first N items in place and spills to the heap
// only beyond them: the work lists of the tree walks and the operand stack
// of an evaluation, which stay small for ordinary expressions and must not
// cost an allocation per replay.
#pragma once

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace Kestrum {

// Owned by value by its one user; one thread. T is default-constructible
// and movable; popped slots of the inline part keep a moved-from T.
template <typename T, size_t N>
class SmallStack {
 public:
  SmallStack() = default;
  SmallStack(const SmallStack&) = delete;
  SmallStack& operator=(const SmallStack&) = delete;

  bool Empty() const noexcept { return size_ == 0; }
  size_t Size() const noexcept { return size_; }

  void Push(T item) {
    if (size_ < N) {
      inline_[size_] = std::move(item);
    } else {
      spill_.push_back(std::move(item));
    }
    size_++;
  }
  // The top item, taken off. The stack must not be empty.
  T Pop() {
    size_--;
    if (size_ < N) return std::move(inline_[size_]);
    T item = std::move(spill_.back());
    spill_.pop_back();
    return item;
  }
  // The top item. The stack must not be empty.
  T& Top() noexcept { return size_ <= N ? inline_[size_ - 1] : spill_.back(); }
  const T& Top() const noexcept { return size_ <= N ? inline_[size_ - 1] : spill_.back(); }
  // Drops every item from the top down.
  void Clear() noexcept {
    spill_.clear();
    for (size_t i = size_ < N ? size_ : N; i > 0; i--) inline_[i - 1] = T();
    size_ = 0;
  }

 private:
  std::array<T, N> inline_{};
  std::vector<T> spill_;
  size_t size_ = 0;
};

}  // namespace Kestrum
