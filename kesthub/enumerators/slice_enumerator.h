// Slice results: lazy enumerators over every step-th element of their
// source from start to finish (inclusive), positions counted in moves of
// the source from where it stood. One template over the element type.
#pragma once

#include <cstdint>

#include "core/member_ref.h"
#include "enumerators/typed_enumerator.h"

namespace Kestrum {

// Owns a counted link to its source and walks the source's own cursor.
// Standing past finish (or ended by a step that would carry the position
// past 4294967295) it is invalid and its Value raises the invalid-enumerator
// error, whatever the source stands on. The caller's thread only, one at a
// time with the source.
template <typename E>
class SliceEnumerator final : public TypedEnumeratorImpl<E> {
 public:
  using Native = typename E::Native;
  using Result = typename TypedEnumeratorImpl<E>::Result;
  static constexpr uint32_t kLastPosition = 0xffffffffu;

  static Result Make(TypedEnumeratorBase<E>* source, uint32_t start, OptionalULong finish,
                     OptionalULong step) {
    auto made = Processor::ResultRef<SliceEnumerator>::Adopt(new SliceEnumerator(
        source, start, finish.Present() ? finish.value : kLastPosition,
        step.Present() && step.value != 0 ? step.value : 1));
    made->SkipToStart();
    return made;
  }

  bool IsValid() override { return InRange() && Source()->IsValid(); }
  Processor::Variant Value() override {
    if (!InRange()) ThrowEnumeratorInvalid();
    return Source()->Value();
  }
  Native Current() override { return Source()->Current(); }
  void Next() override {
    TypedEnumeratorBase<E>* source = source_.Stored();
    if (source != nullptr && !InRange()) return;
    if (step_ > kLastPosition - position_) {
      if (source == nullptr) ThrowNullReference();
      ended_ = true;
      return;
    }
    const uint32_t target = position_ + step_;
    do {
      position_++;
      if (source == nullptr) ThrowNullReference();
      source->Next();
      if (step_ > 1 && (position_ > finish_ || !source->IsValid())) break;
    } while (position_ != target);
  }
  void Reset() override {
    position_ = 0;
    ended_ = false;
    Source()->Reset();
    SkipToStart();
  }

  uint32_t Position() const noexcept { return position_; }

 private:
  SliceEnumerator(TypedEnumeratorBase<E>* source, uint32_t start, uint32_t finish,
                  uint32_t step) noexcept
      : source_(this, source), start_(start), finish_(finish), step_(step) {}

  bool InRange() const noexcept { return !ended_ && position_ >= start_ && position_ <= finish_; }
  TypedEnumeratorBase<E>* Source() const {
    TypedEnumeratorBase<E>* source = source_.Stored();
    if (source == nullptr) ThrowNullReference();
    return source;
  }
  // Moves the source up to start; stops early where the source ends.
  void SkipToStart() {
    TypedEnumeratorBase<E>* source = source_.Stored();
    if (source == nullptr || start_ > finish_ || position_ >= start_) return;
    while (position_ != start_ && source->IsValid()) {
      position_++;
      source->Next();
    }
  }

  Processor::MemberRefPtr<TypedEnumeratorBase<E>> source_;
  uint32_t start_;
  uint32_t finish_;
  uint32_t step_;
  uint32_t position_ = 0;
  bool ended_ = false;
};

template <typename E>
Processor::ResultRef<TypedEnumeratorBase<E>> MakeSliceResult(TypedEnumeratorBase<E>* source,
                                                             uint32_t start, OptionalULong finish,
                                                             OptionalULong step) {
  return SliceEnumerator<E>::Make(source, start, finish, step);
}

}  // namespace Kestrum
