// How collections are made: the process-wide "Kestrum.CollectionAccessor"
// (a sub-interface of the Global object), the "Kestrum.Collection"
// constructor over an enumerator, and the conversions of an object to a
// counted reference of the collection family.
#pragma once

#include <cstdint>

#include "collections/collection_interfaces.h"
#include "core/singleton.h"
#include "interfaces/interface_cast.h"

namespace Kestrum {

// The accessor, one per process while referenced: a getter never revives
// an instance whose count reached 0 (the weak self link refuses it), so a
// release racing a getter gives the getter a new instance. Any thread.
class CollectionAccessorImpl final : public Processor::Singleton<CollectionAccessorImpl>,
                                     public virtual CollectionAccessor {
 public:
  CollectionAccessorImpl() noexcept;
  Processor::ResultRef<Collection> CreateCollection() override;
  // The accessor owns no registry.
  Processor::ResultRef<Processor::GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;
  // Which instance of the process this is, counting from 1 (each new
  // instance after a release takes the next number).
  uint32_t Serial() const noexcept { return serial_; }

 private:
  uint32_t serial_;
};

// The singleton, made on first use. Construction errors pass on.
Processor::ResultRef<CollectionAccessor> GetCollectionAccessor();

// A new collection holding the elements of `source` in order, each keyed
// TEmpty (an element that is an enumerator gives all its elements); the
// source is reset before and after. The Global object must answer
// "Kestrum.CollectionAccessor" (else the null-reference error); errors of
// the source and of Add pass on, the partly filled collection released.
Processor::ResultRef<Collection> ConstructCollection(Enumerator& source);

}  // namespace Kestrum
