/*
 * Turns the instructions of a program into calls on an InstructionSink. A handler is registered
 * per instruction code; when executed it finds the sink in the target object and passes on the
 * operand, the variable name or the bare operator. Because the handlers hold no state of their
 * own, everything they need arrives as arguments. The fan-out is itself a sink, so one run can
 * feed several receivers.
 */
#include "expressions/instruction_sink.h"

#include "core/error.h"
#include "expressions/sequence_compiler.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {

using Processor::RefObject;
using Processor::ResultRef;
using Processor::Variant;

ResultRef<InstructionFanOut> InstructionFanOut::Make() {
  return ResultRef<InstructionFanOut>::Adopt(new InstructionFanOut());
}

// Duplicates are not filtered: a sink added twice receives each instruction twice.
void InstructionFanOut::Add(InstructionSink* sink) {
  if (sink == nullptr) return;
  sinks_.push_back(ResultRef<InstructionSink>(sink));
}

namespace {

// The handlers are stateless: one instance per code and set, any thread.
class SinkHandler : public InstructionHandler {
 public:
  SinkHandler() noexcept : InstructionHandler(true) {}
  // Looks the sink up for each instruction, while a caller that already has it can use ExecuteOn
  // directly. A target without a sink is caught there, so both paths raise the same error.
  void Execute(RefObject* target, Variant& accumulator, RefObject* argument) override {
    ResultRef<InstructionSink> sink = Processor::QueryObject<InstructionSink>(target);
    ExecuteOn(sink.get(), target, accumulator, accumulator, argument);
  }
  void ExecuteOn(InstructionSink* sink, RefObject*, const Variant& operand, Variant&,
                 RefObject* argument) override {
    if (sink == nullptr) ThrowNullReference();
    Deliver(*sink, operand, argument);
  }

 protected:
  virtual void Deliver(InstructionSink& sink, const Variant& operand, RefObject* argument) = 0;
};

// The operation is a template argument, so one class serves all operators without operands; the
// accumulator is ignored and left as it is.
template <void (InstructionSink::*kOperation)()>
class OperatorHandler final : public SinkHandler {
 protected:
  void Deliver(InstructionSink& sink, const Variant&, RefObject*) override { (sink.*kOperation)(); }
};

class ConstantHandler final : public SinkHandler {
 protected:
  void Deliver(InstructionSink& sink, const Variant& operand, RefObject*) override {
    sink.Constant(operand);
  }
};

class VariableHandler final : public SinkHandler {
 protected:
  void Deliver(InstructionSink& sink, const Variant& operand, RefObject*) override {
    sink.Variable(operand.ToIdentifier());
  }
};

// An object of the program's list, by the operand as its index.
class ObjectHandler final : public SinkHandler {
 protected:
  // The operand is an index into the list passed as `argument`, so a missing list is an error.
  void Deliver(InstructionSink& sink, const Variant& operand, RefObject* argument) override {
    ResultRef<ObjectList> list = Processor::QueryObject<ObjectList>(argument);
    if (!list) {
      throw Common::Error(kSharedRaiserTagA, kSharedRaiserTagB, kErrorObjectListIndex);
    }
    Processor::InterfaceRef object = list->Item(operand.ToULong());
    if (object.Empty()) {
      // An empty slot still delivers a constant, so the operators that follow find the number of
      // operands they expect.
      sink.Constant(Variant());
      return;
    }
    sink.Constant(Processor::MakeInterfaceVariant(object));
  }
};

template <typename H>
void Put(InstructionSet& set, uint16_t code) {
  set.Register(code, ResultRef<InstructionHandler>::Adopt(new H()));
}

}  // namespace

// A new operator needs a method on InstructionSink, its forwarding in InstructionFanOut and a row
// here. ObjectHandler is kept to set B because it alone reads the object list.
void FillSinkInstructionSet(InstructionSet& set) {
  if (set.Selector() == kSelectorSetB) Put<ObjectHandler>(set, kCodeObject);
  Put<OperatorHandler<&InstructionSink::Empty>>(set, 0x101);
  Put<ConstantHandler>(set, kCodeConstant);
  Put<VariableHandler>(set, kCodeVariable);
  Put<OperatorHandler<&InstructionSink::And>>(set, kCodeAnd);
  Put<OperatorHandler<&InstructionSink::Or>>(set, kCodeOr);
  Put<OperatorHandler<&InstructionSink::Not>>(set, kCodeNot);
  Put<OperatorHandler<&InstructionSink::Less>>(set, kCodeLess);
  Put<OperatorHandler<&InstructionSink::Greater>>(set, kCodeGreater);
  Put<OperatorHandler<&InstructionSink::LessEqual>>(set, kCodeLessEqual);
  Put<OperatorHandler<&InstructionSink::GreaterEqual>>(set, kCodeGreaterEqual);
  Put<OperatorHandler<&InstructionSink::Equal>>(set, kCodeEqual);
  Put<OperatorHandler<&InstructionSink::ToUpper>>(set, kCodeToUpper);
  Put<OperatorHandler<&InstructionSink::Contains>>(set, kCodeContains);
  Put<OperatorHandler<&InstructionSink::Match>>(set, kCodeMatch);
  Put<OperatorHandler<&InstructionSink::MatchNoCase>>(set, kCodeMatchNoCase);
  Put<OperatorHandler<&InstructionSink::StartsWith>>(set, kCodeStartsWith);
  Put<OperatorHandler<&InstructionSink::EndsWith>>(set, kCodeEndsWith);
}

}  // namespace Kestrum
