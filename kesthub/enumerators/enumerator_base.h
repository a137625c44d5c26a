// What every typed enumerator object answers once its typed levels have
// not: the common base order (a plain iteration adaptor, the registry's
// facets, then the Enumerator default), the BaseInterface face that names
// the element type, and the description of an enumerator class.
#pragma once

#include <cstdint>

#include "enumerators/enumerator_interfaces.h"
#include "interfaces/member_info_interfaces.h"

namespace Kestrum {

// The element type of a typed value source: {element type (a Variant
// tag), 0}.
class BaseInterface : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = Processor::kBaseInterfaceId;
  virtual Processor::ValueDescriptor GetType() = 0;
};

// The common base order for the enumerator `self`: PlainInterface gives a
// new plain iteration adaptor per request; otherwise the registry's answer
// for the object under "Kestrum.Enumerator" (the facets the class does not
// implement); otherwise the Enumerator default (member dispatcher, lookup,
// the object-bound view refused, the own id). Raises the null-reference
// error when no registry can be had. Any thread.
Processor::InterfaceRef CommonEnumeratorAnswer(Enumerator* self, uint32_t id);

// What the registry answers for the enumerator `self` under
// "Kestrum.Enumerator" (the facets its class does not implement), or the
// empty pair. Never asked for the own id or the member dispatcher, which it
// never answers. Raises the null-reference error when no registry can be
// had.
Processor::InterfaceRef RegistryEnumeratorAnswer(Enumerator* self, uint32_t id);

// BaseInterface answered with `face`, anything else as the common base.
Processor::InterfaceRef BaseInterfaceAnswer(BaseInterface* face, Enumerator* self, uint32_t id);

// The description of an enumerator class (the answer to the description
// id where a class gives one): the registry's description of the object
// under "Kestrum.Enumerator" joined with the system's description of the
// interface; either alone, or {null, metaclass} when neither is known.
Processor::InterfaceRef EnumeratorClassDescription(Processor::RefObject* object);

// An enumerator that answers in the common base order. Derived classes
// implement the four operations.
class EnumeratorBase : public virtual Enumerator {
 public:
  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return CommonEnumeratorAnswer(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Enumerator>();
  }
};

}  // namespace Kestrum
