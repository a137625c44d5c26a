// The enumerator of one value: what the "Kestrum.Enumerator" constructor
// makes of its argument, so that a plain value can stand wherever an
// enumerator is read.
#pragma once

#include "enumerators/enumerator_interfaces.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {

// Yields its value once: valid from creation and after Reset, not after
// Next; Value gives the value in either state and never fails. Owned by
// its references; one thread at a time.
class SingleValueEnumerator final : public Processor::InterfaceImpl<Enumerator> {
 public:
  explicit SingleValueEnumerator(const Processor::Variant& value) : value_(value) {}

  bool IsValid() override { return valid_; }
  Processor::Variant Value() override { return value_; }
  void Next() override { valid_ = false; }
  void Reset() override { valid_ = true; }

 private:
  Processor::Variant value_;
  bool valid_ = true;
};

// A new single-value enumerator over a copy of `value`.
Processor::ResultRef<Enumerator> CreateSingleValueEnumerator(const Processor::Variant& value);

}  // namespace Kestrum
