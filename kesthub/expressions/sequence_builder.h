// The sequence builder: the instruction sink that turns a program back into
// the calls of a "Kestrum.Sequence", so that running a prepared program
// rebuilds the sequence it was written from. Prepared sequences fill their
// inner sequence through it.
#pragma once

#include <cstdint>
#include <string>

#include "expressions/expression_interfaces.h"
#include "expressions/instruction_sink.h"

namespace Kestrum {

// Holds its target through a counted reference for the life of the program
// it is a sink of; a null target raises the null-reference error at the
// first instruction. One thread at a time.
class SequenceBuilder final : public virtual InstructionSink {
 public:
  static Processor::ResultRef<SequenceBuilder> Make(Sequence* target);

  // The target, counted, or null.
  Processor::ResultRef<Sequence> GetSequence() const { return target_; }

  uint16_t GetFormat() override { return kSelectorSetA; }
  void Empty() override { Drop(Target().Constant(Processor::Variant())); }
  void Constant(const Processor::Variant& value) override { Drop(Target().Constant(value)); }
  void Variable(const std::string& name) override {
    Drop(Target().Variable(name, Processor::Variant()));
  }
  void And() override { Drop(Target().And()); }
  void Or() override { Drop(Target().Or()); }
  void Not() override { Drop(Target().Not()); }
  void Less() override { Drop(Target().Less()); }
  void Greater() override { Drop(Target().Greater()); }
  void LessEqual() override { Drop(Target().LessEqual()); }
  void GreaterEqual() override { Drop(Target().GreaterEqual()); }
  void Equal() override { Drop(Target().Equal()); }
  void ToUpper() override { Drop(Target().ToUpper()); }
  void Contains() override { Drop(Target().Contains()); }
  void Match() override { Drop(Target().Match()); }
  void MatchNoCase() override { Drop(Target().MatchNoCase()); }
  void StartsWith() override { Drop(Target().StartsWith()); }
  void EndsWith() override { Drop(Target().EndsWith()); }

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 private:
  explicit SequenceBuilder(Sequence* target) noexcept : target_(target) {}
  Sequence& Target() const;
  static void Drop(Sequence::Ref&& result) noexcept { result.Reset(); }

  Processor::ResultRef<Sequence> target_;
};

}  // namespace Kestrum
