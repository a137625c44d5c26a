// Prepared sequences: a condition's program text kept with the objects it
// refers to, the program run into a property evaluator, and a sequence
// rebuilt from the program. One object shows "Kestrum.Sequence",
// "Kestrum.Evaluator" and "Kestrum.PrepareProvider" (the text and objects a
// peer rebuilds its own copy from). Made by the "String" constructor of
// "Kestrum.Sequence", by the query path's compilation of a sequence, and
// by ToLocalSequence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/processor_string.h"
#include "enumerators/evaluator.h"
#include "expressions/expression_interfaces.h"
#include "expressions/pathrover_executor.h"
#include "expressions/property_evaluator.h"

namespace Kestrum {

// What a prepared sequence gives a peer to rebuild it from.
class PrepareProvider : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x601498a5;
  static constexpr const char kInterfaceName[] = "Kestrum.PrepareProvider";
  // A prepared sequence of another process answers through its proxy.
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  // GetParameters, GetText (prepare_provider_members.h; expression_stubs.cpp).
  static const std::array<Processor::StubEntry, 2> kStubTable;

  // The program text, format word first.
  virtual Processor::String GetText() = 0;
  // A new enumerator over the program's objects in order; null when it
  // has none.
  virtual Processor::ResultRef<Enumerator> GetParameters() = 0;
};

// Owned by its references. Immutable but through its sequence face, whose
// calls change the inner sequence and never the program. Evaluate takes a
// lock of the object's own (its evaluator keeps state), so any thread may
// call it; the sequence face is used by one thread at a time.
class PreparedSequence final : public virtual Sequence,
                               public virtual Evaluator,
                               public virtual PrepareProvider {
 public:
  // Over `inner` (filled here from the program), the `length` units at
  // `text` and the objects `parameters` (may be null). What the program
  // raises while the inner sequence is filled passes on.
  static Processor::ResultRef<PreparedSequence> Make(Sequence* inner, const char16_t* text,
                                                     size_t length, ObjectList* parameters);

  // Evaluator.
  bool Evaluate(Processor::RefObject* root) override;
  // PrepareProvider.
  Processor::String GetText() override { return text_; }
  Processor::ResultRef<Enumerator> GetParameters() override;

  // Sequence, forwarded to the inner sequence.
  Processor::ResultRef<Enumerator> Variables() override { return inner_->Variables(); }
  bool IsEmpty() override { return inner_->IsEmpty(); }
  Ref Clear() override { return inner_->Clear(); }
  Ref Variable(const std::string& name, Processor::Variant value) override {
    return inner_->Variable(name, std::move(value));
  }
  Ref Constant(Processor::Variant value) override { return inner_->Constant(std::move(value)); }
  Ref And() override { return inner_->And(); }
  Ref Or() override { return inner_->Or(); }
  Ref Not() override { return inner_->Not(); }
  Ref Less() override { return inner_->Less(); }
  Ref Greater() override { return inner_->Greater(); }
  Ref LessEqual() override { return inner_->LessEqual(); }
  Ref GreaterEqual() override { return inner_->GreaterEqual(); }
  Ref Equal() override { return inner_->Equal(); }
  Ref ToUpper() override { return inner_->ToUpper(); }
  Ref Contains() override { return inner_->Contains(); }
  Ref Match() override { return inner_->Match(); }
  Ref MatchNoCase() override { return inner_->MatchNoCase(); }
  Ref StartsWith() override { return inner_->StartsWith(); }
  Ref EndsWith() override { return inner_->EndsWith(); }
  Processor::Variant Evaluate() override { return inner_->Evaluate(); }
  void Convert(Sequence* target) override { inner_->Convert(target); }
  void Append(Sequence* target) override { inner_->Append(target); }

  // The program (the benchmark's memory figure).
  PathRoverProgram* Program() const noexcept { return program_.get(); }

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 private:
  PreparedSequence(Sequence* inner, Processor::String text, ObjectList* parameters);

  Processor::ResultRef<Sequence> inner_;
  Processor::String text_;
  Processor::ResultRef<ObjectList> parameters_;
  Processor::ResultRef<PropertyEvaluator> evaluator_;
  Processor::ResultRef<PathRoverProgram> program_;
  std::mutex evaluateLock_;
};

// A prepared sequence from `text` (source text is parsed first, program
// text taken as it is) and the objects of `parameters` from its current
// position (may be null); its sequence face.
Processor::ResultRef<Sequence> CreatePrepareProvider(const Processor::String& text,
                                                     Enumerator* parameters);

// A sequence of this process for `object`: a prepared sequence (local or
// held elsewhere) is rebuilt here from its text and objects (an empty
// text gives a new empty sequence); any other sequence is itself (or its
// client proxy); the empty pair for an object that is no sequence.
Processor::InterfaceRef ToLocalSequence(const Processor::InterfaceRef& object);

// The installed hooks: the compiler's provider maker and the "String"
// constructor's text preparer.
Processor::InterfaceRef MakePreparedProvider(Sequence* sequence, const char16_t* text,
                                             size_t length, ObjectList* constants);
Processor::ResultRef<Sequence> PrepareSequenceText(const Processor::String& text);

}  // namespace Kestrum
