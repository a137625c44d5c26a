#include "enumerators/evaluator.h"

#include "core/error.h"

namespace Kestrum {

namespace {
EvaluatorCompiler installedCompiler = nullptr;
}  // namespace

void SetEvaluatorCompiler(EvaluatorCompiler compiler) noexcept {
  __atomic_store_n(&installedCompiler, compiler, __ATOMIC_RELEASE);
}

Processor::ResultRef<Evaluator> ToEvaluator(const Processor::InterfaceRef& where) {
  if (where.Empty()) ThrowNullReference();
  if (Processor::ResultRef<Evaluator> direct = Processor::QueryInterface<Evaluator>(where)) {
    return direct;
  }
  EvaluatorCompiler compiler = __atomic_load_n(&installedCompiler, __ATOMIC_ACQUIRE);
  if (compiler == nullptr) ThrowNullReference();
  return compiler(where);
}

}  // namespace Kestrum
