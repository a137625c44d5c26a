// The sequence compiler: a receiving context that evaluates nothing and
// writes what a sequence replays into it as a PathRover command text
// (postfix: operands, then their operator's code), keeping object constants,
// which no text can hold, in a list of their own. A query whose condition
// is a sequence and no evaluator runs through it: the condition is
// replayed in, and the command text with its objects is handed to the
// prepared-program provider, whose evaluator the query uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/processor_string.h"
#include "enumerators/evaluator.h"
#include "expressions/evaluation_context.h"
#include "expressions/pathrover_executor.h"

namespace Kestrum {

// The instruction codes the compiler writes after operands.
enum CommandCode : uint16_t {
  kCodeConstant = 0x102,
  kCodeVariable = 0x103,
  kCodeObject = 0x104,
  kCodeAnd = 0x121,
  kCodeOr = 0x122,
  kCodeNot = 0x123,
  kCodeLess = 0x141,
  kCodeGreater = 0x142,
  kCodeLessEqual = 0x143,
  kCodeGreaterEqual = 0x144,
  kCodeEqual = 0x145,
  kCodeToUpper = 0x201,
  kCodeContains = 0x211,
  kCodeMatch = 0x212,
  kCodeMatchNoCase = 0x213,
  kCodeStartsWith = 0x214,
  kCodeEndsWith = 0x215,
};

// The compiler's own operations beside the sequence's 22.
class SequenceCompiler : public virtual Sequence {
 public:
  static constexpr uint32_t kInterfaceId = 0x8e691e26;
  using Bases = Processor::InterfaceBases<Sequence>;

  // The header (0x430 once an object constant is listed, else 0x410) and
  // every unit written, with its explicit length: the text may hold 0.
  virtual Processor::String CommandText() = 0;
  // The built provider as the provider hook gave it.
  virtual Processor::InterfaceRef BuildObject() = 0;
  // The built provider's evaluator view.
  virtual Processor::ResultRef<Evaluator> BuildEvaluator() = 0;
};

// Made for one conversion and dropped after it, on the caller's thread.
// Clear restarts the text and keeps the listed objects, so indices go on
// from the list's length; building changes nothing and may be repeated.
class SequenceCompilerImpl final : public EvaluationContextBase, public virtual SequenceCompiler {
 public:
  Ref Clear() override;
  void ReceiveVariable(const std::string& name, const Processor::Variant& value) override;
  void ReceiveConstant(const Processor::Variant& value) override;
  void ReceiveUnary(UnaryOp op) override;
  void ReceiveBinary(BinaryOp op) override;

  Processor::String CommandText() override;
  Processor::InterfaceRef BuildObject() override;
  Processor::ResultRef<Evaluator> BuildEvaluator() override;

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

  // The header and the units, as CommandText has them.
  std::vector<uint16_t> Units() const;

 private:
  friend Processor::ResultRef<SequenceCompiler> CreateSequenceCompiler();
  SequenceCompilerImpl() noexcept = default;

  // Appends `units` whole, or raises 0xe0037 (nothing appended) when the
  // text would pass kMaxProgramUnits.
  void Append(const std::vector<uint16_t>& units);
  void Write(uint16_t code) { Append({code}); }

  std::deque<uint16_t> text_;
  std::vector<Processor::InterfaceRef> objects_;
};

Processor::ResultRef<SequenceCompiler> CreateSequenceCompiler();

// Makes the prepared-program provider of (a fresh sequence, the command
// text of `length` units, the object constants or null); all borrowed.
// Installed by the prepared programs; until then building raises 0x10001.
using PrepareProviderMaker = Processor::InterfaceRef (*)(Sequence* sequence, const char16_t* text,
                                                         size_t length, ObjectList* constants);
void SetPrepareProviderMaker(PrepareProviderMaker maker) noexcept;

// The query path's compilation of a `where` that is no evaluator (the
// enumerators' seam): replays it into a compiler and builds. A `where`
// that is no sequence raises 0x10001.
Processor::ResultRef<Evaluator> CompileCondition(const Processor::InterfaceRef& where);

}  // namespace Kestrum
