// The order in which keyed collections sort their keys. operator< keeps the
// comparison rules of expressions, which are not a strict weak ordering
// across comparison classes and may throw or call into held objects; a map
// keyed by it is undefined. VariantKeyOrder is a strict weak ordering over
// every Variant, never throws, never allocates and never calls into an
// object, so a key keeps its place for as long as it lives.
#pragma once

#include "core/variant.h"

namespace Processor {

// Groups, lowest first: TEmpty; numbers (the four integer tags and TDouble
// together, by exact value; NaN after every other number); TBool (false
// first); TDate (by milliseconds, NaN last); texts (TString by UTF-16
// units, TIdentifier with each byte taken as one unit, so that "abc" is
// one key in either kind); TBinary (by bytes, a proper prefix first, as ==
// compares them); TInterface (by the held interface pointer, the identity
// that == falls back to); TError (by record identity, a null record
// first); any other tag by tag. Within a group it agrees with operator< on
// numbers (NaN aside), bools, dates and texts of one kind.
// Answers < 0, 0 or > 0.
int CompareKeys(const Variant& a, const Variant& b) noexcept;

// The comparator form, for ordered containers.
struct VariantKeyOrder {
  bool operator()(const Variant& a, const Variant& b) const noexcept {
    return CompareKeys(a, b) < 0;
  }
};

}  // namespace Processor
