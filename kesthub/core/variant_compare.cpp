// Equality and ordering of Variants: values of one comparison class compare
// directly; values of different classes are first brought to a common type.
// Collections key their maps with operator<, which is not a strict weak
// ordering across classes (docs/ARCHITECTURE.md, "Core: Variant").
#include <cmath>
#include <cstring>
#include <functional>

#include "core/variant.h"
#include "core/variant_text.h"

namespace Processor {
namespace {

// The number both groups the tags and ranks the groups: CoerceForCompare converts the operand of
// the lower class towards the higher one. A text (6) against a date (7) therefore becomes a date,
// and renumbering would change which conversions comparisons make.
uint32_t ComparisonClass(uint32_t tag) noexcept {
  switch (tag) {
    case TVariant:
      return 1;
    case TInterface:
      return 2;
    case TBinary:
      return 3;
    case TError:
      return 4;
    case TIdentifier:
      return 5;
    case TString:
      return 6;
    case TDate:
      return 7;
    case TDouble:
    case TLong:
    case TULong:
    case TLong64:
    case TULong64:
      return 10;
    case TBool:
      return 21;
    default:
      return 0;  // TEmpty and unknown tags
  }
}

constexpr uint32_t kNumericClass = 10;

bool IsSigned(uint32_t tag) noexcept { return tag == TLong || tag == TLong64; }
bool IsNumeric(uint32_t tag) noexcept { return ComparisonClass(tag) == kNumericClass; }

// Order of UTF-16 code units, a proper prefix first.
int CompareUnits(const String& a, const String& b) noexcept {
  int32_t la = a.length();
  int32_t lb = b.length();
  int32_t n = la < lb ? la : lb;
  for (int32_t i = 0; i < n; ++i) {
    char16_t ua = a[i];
    char16_t ub = b[i];
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  return la == lb ? 0 : (la < lb ? -1 : 1);
}

}  // namespace

// Both tags must be integer tags: any tag but TLong and TULong is read through value_.ll without a
// check. The result is -1, 0 or 1.
int Variant::CompareIntegers(const Variant& a, const Variant& b) noexcept {
  uint32_t ta = a.tag_;
  uint32_t tb = b.tag_;
  if (ta == TLong && tb == TLong) return a.value_.l < b.value_.l ? -1 : (a.value_.l > b.value_.l);
  if (ta == TULong && tb == TULong) {
    return a.value_.ul < b.value_.ul ? -1 : (a.value_.ul > b.value_.ul);
  }
  // Widened to 64 bits: TLong sign-extended, TULong zero-extended.
  int64_t sa = ta == TLong ? a.value_.l : (ta == TULong ? int64_t{a.value_.ul} : a.value_.ll);
  int64_t sb = tb == TLong ? b.value_.l : (tb == TULong ? int64_t{b.value_.ul} : b.value_.ll);
  if (IsSigned(ta) && IsSigned(tb)) return sa < sb ? -1 : (sa > sb);
  // The tag has to be tested along with the sign, because a large TULong64 read through value_.ll
  // also looks negative. TLong -1 against TULong 0xffffffff returns here; the cast below would
  // turn it into the largest 64-bit value.
  if (IsSigned(ta) && sa < 0) return -1;  // below every unsigned value
  if (IsSigned(tb) && sb < 0) return 1;
  uint64_t ua = static_cast<uint64_t>(sa);
  uint64_t ub = static_cast<uint64_t>(sb);
  return ua < ub ? -1 : (ua > ub);
}

bool Variant::EqualDirect(const Variant& a, const Variant& b) {
  // Answered before the typed getters below can see an empty right operand. An empty string equals
  // TEmpty, while a long 0 does not.
  if (b.tag_ == TEmpty) return a.IsEmpty();
  switch (a.tag_) {
    case TDate:
      return std::fabs(a.GetDate() - b.GetDate()) < kVariantEpsilon;
    case TDouble:
      // The tolerance applies to equality alone, so 0.0 and 1e-16 are equal while LessDirect still
      // puts 0.0 first. A NaN difference fails the test, so NaN equals nothing, itself included.
      return std::fabs(a.value_.d - b.ToDouble()) < kVariantEpsilon;
    case TLong:
    case TULong:
    case TLong64:
    case TULong64:
      if (b.tag_ == TDouble) return std::fabs(a.ToDouble() - b.value_.d) < kVariantEpsilon;
      // Keeps unknown tags out of CompareIntegers, which would read their payload as a 64-bit
      // integer.
      if (!IsNumeric(b.tag_)) return false;
      return CompareIntegers(a, b) == 0;
    case TString:
      return a.value_.s->length() == b.StringRef().length() &&
             CompareUnits(*a.value_.s, b.StringRef()) == 0;
    case TIdentifier:
      return *a.value_.id == b.IdentifierRef();
    case TBool:
      return a.value_.b == (b.GetBool() ? 1 : 0);
    case TBinary: {
      BinaryRef other = b.GetBinary();
      const BinaryBuffer& mine = *a.value_.bin;
      // Two empty buffers are equal without calling memcmp, which needs valid pointers even for
      // zero bytes.
      return mine.Size() == other->Size() &&
             (mine.Size() == 0 || std::memcmp(mine.Data(), other->Data(), mine.Size()) == 0);
    }
    case TInterface: {
      const VariantInterfaceOps& ops = InterfaceOps();
      // The reference lives to the end of this block, so the object stays counted while the
      // comparer looks at it and is released on each way out.
      ObjectRef other = b.ToObject();
      bool equal = false;
      if (ops.CompareEqual(a, other.get(), &equal)) return equal;
      const void* theirs = b.tag_ == TInterface ? ops.InterfacePointer(b.value_.i) : nullptr;
      return ops.InterfacePointer(a.value_.i) == theirs;
    }
    case TEmpty:
      return b.IsEmpty();
    // TVariant, TError and unknown tags equal no value except through the TEmpty check at the top;
    // two TError values are unequal.
    default:
      return false;
  }
}

// The tag of `a` picks the path, and an empty `b` gets no early answer as in EqualDirect. A text,
// date, double or bool on the left then raises from its getter or conversion, an integer gives
// false, and an empty left operand falls to the default.
bool Variant::LessDirect(const Variant& a, const Variant& b) {
  switch (a.tag_) {
    case TDate:
      return a.GetDate() < b.GetDate();
    case TDouble:
      return a.value_.d < b.ToDouble();  // false for NaN either side
    case TLong:
    case TULong:
    case TLong64:
    case TULong64:
      if (b.tag_ == TDouble) return a.ToDouble() < b.value_.d;
      if (!IsNumeric(b.tag_)) return false;
      return CompareIntegers(a, b) < 0;
    case TString:
      return CompareUnits(*a.value_.s, b.StringRef()) < 0;
    case TIdentifier:
      // char_traits<char> compares bytes as unsigned; a proper prefix first.
      return a.value_.id->compare(b.IdentifierRef()) < 0;
    case TBool: {
      bool other = b.GetBool();  // checked first, whatever `a` holds
      return a.value_.b == 0 && other;
    }
    case TBinary: {
      // By buffer identity, as callers have always seen it; equality
      // compares bytes.
      BinaryRef other = b.GetBinary();
      // std::less gives a total order over pointers into unrelated buffers, which the built-in <
      // does not promise.
      return std::less<const uint8_t*>()(a.value_.bin->Data(), other->Data());
    }
    case TInterface: {
      const VariantInterfaceOps& ops = InterfaceOps();
      ObjectRef other = b.ToObject();
      bool less = false;
      if (ops.CompareOrder(a, other.get(), &less)) return less;
      const void* theirs = b.tag_ == TInterface ? ops.InterfacePointer(b.value_.i) : nullptr;
      return std::less<const void*>()(ops.InterfacePointer(a.value_.i), theirs);
    }
    default:
      return false;
  }
}

// Rewrites its arguments in place, so callers pass copies. True means the pair is ready for the
// direct comparison, false that a conversion raised an error.
bool Variant::CoerceForCompare(Variant& x, Variant& y) {
  try {
    for (;;) {
      uint32_t cx = ComparisonClass(x.tag_);
      uint32_t cy = ComparisonClass(y.tag_);
      if (cx == 0 || cy == 0 || cx == cy) return true;
      Variant& target = cx > cy ? x : y;
      Variant& source = cx > cy ? y : x;
      // Text against a number is the exception to converting the lower class. Text "9" against 10
      // is compared as 9.0 and 10, but "abc" does not parse, so 10 becomes "10" and both are
      // compared as texts. TBool is not numeric and takes the general path below.
      if (IsNumeric(target.tag_) && (source.tag_ == TString || source.tag_ == TIdentifier)) {
        String text = source.tag_ == TString ? *source.value_.s : source.ToString();
        double number = 0.0;
        if (ParseNumberText(text, number)) {
          source = Variant(number);
          continue;  // now of one class
        }
        target = target.ConvertTo(source.tag_);
        return true;
      }
      // For example false against long 5: TBool ranks higher, 5 becomes true, and false comes
      // first.
      source = source.ConvertTo(target.tag_);
      return true;
    }
  } catch (const Common::Error&) {
    // Only errors of the conversions above end here, making both operators answer false. Those
    // raised later by EqualDirect or LessDirect reach the caller.
    return false;
  }
}

bool operator==(const Variant& a, const Variant& b) {
  if (ComparisonClass(a.Tag()) == ComparisonClass(b.Tag())) return Variant::EqualDirect(a, b);
  Variant x(a);
  Variant y(b);
  if (!Variant::CoerceForCompare(x, y)) return false;
  return Variant::EqualDirect(x, y);
}

bool operator<(const Variant& a, const Variant& b) {
  // Operands of one class skip the copies and the conversion.
  if (ComparisonClass(a.Tag()) == ComparisonClass(b.Tag())) return Variant::LessDirect(a, b);
  Variant x(a);
  Variant y(b);
  if (!Variant::CoerceForCompare(x, y)) return false;
  return Variant::LessDirect(x, y);
}

}  // namespace Processor
