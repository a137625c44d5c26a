#include "core/variant_key_order.h"

#include <cmath>
#include <cstring>
#include <functional>

namespace Processor {
namespace {

enum KeyGroup : uint32_t {
  kGroupEmpty,
  kGroupNumber,
  kGroupBool,
  kGroupDate,
  kGroupText,
  kGroupBinary,
  kGroupInterface,
  kGroupError,
  kGroupOther,  // then by tag
};

KeyGroup GroupOf(uint32_t tag) noexcept {
  switch (tag) {
    case TEmpty:
      return kGroupEmpty;
    case TDouble:
    case TLong:
    case TULong:
    case TLong64:
    case TULong64:
      return kGroupNumber;
    case TBool:
      return kGroupBool;
    case TDate:
      return kGroupDate;
    case TString:
    case TIdentifier:
      return kGroupText;
    case TBinary:
      return kGroupBinary;
    case TInterface:
      return kGroupInterface;
    case TError:
      return kGroupError;
    default:
      return kGroupOther;
  }
}

template <typename T>
int Order(T a, T b) noexcept {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int ComparePointers(const void* a, const void* b) noexcept {
  const std::less<const void*> less;
  return less(a, b) ? -1 : (less(b, a) ? 1 : 0);
}

// Doubles by value, -0.0 equal to 0.0, NaN after every number.
int CompareDoubles(double a, double b) noexcept {
  const bool na = std::isnan(a);
  const bool nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return Order(a, b);
}

// An integer as its exact value: negative ones as int64, the rest as
// uint64, so that every integer tag fits without loss.
struct Integer {
  bool negative;
  int64_t signedValue;     // when negative
  uint64_t unsignedValue;  // when not
};

Integer IntegerOf(const Variant& v) noexcept {
  if (v.Tag() == TULong64) return {false, 0, v.ToULong64()};
  const int64_t value = v.ToLong64();  // TLong, TULong, TLong64: exact
  if (value < 0) return {true, value, 0};
  return {false, 0, static_cast<uint64_t>(value)};
}

int CompareIntegers(const Integer& a, const Integer& b) noexcept {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  return a.negative ? Order(a.signedValue, b.signedValue) : Order(a.unsignedValue, b.unsignedValue);
}

constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

// An integer against a double, exactly (no rounding of the integer to a
// double, which would make 2^53 + 1 equal to 2^53).
int CompareIntegerToDouble(const Integer& i, double d) noexcept {
  if (std::isnan(d)) return -1;
  if (i.negative) {
    if (d >= 0) return -1;
    if (d < -kTwo63) return 1;
    const double whole = std::trunc(d);  // in [-2^63, 0]: exact as int64
    const auto w = static_cast<int64_t>(whole);
    if (i.signedValue != w) return Order(i.signedValue, w);
    return whole > d ? 1 : 0;  // d has a negative fraction below w
  }
  if (d < 0) return 1;
  if (d >= kTwo64) return -1;
  const double whole = std::trunc(d);  // in [0, 2^64): exact as uint64
  const auto w = static_cast<uint64_t>(whole);
  if (i.unsignedValue != w) return Order(i.unsignedValue, w);
  return d > whole ? -1 : 0;
}

int CompareNumbers(const Variant& a, const Variant& b) noexcept {
  const bool da = a.Tag() == TDouble;
  const bool db = b.Tag() == TDouble;
  if (da && db) return CompareDoubles(a.ToDouble(), b.ToDouble());
  if (da) return -CompareIntegerToDouble(IntegerOf(b), a.ToDouble());
  if (db) return CompareIntegerToDouble(IntegerOf(a), b.ToDouble());
  return CompareIntegers(IntegerOf(a), IntegerOf(b));
}

// The i-th unit of a text of either kind; identifier bytes are units.
char16_t UnitAt(const Variant& v, int32_t i) noexcept {
  if (v.Tag() == TString) return v.StringRef()[i];
  return static_cast<unsigned char>(v.IdentifierRef()[static_cast<size_t>(i)]);
}

int32_t TextLength(const Variant& v) noexcept {
  if (v.Tag() == TString) return v.StringRef().length();
  return static_cast<int32_t>(v.IdentifierRef().size());
}

int CompareTexts(const Variant& a, const Variant& b) noexcept {
  if (a.Tag() == TIdentifier && b.Tag() == TIdentifier) {
    const int c = a.IdentifierRef().compare(b.IdentifierRef());
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  const int32_t la = TextLength(a);
  const int32_t lb = TextLength(b);
  const int32_t n = la < lb ? la : lb;
  for (int32_t i = 0; i < n; ++i) {
    const char16_t ua = UnitAt(a, i);
    const char16_t ub = UnitAt(b, i);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  return Order(la, lb);
}

int CompareBinaries(const Variant& a, const Variant& b) noexcept {
  const BinaryRef x = a.GetBinary();
  const BinaryRef y = b.GetBinary();
  const uint32_t n = x->Size() < y->Size() ? x->Size() : y->Size();
  if (n != 0) {
    const int c = std::memcmp(x->Data(), y->Data(), n);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return Order(x->Size(), y->Size());
}

}  // namespace

int CompareKeys(const Variant& a, const Variant& b) noexcept {
  const KeyGroup ga = GroupOf(a.Tag());
  const KeyGroup gb = GroupOf(b.Tag());
  if (ga != gb) return ga < gb ? -1 : 1;
  switch (ga) {
    case kGroupEmpty:
      return 0;
    case kGroupNumber:
      return CompareNumbers(a, b);
    case kGroupBool:
      return Order(a.GetBool(), b.GetBool());
    case kGroupDate:
      return CompareDoubles(a.GetDate(), b.GetDate());
    case kGroupText:
      return CompareTexts(a, b);
    case kGroupBinary:
      return CompareBinaries(a, b);
    case kGroupInterface: {
      // The pointer stored in the holder: reading it neither resolves the
      // link nor asks the object, and it cannot change while the key lives.
      const VariantInterfaceOps& ops = InterfaceOps();
      return ComparePointers(ops.InterfacePointer(a.Holder()), ops.InterfacePointer(b.Holder()));
    }
    case kGroupError:
      return ComparePointers(a.GetError().get(), b.GetError().get());
    case kGroupOther:
    default:
      return Order(a.Tag(), b.Tag());
  }
}

}  // namespace Processor
