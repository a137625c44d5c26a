/*
 * Keeps one process-wide pointer to the table of object operations, stored with release and loaded
 * with acquire, so that a thread which sees the pointer also sees the filled table.
 */
#include "core/variant_interface.h"

#include <atomic>

#include "core/error.h"

namespace Processor {
namespace {
std::atomic<const VariantInterfaceOps*> g_ops{nullptr};
}  // namespace

void SetVariantInterfaceOps(const VariantInterfaceOps* ops) noexcept {
  g_ops.store(ops, std::memory_order_release);
}

const VariantInterfaceOps& InterfaceOps() {
  const VariantInterfaceOps* ops = g_ops.load(std::memory_order_acquire);
  if (ops == nullptr) ThrowNullReference();
  return *ops;
}

ObjectRef::~ObjectRef() {
  if (object_ == nullptr) return;
  const VariantInterfaceOps* ops = g_ops.load(std::memory_order_acquire);
  // Tested here instead of calling InterfaceOps(), whose throw would end the program from a
  // destructor.
  if (ops != nullptr) ops->ReleaseObject(object_);
}

}  // namespace Processor
