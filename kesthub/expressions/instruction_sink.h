// What a PathRover program's instructions are delivered to: the
// InstructionSink interface (the operand and operator operations of a
// sequence, with Empty in front), the fan-out that feeds several sinks, and
// the handlers that sets A and B are filled with at start-up. The property
// evaluator and the sequence builder are the sinks; prepared sequences run
// programs into them. In-process only: no record, no stub table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/variant.h"
#include "expressions/pathrover_executor.h"

namespace Kestrum {

// The format word a sink or program reports; nothing reads it.
class CodeFormat {
 public:
  virtual uint16_t GetFormat() = 0;

 protected:
  ~CodeFormat() = default;
};

// Receives decoded instructions in program order. Used by the one thread
// that runs the program feeding it.
class InstructionSink : public virtual Processor::Interface, public CodeFormat {
 public:
  static constexpr uint32_t kInterfaceId = 0xc8c348f3;

  virtual void Empty() = 0;
  virtual void Constant(const Processor::Variant& value) = 0;
  virtual void Variable(const std::string& name) = 0;
  virtual void And() = 0;
  virtual void Or() = 0;
  virtual void Not() = 0;
  virtual void Less() = 0;
  virtual void Greater() = 0;
  virtual void LessEqual() = 0;
  virtual void GreaterEqual() = 0;
  virtual void Equal() = 0;
  virtual void ToUpper() = 0;
  virtual void Contains() = 0;
  virtual void Match() = 0;
  virtual void MatchNoCase() = 0;
  virtual void StartsWith() = 0;
  virtual void EndsWith() = 0;
};

// Forwards every instruction to its sinks in the order they were added.
// Owned by its references (the program it feeds); one thread at a time.
class InstructionFanOut final : public Processor::InterfaceImpl<InstructionSink> {
 public:
  static Processor::ResultRef<InstructionFanOut> Make();
  // A null sink is ignored.
  void Add(InstructionSink* sink);

  uint16_t GetFormat() override { return 0; }
  void Empty() override { Each([](InstructionSink* s) { s->Empty(); }); }
  void Constant(const Processor::Variant& value) override {
    Each([&](InstructionSink* s) { s->Constant(value); });
  }
  void Variable(const std::string& name) override {
    Each([&](InstructionSink* s) { s->Variable(name); });
  }
  void And() override { Each([](InstructionSink* s) { s->And(); }); }
  void Or() override { Each([](InstructionSink* s) { s->Or(); }); }
  void Not() override { Each([](InstructionSink* s) { s->Not(); }); }
  void Less() override { Each([](InstructionSink* s) { s->Less(); }); }
  void Greater() override { Each([](InstructionSink* s) { s->Greater(); }); }
  void LessEqual() override { Each([](InstructionSink* s) { s->LessEqual(); }); }
  void GreaterEqual() override { Each([](InstructionSink* s) { s->GreaterEqual(); }); }
  void Equal() override { Each([](InstructionSink* s) { s->Equal(); }); }
  void ToUpper() override { Each([](InstructionSink* s) { s->ToUpper(); }); }
  void Contains() override { Each([](InstructionSink* s) { s->Contains(); }); }
  void Match() override { Each([](InstructionSink* s) { s->Match(); }); }
  void MatchNoCase() override { Each([](InstructionSink* s) { s->MatchNoCase(); }); }
  void StartsWith() override { Each([](InstructionSink* s) { s->StartsWith(); }); }
  void EndsWith() override { Each([](InstructionSink* s) { s->EndsWith(); }); }

 private:
  InstructionFanOut() noexcept = default;
  template <typename F>
  void Each(F&& call) {
    for (const Processor::ResultRef<InstructionSink>& sink : sinks_) call(sink.get());
  }

  std::vector<Processor::ResultRef<InstructionSink>> sinks_;
};

// The filler of sets A (17 handlers: 0x101 .. 0x103, 0x121 .. 0x215) and B
// (the same and 0x104, an object of the program's list). Installed at
// start-up; tests install it themselves.
void FillSinkInstructionSet(InstructionSet& set);

}  // namespace Kestrum
