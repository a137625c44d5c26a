// The ObjectReceiver a pump hands to a remote translator: a small object
// bound to its target (the pump) that answers "Kestrum.ObjectReceiver" and
// forwards both operations to it, kept in the target's chunk holder so
// that it keeps the target alive without a cycle.
#pragma once

#include <cstdint>

#include "enumerators/enumerator_interfaces.h"
#include "contexts/interface_binding.h"

namespace Kestrum {

// Owned by its references (the translator's side holds it for the length of
// SendValues); takes no lock of its own, so any thread may call it as the
// target allows.
class ObjectReceiverImpl final : public Processor::InterfaceBinding, public ObjectReceiver {
 public:
  // `target` is borrowed; the binding takes its own link.
  explicit ObjectReceiverImpl(ObjectReceiver* target);

  void ReceiveObject(Processor::RefObject* obj) override { Target()->ReceiveObject(obj); }
  void Eof() override { Target()->Eof(); }

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ObjectReceiver>();
  }

 protected:
  // Revived: the holder's "Kestrum.ObjectReceiver" is the target again.
  void Rebind(Processor::ChunkContainer* owner) override;

 private:
  // The bound target; gone raises the null-reference error.
  Processor::ResultRef<ObjectReceiver> Target() const;
};

// A new receiver bound to `target` (null: the null-reference error).
Processor::ResultRef<ObjectReceiver> CreateObjectReceiver(ObjectReceiver* target);

}  // namespace Kestrum
