// Iteration sources, the library's plain internal cursors, and the chain
// that joins two of them into one. Handed out by member lists and joined
// lookups, registry keys, the plain face of enumerators and, later, the
// remote object layer and the contexts. Header-only: every operation is one
// or two virtual calls.
#pragma once

#include <memory>
#include <utility>

#include "core/ref_object.h"

namespace Processor {

// The untyped level of a cursor: a small heap object, not counted, owned by
// whoever received it (deleted through this destructor) and used by one
// thread at a time. A new source already stands on its first item, if it
// has one. Callers ask IsValid before each item.
class IterationSource {
 public:
  IterationSource() = default;
  IterationSource(const IterationSource&) = delete;
  IterationSource& operator=(const IterationSource&) = delete;
  virtual ~IterationSource() = default;

  // One step towards the start; what a step back means is the source's own.
  virtual void StepBack() = 0;
  virtual void Next() = 0;
  // True while the cursor stands on an item.
  virtual bool IsValid() = 0;
};

// A cursor whose items are counted T objects. CurrentItem is asked only
// while IsValid answers true; the caller owns the reference it gets.
template <typename T>
class TypedIterationSource : public IterationSource {
 public:
  virtual ResultRef<T> CurrentItem() = 0;
};

template <typename T>
using IterationSourcePtr = std::unique_ptr<TypedIterationSource<T>>;

// The items of `first` and then those of `second`; owns both (either may
// be null). Raises nothing of its own and lets what a source raises pass,
// keeping the source in use as it was. Three pointers and nothing else;
// allocates nothing after its making. One thread at a time.
template <typename T>
class ChainedEnumerator final : public TypedIterationSource<T> {
 public:
  // Starts on `first`, or on `second` when `first` is absent or empty.
  ChainedEnumerator(IterationSourcePtr<T> first, IterationSourcePtr<T> second)
      : first_(std::move(first)), second_(std::move(second)), current_(first_.get()) {
    if ((first_ == nullptr || !first_->IsValid()) && second_ != nullptr) current_ = second_.get();
  }
  // The second source goes before the first.
  ~ChainedEnumerator() override {
    second_.reset();
    first_.reset();
  }

  // A source that runs out hands over to `second` as it stands: it is
  // neither reset nor tested, so once on `second` the chain stays there.
  void Next() override {
    if (current_ == nullptr) return;
    current_->Next();
    if (!current_->IsValid()) current_ = second_.get();
  }
  // A source that a step back leaves without an item falls back to `first`
  // as it stands (after a finished first pass the chain is then invalid).
  void StepBack() override {
    if (current_ == nullptr) return;
    current_->StepBack();
    if (!current_->IsValid()) current_ = first_.get();
  }
  bool IsValid() override { return current_ != nullptr && current_->IsValid(); }
  ResultRef<T> CurrentItem() override {
    return current_ != nullptr ? current_->CurrentItem() : ResultRef<T>();
  }

  TypedIterationSource<T>* First() const noexcept { return first_.get(); }
  TypedIterationSource<T>* Second() const noexcept { return second_.get(); }

 private:
  IterationSourcePtr<T> first_;
  IterationSourcePtr<T> second_;
  TypedIterationSource<T>* current_;
};

// How a joined lookup presents the sources of its two parts: a source that
// is empty at once is dropped; none gives null, one gives itself, two give
// a chain, `a` first unless `secondFirst` is set.
template <typename T>
IterationSourcePtr<T> JoinIterationSources(IterationSourcePtr<T> a, IterationSourcePtr<T> b,
                                           bool secondFirst = false) {
  if (a != nullptr && !a->IsValid()) a.reset();
  if (b != nullptr && !b->IsValid()) b.reset();
  if (a == nullptr) return b;
  if (b == nullptr) return a;
  if (secondFirst) std::swap(a, b);
  return std::make_unique<ChainedEnumerator<T>>(std::move(a), std::move(b));
}

}  // namespace Processor
