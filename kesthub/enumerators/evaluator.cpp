#include "enumerators/evaluator.h"

#include "core/error.h"
#include "streams/enumerator_stream.h"

namespace Kestrum {

namespace {
EvaluatorCompiler installedCompiler = nullptr;
}  // namespace

bool IsHeldInAnotherProcess(const Processor::InterfaceRef& object) {
  Processor::ResultRef<Processor::RefObject> root = Processor::InterfaceRef::ToRefObject(object);
  return HasMarshallerType(root.get(), 1) || HasMarshallerType(root.get(), 2);
}

void SetEvaluatorCompiler(EvaluatorCompiler compiler) noexcept {
  __atomic_store_n(&installedCompiler, compiler, __ATOMIC_RELEASE);
}

Processor::ResultRef<Evaluator> ToEvaluator(const Processor::InterfaceRef& where) {
  if (where.Empty()) ThrowNullReference();
  // A condition held in another process is compiled here rather than
  // asked per element: its evaluator would cost a round trip each.
  if (!IsHeldInAnotherProcess(where)) {
    if (Processor::ResultRef<Evaluator> direct = Processor::QueryInterface<Evaluator>(where)) {
      return direct;
    }
  }
  EvaluatorCompiler compiler = __atomic_load_n(&installedCompiler, __ATOMIC_ACQUIRE);
  if (compiler == nullptr) ThrowNullReference();
  return compiler(where);
}

}  // namespace Kestrum
