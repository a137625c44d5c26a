// Costs of the expressions against plain C++ in the same run. Evaluate of
// the tree of `x < 5 and s = "ab"` over 100000 elements, both variables set
// per element, against a lambda over the same Variants doing the same
// assignments and comparisons (goal: at most 50 times per element; heap
// calls per Evaluate reported as "heap/eval"). Append of a 65536-node tree
// into a context that only counts its calls, against as many calls of the
// opaque virtual-call baseline (goal: at most 3 times per node), and
// against the same calls each with the reference pair a counted answer
// costs. The compiled program of the same condition run per element over
// an instruction set whose handlers read the element's two fields, against
// a lambda reading the same fields (goal: at most 10 times per element).
// The first run of a program of 100000 integer, double and 8-byte
// identifier constants, which reads none of them (only the last could be
// read, by an instruction after it), against a memcpy of its units (goal:
// at most 50 times); the same constants each read by an instruction,
// reported. The goals are printed at the end as ratios.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/bench_baseline.h"
#include "core/bytecode_constant.h"
#include "expressions/expression_test_support.h"
#include "expressions/pathrover_executor.h"
#include "expressions/sequence_compiler.h"
#include "expressions/sequence_impl.h"
#include "interfaces/interface_test_support.h"

namespace {

using Kestrum::Sequence;
using Kestrum::SequenceImpl;
using Kestrum::Variable;
using Processor::ResultRef;
using Processor::Variant;

constexpr int64_t kElements = 100000;
constexpr uint32_t kAppendNodes = 65536;

struct Elements {
  std::vector<Variant> x;
  std::vector<Variant> s;
};

const Elements& TheElements() {
  static const Elements elements = [] {
    Elements e;
    for (int64_t i = 0; i < kElements; i++) {
      e.x.emplace_back(static_cast<int32_t>(i % 10));
      e.s.emplace_back(i % 3 == 0 ? u"ab" : u"abc");
    }
    return e;
  }();
  return elements;
}

ResultRef<Variable> VariableAt(Kestrum::Enumerator& variables) {
  return Processor::QueryInterface<Variable>(Processor::VariantInterface(variables.Value()));
}

void BM_SequenceEvaluate(benchmark::State& state) {
  Processor::testing::FakeRegistryScope registry;
  const Elements& elements = TheElements();
  ResultRef<Sequence> sequence = SequenceImpl::Create();
  sequence->Variable("x", Variant());
  sequence->Constant(Variant(int32_t{5}));
  sequence->Less();
  sequence->Variable("s", Variant());
  sequence->Constant(Variant(u"ab"));
  sequence->Equal();
  sequence->And();
  ResultRef<Kestrum::Enumerator> variables = sequence->Variables();
  ResultRef<Variable> x = VariableAt(*variables);
  variables->Next();
  ResultRef<Variable> s = VariableAt(*variables);
  const uint64_t heapBefore = bench::ThreadHeapCalls();
  int64_t matched = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kElements; i++) {
      x->SetValue(elements.x[static_cast<size_t>(i)]);
      s->SetValue(elements.s[static_cast<size_t>(i)]);
      const Variant result = sequence->Evaluate();
      matched += result.GetBool() ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(matched);
  const double evaluations = static_cast<double>(state.iterations()) * kElements;
  state.counters["heap/eval"] =
      static_cast<double>(bench::ThreadHeapCalls() - heapBefore) / evaluations;
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_LambdaEvaluate(benchmark::State& state) {
  const Elements& elements = TheElements();
  Variant x;
  Variant s;
  const Variant five(int32_t{5});
  const Variant ab(u"ab");
  auto evaluate = [&] { return x < five && s == ab; };
  int64_t matched = 0;
  for (auto _ : state) {
    for (int64_t i = 0; i < kElements; i++) {
      x = elements.x[static_cast<size_t>(i)];
      s = elements.s[static_cast<size_t>(i)];
      benchmark::DoNotOptimize(x);
      benchmark::DoNotOptimize(s);
      matched += evaluate() ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(state.iterations() * kElements);
}

// A perfect tree of nodes - 1 nodes and one Not above it. The large tree
// is 3 MB of nodes, beyond the second-level cache (its replay steps are
// 256 KB, and a context that reads no leaf value touches no node); the
// small one fits in the first-level cache.
void BM_SequenceAppend(benchmark::State& state) {
  Processor::testing::FakeRegistryScope registry;
  const auto nodes = static_cast<uint32_t>(state.range(0));
  ResultRef<Sequence> sequence = SequenceImpl::Create();
  for (uint32_t leaf = 0; leaf < nodes / 2; leaf++) {
    sequence->Constant(Variant(int32_t{1}));
    for (uint32_t joined = leaf + 1; (joined & 1u) == 0; joined >>= 1) sequence->And();
  }
  sequence->Not();
  ResultRef<Kestrum::testing::CountingContext> counter = Kestrum::testing::CountingContext::Make();
  for (auto _ : state) sequence->Append(counter.get());
  if (counter->calls != static_cast<uint64_t>(state.iterations()) * nodes) {
    state.SkipWithError("the replay missed nodes");
  }
  state.SetItemsProcessed(state.iterations() * nodes);
}

void BM_VirtualCalls(benchmark::State& state) {
  bench::VirtualCallee* callee = bench::OpaqueCallee();
  for (auto _ : state) {
    for (uint32_t i = 0; i < kAppendNodes; i++) {
      benchmark::DoNotOptimize(callee);
      benchmark::DoNotOptimize(callee->Value(1));
    }
  }
  state.SetItemsProcessed(state.iterations() * kAppendNodes);
}

// What each replayed node costs at least beyond the call: every context
// operation answers the context itself as a counted reference, which the
// replay lets go at once (two locked operations).
void BM_CountedVirtualCalls(benchmark::State& state) {
  bench::VirtualCallee* callee = bench::OpaqueCallee();
  ResultRef<Sequence> counted = SequenceImpl::Create();
  Processor::RefObject* object = counted.get();
  for (auto _ : state) {
    for (uint32_t i = 0; i < kAppendNodes; i++) {
      benchmark::DoNotOptimize(callee);
      benchmark::DoNotOptimize(callee->Value(1));
      object->AddRef();
      object->Release();
    }
  }
  state.SetItemsProcessed(state.iterations() * kAppendNodes);
}

// An element of the program benchmarks: the two fields the condition reads.
struct Element : Processor::RefObject {
  Variant x;
  Variant s;
};

// The program's one target: the element the run tests, set before each
// run (a target added per element would make a fan-out of them all).
struct Cursor : Processor::RefObject {
  const Element* element = nullptr;
};

// The operand stack of a run, kept in the executor's argument. An operand
// is borrowed where it lives for the run (an element's field, a constant
// the program keeps decoded) and held only when it is a result or a
// constant decoded for this run alone: the condition tests the elements
// without a Variant built per element.
struct Machine : Processor::RefObject {
  struct Slot {
    const Variant* borrowed;
    Variant held;
    const Variant& Get() const { return borrowed != nullptr ? *borrowed : held; }
  };
  std::vector<Slot> stack;
};

// The bench instruction set: loads push, the variable load reads the
// element's field of that name, operators replace their operands. Every
// handler only reads the operand it is handed.
class BenchHandler final : public Kestrum::InstructionHandler {
 public:
  explicit BenchHandler(uint16_t code) : InstructionHandler(true), code_(code) {}
  void Execute(Processor::RefObject* target, Variant& accumulator,
               Processor::RefObject* argument) override {
    ExecuteOn(nullptr, target, accumulator, accumulator, argument);
  }
  void ExecuteOn(Kestrum::InstructionSink*, Processor::RefObject* target, const Variant& operand,
                 Variant& accumulator, Processor::RefObject* argument) override {
    std::vector<Machine::Slot>& stack = static_cast<Machine*>(argument)->stack;
    switch (code_) {
      case Kestrum::kCodeConstant:
        // A kept constant stays put for the run; the accumulator does not.
        if (&operand != &accumulator) {
          stack.push_back({&operand, Variant()});
        } else {
          stack.push_back({nullptr, operand});
        }
        return;
      case Kestrum::kCodeVariable: {
        const Element* element = static_cast<const Cursor*>(target)->element;
        stack.push_back({operand.IdentifierRef() == "x" ? &element->x : &element->s, Variant()});
        return;
      }
      default:
        break;
    }
    const Machine::Slot right = std::move(stack.back());
    stack.pop_back();
    Machine::Slot& left = stack.back();
    bool result = false;
    if (code_ == Kestrum::kCodeLess) result = left.Get() < right.Get();
    if (code_ == Kestrum::kCodeEqual) result = left.Get() == right.Get();
    if (code_ == Kestrum::kCodeAnd) result = left.Get().GetBool() && right.Get().GetBool();
    left.held = Variant(result);
    left.borrowed = nullptr;
  }

 private:
  uint16_t code_;
};

void FillBenchSet(Kestrum::InstructionSet& set) {
  for (uint16_t code : {Kestrum::kCodeConstant, Kestrum::kCodeVariable, Kestrum::kCodeLess,
                        Kestrum::kCodeEqual, Kestrum::kCodeAnd}) {
    set.Register(code, ResultRef<Kestrum::InstructionHandler>::Adopt(new BenchHandler(code)));
  }
}

struct ElementObjects {
  std::vector<ResultRef<Element>> items;
};

const ElementObjects& TheElementObjects() {
  static const ElementObjects objects = [] {
    ElementObjects o;
    const Elements& elements = TheElements();
    for (int64_t i = 0; i < kElements; i++) {
      auto element = ResultRef<Element>::Adopt(new Element());
      element->x = elements.x[static_cast<size_t>(i)];
      element->s = elements.s[static_cast<size_t>(i)];
      o.items.push_back(std::move(element));
    }
    return o;
  }();
  return objects;
}

void BM_ProgramRun(benchmark::State& state) {
  Kestrum::SetInstructionSetFiller(&FillBenchSet);
  ResultRef<Kestrum::SequenceCompiler> compiler = Kestrum::CreateSequenceCompiler();
  compiler->Variable("x", Variant())->Constant(Variant(int32_t{5}))->Less();
  compiler->Variable("s", Variant())->Constant(Variant(u"ab"))->Equal()->And();
  const Processor::String text = compiler->CommandText();
  std::vector<uint16_t> units(static_cast<size_t>(text.length()));
  for (size_t i = 0; i < units.size(); i++) units[i] = text.charAt(static_cast<int32_t>(i));
  auto machine = ResultRef<Machine>::Adopt(new Machine());
  ResultRef<Kestrum::PathRoverProgram> program =
      Kestrum::CreateExecutor(units.data(), units.size(), machine.get());
  auto cursor = ResultRef<Cursor>::Adopt(new Cursor());
  program->AddSink(cursor.get());
  const ElementObjects& objects = TheElementObjects();
  int64_t matched = 0;
  for (auto _ : state) {
    for (const ResultRef<Element>& element : objects.items) {
      machine->stack.clear();
      cursor->element = element.get();
      program->Run();
      matched += machine->stack.back().Get().GetBool() ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(matched);
  int64_t expected = 0;
  for (const ResultRef<Element>& element : objects.items) {
    expected += element->x < Variant(int32_t{5}) && element->s == Variant(u"ab") ? 1 : 0;
  }
  if (matched != expected * static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("the program's answers differ from the condition's");
  }
  state.SetItemsProcessed(state.iterations() * kElements);
  Kestrum::SetInstructionSetFiller(nullptr);
}

void BM_LambdaFields(benchmark::State& state) {
  const ElementObjects& objects = TheElementObjects();
  const Variant five(int32_t{5});
  const Variant ab(u"ab");
  auto evaluate = [&](const Element& e) { return e.x < five && e.s == ab; };
  int64_t matched = 0;
  for (auto _ : state) {
    for (const ResultRef<Element>& element : objects.items) {
      const Element* e = element.get();
      benchmark::DoNotOptimize(e);
      matched += evaluate(*e) ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(state.iterations() * kElements);
}

// 100000 constants: integers, doubles and 8-byte identifiers in turn.
const std::vector<uint16_t>& ConstantProgram() {
  static const std::vector<uint16_t> units = [] {
    std::vector<uint16_t> out{Kestrum::kSelectorSetA};
    for (int64_t i = 0; i < kElements; i++) {
      switch (i % 3) {
        case 0:
          Kestrum::EncodeIntegerConstant(out, i * 7919);
          break;
        case 1:
          Kestrum::EncodeDoubleConstant(out, static_cast<double>(i) / 7.0);
          break;
        default:
          Kestrum::EncodeVariantConstant(out, Variant(std::string("field_") + char('a' + i % 26) + "z"));
      }
    }
    return out;
  }();
  return units;
}

// 100000 texts of 8 characters (reported, no goal).
const std::vector<uint16_t>& TextProgram() {
  static const std::vector<uint16_t> units = [] {
    std::vector<uint16_t> out{Kestrum::kSelectorSetA};
    for (int64_t i = 0; i < kElements; i++) {
      const char16_t text[] = {u'v', u'a', u'l', u'u', u'e', u'_', static_cast<char16_t>(u'a' + i % 26), u'z'};
      Kestrum::EncodeTextConstant(out, text, 8);
    }
    return out;
  }();
  return units;
}

void DecodeUnits(benchmark::State& state, const std::vector<uint16_t>& units) {
  for (auto _ : state) {
    ResultRef<Kestrum::PathRoverProgram> program =
        Kestrum::CreateExecutor(units.data(), units.size(), nullptr);
    program->Run();
    benchmark::DoNotOptimize(program.get());
  }
  state.counters["units"] = static_cast<double>(units.size());
}

void BM_ProgramDecode(benchmark::State& state) { DecodeUnits(state, ConstantProgram()); }

// The constants of ConstantProgram, each read by an instruction whose
// handler only looks at it (reported, no goal): the first run decodes
// every one, and keeps those its budget allows.
class ReadingHandler final : public Kestrum::InstructionHandler {
 public:
  ReadingHandler() : InstructionHandler(true) {}
  void Execute(Processor::RefObject*, Variant& accumulator, Processor::RefObject*) override {
    benchmark::DoNotOptimize(accumulator.Tag());
  }
  void ExecuteOn(Kestrum::InstructionSink*, Processor::RefObject*, const Variant& operand, Variant&,
                 Processor::RefObject*) override {
    benchmark::DoNotOptimize(operand.Tag());
  }
};

void FillReadingSet(Kestrum::InstructionSet& set) {
  set.Register(Kestrum::kCodeConstant, ResultRef<Kestrum::InstructionHandler>::Adopt(new ReadingHandler()));
}

const std::vector<uint16_t>& ReadConstantProgram() {
  static const std::vector<uint16_t> units = [] {
    const std::vector<uint16_t>& constants = ConstantProgram();
    std::vector<uint16_t> out{Kestrum::kSelectorSetA};
    size_t at = 1;
    while (at < constants.size()) {
      const uint32_t taken = Kestrum::CheckConstant(constants.data() + at, constants.size() - at);
      out.insert(out.end(), constants.begin() + static_cast<ptrdiff_t>(at),
                 constants.begin() + static_cast<ptrdiff_t>(at + taken));
      out.push_back(Kestrum::kCodeConstant);
      at += taken;
    }
    return out;
  }();
  return units;
}

void BM_ProgramDecodeRead(benchmark::State& state) {
  Kestrum::SetInstructionSetFiller(&FillReadingSet);
  DecodeUnits(state, ReadConstantProgram());
  Kestrum::SetInstructionSetFiller(nullptr);
}
void BM_ProgramDecodeTexts(benchmark::State& state) { DecodeUnits(state, TextProgram()); }

void BM_ProgramMemcpy(benchmark::State& state) {
  const std::vector<uint16_t>& units = ConstantProgram();
  std::vector<uint16_t> copy(units.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), units.data(), units.size() * sizeof(uint16_t));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_SequenceEvaluate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LambdaEvaluate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SequenceAppend)->Arg(kAppendNodes)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VirtualCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountedVirtualCalls)->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ProgramRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LambdaFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgramDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgramMemcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgramDecodeTexts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgramDecodeRead)->Unit(benchmark::kMicrosecond);

BENCH_GOAL({"Program run per element vs a lambda over the fields", "BM_ProgramRun",
            "BM_LambdaFields", 10.0, bench::Measure::kPerItem});
BENCH_GOAL({"Program decode vs memcpy of its units", "BM_ProgramDecode", "BM_ProgramMemcpy",
            50.0, bench::Measure::kTime});
BENCH_GOAL({"Evaluate per element vs a lambda", "BM_SequenceEvaluate", "BM_LambdaEvaluate", 50.0,
            bench::Measure::kPerItem});
BENCH_GOAL({"Append per node vs a virtual call", "BM_SequenceAppend/65536", "BM_VirtualCalls", 3.0,
            bench::Measure::kPerItem});
BENCH_GOAL({"Append per node of a tree in cache (1,023 nodes) vs a virtual call (reported)",
            "BM_SequenceAppend/1024", "BM_VirtualCalls", 1000, bench::Measure::kPerItem});
BENCH_GOAL({"Append per node vs a counted virtual call (floor of the counted answers)",
            "BM_SequenceAppend/65536", "BM_CountedVirtualCalls", 3.0, bench::Measure::kPerItem});

}  // namespace
