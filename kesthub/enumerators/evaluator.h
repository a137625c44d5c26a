// "Kestrum.Evaluator", the condition a query tests each element with, and
// the seam through which the expressions compile a `where` that is no
// evaluator (a sequence) into one. Installed from above at start-up.
#pragma once

#include <array>
#include <cstdint>

#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"

namespace Kestrum {

// Decides for one object. Used on the caller's thread.
class Evaluator : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x5b814d2f;
  static constexpr const char kInterfaceName[] = "Kestrum.Evaluator";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  // Evaluate's row (enumerator_members.h; enumerator_stubs.cpp).
  static const std::array<Processor::StubEntry, 1> kStubTable;

  virtual bool Evaluate(Processor::RefObject* root) = 0;
};

// Compiles `where` (borrowed) into a new evaluator; what it raises passes on.
using EvaluatorCompiler = Processor::ResultRef<Evaluator> (*)(const Processor::InterfaceRef& where);

// Start-up (or a test); null removes it.
void SetEvaluatorCompiler(EvaluatorCompiler compiler) noexcept;

// Whether `object` is a reference to an object of another process
// (marshaller type 1 or 2).
bool IsHeldInAnotherProcess(const Processor::InterfaceRef& object);

// `where` itself when it is an evaluator of this process, else its
// compilation (a condition of another process is compiled here, so that
// evaluation never calls back per element). Raises the null-reference
// error for a null `where` and, until the expressions install their
// compiler, for anything that is no evaluator here.
Processor::ResultRef<Evaluator> ToEvaluator(const Processor::InterfaceRef& where);

}  // namespace Kestrum
