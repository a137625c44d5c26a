// Borrow<I>: the uncounted cast, for internal paths that already hold an
// InterfaceRef and only call through it. Where the answer is the holder's
// own object (its interface itself, or one of that interface's bases) no
// reference is added or released; any other answer (an interface the
// object makes on request) is kept counted inside the borrow.
#pragma once

#include <cstdint>

#include "interfaces/interface_cast.h"

namespace Processor {

// An I* seen through a holder that outlives it. Not copyable, not movable,
// not on the heap: it lives in the scope that borrowed it, and the holder
// it was made from is a named reference of that scope or an enclosing one
// (Borrow refuses a temporary holder), so the holder cannot be released
// while the borrow is alive unless that scope releases it itself. Owned by
// its scope; one thread.
template <typename I>
class Borrowed {
 public:
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  Borrowed(Borrowed&&) = delete;
  static void* operator new(size_t) = delete;
  static void* operator new[](size_t) = delete;

  I* operator->() const noexcept { return pointer_; }
  I& operator*() const noexcept { return *pointer_; }
  explicit operator bool() const noexcept { return pointer_ != nullptr; }
  // True when the borrow holds a reference of its own (the answer was
  // another object than the holder's).
  bool Counted() const noexcept { return static_cast<bool>(kept_); }

 private:
  template <typename J>
  friend Borrowed<J> Borrow(const InterfaceRef& holder);
  template <typename J>
  friend Borrowed<J> BorrowQueried(const InterfaceRef& holder);

  Borrowed() noexcept = default;
  explicit Borrowed(I* pointer) noexcept : pointer_(pointer) {}
  explicit Borrowed(ResultRef<I>&& kept) noexcept : pointer_(kept.get()), kept_(std::move(kept)) {}

  I* pointer_ = nullptr;
  ResultRef<I> kept_;
};

// The counted road of Borrow, out of line so that the uncounted one
// inlines into its callers.
template <typename I>
[[gnu::noinline]] Borrowed<I> BorrowQueried(const InterfaceRef& holder) {
  bool namesParts = false;
  RefObject* target = holder.Meta()->FindCastTarget(holder.Object(), namesParts);
  if (target == nullptr) return Borrowed<I>();
  // A part the object's class names: the holder's reference covers it.
  if (namesParts) {
    if (I* part = detail::FindPart<I>(target)) return Borrowed<I>(part);
  }
  ResultRef<I> answer = detail::QueryAnswer<I>(target);
  if (!answer) return Borrowed<I>();
  // The holder's own object answered: the holder's reference covers it.
  if (static_cast<RefObject*>(answer.get()) == target) return Borrowed<I>(answer.get());
  return Borrowed<I>(std::move(answer));
}

// I through `holder`: null when not supported. The holder must stay as it
// is while the answer lives.
template <typename I>
inline Borrowed<I> Borrow(const InterfaceRef& holder) {
  MetaClass* meta = holder.Meta();
  void* object = holder.Object();
  if (object == nullptr || meta == nullptr) return Borrowed<I>();
  if (meta->Id() == InterfaceTraits<I>::kId) return Borrowed<I>(static_cast<I*>(object));
  if (void* base = meta->FindBase(InterfaceTraits<I>::kId, object)) {
    return Borrowed<I>(static_cast<I*>(base));
  }
  return BorrowQueried<I>(holder);
}

// A temporary holder would be gone before the answer is used.
template <typename I>
Borrowed<I> Borrow(InterfaceRef&& holder) = delete;

}  // namespace Processor
