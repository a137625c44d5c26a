#include "collections/pair_enumerator.h"

#include "core/error.h"

KESTHUB_TYPED_ENUMERATORS(, Kestrum::PairElements)

namespace Kestrum {

using Processor::ResultRef;
using Processor::Variant;

ResultRef<TypedEnumeratorBase<PairElements>> PairEnumerator::Make(KeyEnumerator* source) {
  if (source == nullptr) ThrowNullReference();
  return ResultRef<TypedEnumeratorBase<PairElements>>::Adopt(new PairEnumerator(source));
}

KeyEnumerator* PairEnumerator::Source() const {
  KeyEnumerator* source = source_.Stored();
  if (source == nullptr) ThrowNullReference();
  return source;
}

PairElements::Native PairEnumerator::Current() {
  KeyEnumerator* source = source_.Stored();
  if (source == nullptr) ThrowEnumeratorInvalid();
  const Variant value = source->Value();
  const Variant key = source->Key();
  return PairImpl::Make(key, value);
}

ResultRef<TypedEnumeratorBase<PairElements>> BoundPairEnumerator::Make(
    TypedEnumeratorBase<PairElements>* source) {
  if (source == nullptr) ThrowNullReference();
  return ResultRef<TypedEnumeratorBase<PairElements>>::Adopt(new BoundPairEnumerator(source));
}

TypedEnumeratorBase<PairElements>* BoundPairEnumerator::Source() const {
  TypedEnumeratorBase<PairElements>* source = source_.Stored();
  if (source == nullptr) ThrowNullReference();
  return source;
}

PairElements::Native BoundPairEnumerator::Current() {
  const ResultRef<Pair> pair = Source()->Current();
  if (!pair) return {};
  return BoundPair::Make(pair.get());
}

BoundPairEnumerator::Result BoundPairEnumerator::MakeSlice(uint32_t start, OptionalULong finish,
                                                           OptionalULong step) {
  const Result slice = Source()->MakeSlice(start, finish, step);
  return Make(slice.get());
}

ResultRef<TypedEnumeratorBase<PairElements>> PairTableOf(const ResultRef<Enumerator>& pairs) {
  if (!pairs) return {};
  if (auto* table = dynamic_cast<TypedEnumeratorBase<PairElements>*>(pairs.get())) {
    return ResultRef<TypedEnumeratorBase<PairElements>>(table);
  }
  return CreateEnumeratorObject<PairElements>(pairs.get());
}

}  // namespace Kestrum
