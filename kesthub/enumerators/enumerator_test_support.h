// Shared pieces of the enumerator tests: an enumerator over a vector of
// values that answers in the common base order and counts its calls, and
// an empty one for facet classes. Tests and benchmarks only.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/error.h"
#include "enumerators/enumerator_base.h"
#include "interfaces/interface_impl.h"

namespace Kestrum::testing {

// Values in order; Value past the end raises 0x470001 ("Enumerator is
// invalid."), as every enumerator does. One thread.
class VectorEnumerator : public EnumeratorBase {
 public:
  static constexpr uint32_t kErrorInvalid = 0x470001;

  explicit VectorEnumerator(std::vector<Processor::Variant> values) : values_(std::move(values)) {}
  static Processor::ResultRef<VectorEnumerator> Make(std::vector<Processor::Variant> values) {
    return Processor::ResultRef<VectorEnumerator>::Adopt(new VectorEnumerator(std::move(values)));
  }

  bool IsValid() override { return position_ < values_.size(); }
  Processor::Variant Value() override {
    if (!IsValid()) throw Common::Error(0x47000001, 0x47000001, kErrorInvalid);
    return values_[position_];
  }
  void Next() override {
    nexts++;
    if (position_ < values_.size()) position_++;
  }
  void Reset() override {
    resets++;
    position_ = 0;
  }

  size_t Position() const noexcept { return position_; }
  int nexts = 0;
  int resets = 0;

 private:
  std::vector<Processor::Variant> values_;
  size_t position_ = 0;
};

// An implementation of I (Enumerator or a facet) in its default answer
// order with no values, for tests of its other operations.
template <typename I>
class EmptyEnumeratorOf : public Processor::InterfaceImpl<I> {
 public:
  bool IsValid() override { return false; }
  Processor::Variant Value() override { return {}; }
  void Next() override {}
  void Reset() override {}
};

}  // namespace Kestrum::testing
