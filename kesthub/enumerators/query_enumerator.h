// Query results: lazy enumerators that walk their source's own cursor and
// stand only on the elements an evaluator accepts. One template over the
// element type.
#pragma once

#include <cstdint>

#include "core/member_ref.h"
#include "enumerators/evaluator.h"
#include "enumerators/typed_enumerator.h"

namespace Kestrum {

// Owns counted links to its source and its evaluator; keeps no position of
// its own, so walking it moves the source and every result over it. An
// element is tested as its Variant converted to an object: only object
// elements reach the evaluator, a null one and zero numbers raise the
// null-reference error, any other value the conversion error. The caller's
// thread only, one at a time with the source.
template <typename E>
class QueryEnumerator final : public TypedEnumeratorImpl<E> {
 public:
  using Native = typename E::Native;
  using Result = typename TypedEnumeratorImpl<E>::Result;

  // A new result standing on the first match at or after the source's
  // position; raises what the tests on the way raise.
  static Result Make(TypedEnumeratorBase<E>* source, Evaluator* evaluator) {
    auto made = Processor::ResultRef<QueryEnumerator>::Adopt(new QueryEnumerator(source, evaluator));
    made->SkipToMatch(made->Source());
    return made;
  }

  bool IsValid() override { return Source()->IsValid(); }
  Native Current() override { return Source()->Current(); }
  void Next() override {
    TypedEnumeratorBase<E>* source = Source();
    source->Next();
    SkipToMatch(source);
  }
  void Reset() override {
    TypedEnumeratorBase<E>* source = Source();
    source->Reset();
    SkipToMatch(source);
  }

  // Handed down to the source and filtered again by the same evaluator.
  Result MakeQuery(const Processor::InterfaceRef& where) override {
    return Make(Source()->MakeQuery(where).get(), Condition());
  }
  Result MakeSort(const Processor::InterfaceRef& fields) override {
    return Make(Source()->MakeSort(fields).get(), Condition());
  }
  Result MakeSlice(uint32_t start, OptionalULong finish, OptionalULong step) override {
    return Make(Source()->MakeSlice(start, finish, step).get(), Condition());
  }

 private:
  QueryEnumerator(TypedEnumeratorBase<E>* source, Evaluator* evaluator) noexcept
      : evaluator_(this, evaluator), source_(this, source) {}

  // The counted link keeps the source; a link the collector has cleared
  // leaves nothing to walk.
  TypedEnumeratorBase<E>* Source() const {
    TypedEnumeratorBase<E>* source = source_.Stored();
    if (source == nullptr) ThrowNullReference();
    return source;
  }
  Evaluator* Condition() const {
    Evaluator* evaluator = evaluator_.Stored();
    if (evaluator == nullptr) ThrowNullReference();
    return evaluator;
  }

  void SkipToMatch(TypedEnumeratorBase<E>* source) {
    while (source->IsValid()) {
      if (Accepts(E::ToVariant(source->Current()))) return;
      source->Next();
    }
  }
  bool Accepts(const Processor::Variant& element) {
    Processor::ObjectRef root = element.ToInterface();
    Evaluator* evaluator = Condition();
    if (!root) ThrowNullReference();
    return evaluator->Evaluate(root.get());
  }

  Processor::MemberRefPtr<Evaluator> evaluator_;
  Processor::MemberRefPtr<TypedEnumeratorBase<E>> source_;
};

template <typename E>
Processor::ResultRef<TypedEnumeratorBase<E>> MakeQueryResult(TypedEnumeratorBase<E>* source,
                                                             const Processor::InterfaceRef& where) {
  Processor::ResultRef<Evaluator> evaluator = ToEvaluator(where);
  return QueryEnumerator<E>::Make(source, evaluator.get());
}

}  // namespace Kestrum
