// The property evaluator: the instruction sink that computes a prepared
// condition's value for one object, reading the variables as properties
// (dotted paths) of that object and applying the operators on a stack of
// its own. A prepared sequence owns one and reuses it for every object.
#pragma once

#include <cstdint>
#include <string>

#include "core/variant.h"
#include "expressions/evaluation_context.h"
#include "expressions/instruction_sink.h"
#include "interfaces/interface_description.h"

namespace Kestrum {

// The evaluation face of a sink: what an object's test reads back.
class ObjectEvaluation : public virtual InstructionSink {
 public:
  static constexpr uint32_t kInterfaceId = 0xdf4348f3;

  // The only value on the stack, TEmpty unless it holds exactly one.
  virtual Processor::Variant Result() = 0;
  // Empties the stack and makes `object`'s lookup (null: none) the object
  // the variables are read from.
  virtual void SetObject(Processor::RefObject* object) = 0;
};

// Owned by its references (the prepared sequence); used by one thread at a
// time, as the program feeding it is.
class PropertyEvaluator final : public ObjectEvaluation {
 public:
  static Processor::ResultRef<PropertyEvaluator> Make();

  Processor::Variant Result() override;
  void SetObject(Processor::RefObject* object) override;
  // The object without a cast, for callers that hold its lookup already.
  void SetLookup(Processor::InterfaceLookup* lookup);

  uint16_t GetFormat() override { return kSelectorSetA; }
  void Empty() override { stack_.Push(Processor::Variant()); }
  void Constant(const Processor::Variant& value) override { stack_.Push(value); }
  void Variable(const std::string& path) override;
  void And() override;
  void Or() override;
  void Not() override;
  void Less() override;
  void Greater() override;
  void LessEqual() override;
  void GreaterEqual() override;
  void Equal() override;
  void ToUpper() override;
  void Contains() override;
  void Match() override { Equal(); }
  void MatchNoCase() override;
  void StartsWith() override;
  void EndsWith() override;

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 private:
  PropertyEvaluator() noexcept = default;
  // The two operands of a binary operator, left first; both TEmpty (and
  // nothing taken) when fewer than two are on the stack.
  void PopTwo(Processor::Variant& first, Processor::Variant& second);

  Processor::ResultRef<Processor::InterfaceLookup> object_;
  EvaluationStack stack_;
};

}  // namespace Kestrum
