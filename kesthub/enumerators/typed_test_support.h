// Shared pieces of the typed enumerator tests and benchmarks: a failing
// source, an evaluator over a predicate, a fields object with its key
// collector, and walks of enumerators into vectors. Tests and benchmarks
// only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "enumerators/evaluator.h"
#include "enumerators/sort_criteria.h"
#include "enumerators/typed_enumerators.h"
#include "interfaces/builtin_interfaces.h"
#include "interfaces/registry_test_support.h"

namespace Kestrum::testing {

// A source of TULong that yields 1, 2, then raises a framework error
// (code 0x55550042) from Next: what a marshaller meets when its source
// fails mid-pass.
class FailingSource final : public TypedEnumeratorImpl<Elements<Processor::TULong>> {
 public:
  bool IsValid() override { return true; }
  void Next() override {
    if (++position_ == 2) throw Common::Error(0x55550040, 0x55550041, 0x55550042);
  }
  void Reset() override { position_ = 0; }
  uint32_t Current() override { return position_ + 1; }

 private:
  uint32_t position_ = 0;
};

// Accepts the objects the predicate accepts; counts its calls.
class PredicateEvaluator final : public Evaluator {
 public:
  explicit PredicateEvaluator(std::function<bool(Processor::RefObject*)> accept)
      : accept_(std::move(accept)) {}
  static Processor::ResultRef<PredicateEvaluator> Make(
      std::function<bool(Processor::RefObject*)> accept) {
    return Processor::ResultRef<PredicateEvaluator>::Adopt(new PredicateEvaluator(std::move(accept)));
  }
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<Evaluator>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override { return Processor::MetaClassOf<Evaluator>(); }
  bool Evaluate(Processor::RefObject* root) override {
    calls++;
    return accept_(root);
  }
  int calls = 0;

 private:
  std::function<bool(Processor::RefObject*)> accept_;
};

template <typename I>
Processor::InterfaceRef RefOf(const Processor::ResultRef<I>& object) {
  return Processor::MakeInterfaceRef(object.get());
}

// A fields sequence as the collector sees it replayed: {operation, name}
// steps, "Variable" with the path, "Not", "And", or any other operation.
class TestFields : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x55550020;
  std::vector<std::pair<std::string, std::string>> steps;
};
class TestFieldsObject final : public TestFields {
 public:
  static Processor::ResultRef<TestFields> Make(
      std::vector<std::pair<std::string, std::string>> steps) {
    auto fields = Processor::ResultRef<TestFields>::Adopt(new TestFieldsObject());
    fields->steps = std::move(steps);
    return fields;
  }
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return Processor::OwnCast<TestFields>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<TestFields>();
  }
};

constexpr uint32_t kErrorUnsupportedOperation = 0x47000c;

inline void ReplayTestFields(const Processor::InterfaceRef& fields, SortCriteria& criteria) {
  Processor::ResultRef<TestFields> test = Processor::QueryInterface<TestFields>(fields);
  if (!test) ThrowNullReference();
  for (const auto& [operation, name] : test->steps) {
    if (operation == "Variable") {
      criteria.Add(name);
    } else if (operation == "Not") {
      criteria.FlipLast();
    } else if (operation != "And") {
      throw Common::Error(0x55550021, 0x55550022, kErrorUnsupportedOperation);
    }
  }
}

// The variable names of a test fields object, in order.
inline std::vector<std::string> TestFieldNames(const Processor::InterfaceRef& fields) {
  Processor::ResultRef<TestFields> test = Processor::QueryInterface<TestFields>(fields);
  if (!test) ThrowNullReference();
  std::vector<std::string> names;
  for (const auto& [operation, name] : test->steps) {
    if (operation == "Variable") names.push_back(name);
  }
  return names;
}

// Installs the test collectors (and, when given, a compiler) for a scope.
class SeamScope {
 public:
  explicit SeamScope(EvaluatorCompiler compiler = nullptr) {
    SetSortKeyCollector(&ReplayTestFields);
    SetFieldNameCollector(&TestFieldNames);
    SetEvaluatorCompiler(compiler);
  }
  ~SeamScope() {
    SetSortKeyCollector(nullptr);
    SetFieldNameCollector(nullptr);
    SetEvaluatorCompiler(nullptr);
  }
};

// A fresh process-wide registry holding the built-in rows (the generic
// facets among them) for a scope.
class BuiltinRegistryScope {
 public:
  BuiltinRegistryScope() { Processor::RegisterBuiltinInterfaces(); }

 private:
  Processor::testing::FreshProcessRegistry fresh_;
};

// Fields naming `paths`, in order.
inline Processor::InterfaceRef PathsOf(const std::vector<std::string>& paths) {
  std::vector<std::pair<std::string, std::string>> steps;
  for (const std::string& path : paths) steps.push_back({"Variable", path});
  return RefOf(TestFieldsObject::Make(std::move(steps)));
}

// Fields of keys, each {path, ascending}, joined by And.
inline Processor::InterfaceRef KeysOf(std::vector<std::pair<std::string, bool>> keys) {
  std::vector<std::pair<std::string, std::string>> steps;
  for (size_t i = 0; i < keys.size(); i++) {
    steps.push_back({"Variable", keys[i].first});
    if (!keys[i].second) steps.push_back({"Not", ""});
    if (i > 0) steps.push_back({"And", ""});
  }
  return RefOf(TestFieldsObject::Make(std::move(steps)));
}

template <typename E>
Processor::ResultRef<SortedListEnumerator<E>> ListOf(std::vector<typename E::Native> items) {
  return SortedListEnumerator<E>::Make(std::move(items));
}

// Every Value from where the enumerator stands to its end.
inline std::vector<Processor::Variant> Walk(Enumerator* enumerator) {
  std::vector<Processor::Variant> values;
  for (; enumerator->IsValid(); enumerator->Next()) values.push_back(enumerator->Value());
  return values;
}

// Every Value as a TULong, from a Reset to the end.
inline std::vector<uint32_t> ULongsFromStart(Enumerator* enumerator) {
  std::vector<uint32_t> values;
  for (enumerator->Reset(); enumerator->IsValid(); enumerator->Next()) {
    values.push_back(enumerator->Value().ToULong());
  }
  return values;
}

inline std::vector<int32_t> Longs(Enumerator* enumerator) {
  std::vector<int32_t> values;
  for (const Processor::Variant& value : Walk(enumerator)) values.push_back(value.ToLong());
  return values;
}

// The code an operation raised, 0 for none.
template <typename F>
uint32_t CodeOf(F&& operation) {
  try {
    operation();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

}  // namespace Kestrum::testing
