/*
 * Creates the builder around its target, which may be null, and gives the header's instruction
 * methods one checked way to reach it, raising the null-reference error there; interface queries
 * are answered for InstructionSink alone.
 */
#include "expressions/sequence_builder.h"

#include "core/error.h"
#include "interfaces/interface_impl.h"

namespace Kestrum {

Processor::ResultRef<SequenceBuilder> SequenceBuilder::Make(Sequence* target) {
  return Processor::ResultRef<SequenceBuilder>::Adopt(new SequenceBuilder(target));
}

Sequence& SequenceBuilder::Target() const {
  if (!target_) ThrowNullReference();
  return *target_;
}

Processor::InterfaceRef SequenceBuilder::GetInterface(uint32_t id) {
  if (id == InstructionSink::kInterfaceId) {
    return Processor::MakeInterfaceRef<InstructionSink>(this);
  }
  return {};
}

Processor::MetaClass* SequenceBuilder::GetMetaClass() const {
  return Processor::MetaClassOf<InstructionSink>();
}

}  // namespace Kestrum
