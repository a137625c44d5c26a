// Shared pieces of the enumerator tests: an enumerator over a vector of
// values that answers in the common base order and counts its calls. Tests
// only.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/error.h"
#include "enumerators/enumerator_base.h"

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

}  // namespace Kestrum::testing
