// A stand-in for an enumerator's producer held in another module or
// process: a marshaller that reports a marshaller type through its
// object-bound view and forwards to a local one, as the factory sees a
// remote producer, and which form the factory made. Tests only.
#pragma once

#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

#include "enumerators/enumerator_factory.h"
#include "enumerators/enumerator_interfaces.h"
#include "enumerators/typed_enumerator.h"
#include "interfaces/bound_metaclass.h"
#include "interfaces/interface_impl.h"

namespace Kestrum::testing {

using Processor::InterfaceRef;
using Processor::ResultRef;

// Stands for a marshaller held elsewhere: declares marshaller type `type`
// through its object-bound view and forwards to a local marshaller.
class RemoteMarshaller final : public Processor::InterfaceImpl<EnumeratorMarshaller>,
                               public Processor::Surrogate {
 public:
  RemoteMarshaller(uint32_t type, InterfaceRef inner) : type_(type), inner_(std::move(inner)) {}

  void Marshal(const Processor::BinaryRef& data, const InterfaceRef& ostream) override {
    Inner()->Marshal(data, ostream);
  }
  void Restart() override { Inner()->Restart(); }
  void Finish() override { Inner()->Finish(); }
  InterfaceRef QueryRaw(const InterfaceRef& where) override {
    queries++;
    return Inner()->QueryRaw(where);
  }
  InterfaceRef SortRaw(const InterfaceRef& fields) override { return Inner()->SortRaw(fields); }
  InterfaceRef SliceRaw(uint32_t start, OptionalULong finish, OptionalULong step) override {
    return Inner()->SliceRaw(start, finish, step);
  }

  InterfaceRef GetInterface(uint32_t id) override {
    if (id == Processor::kSurrogateId) return Processor::MakeInterfaceRef<Surrogate>(this);
    if (id == EnumeratorProjector::kInterfaceId && projector) {
      return Processor::MakeInterfaceRef<EnumeratorProjector>(projector.get());
    }
    if (id == EnumeratorMarshaller::kInterfaceId && !offersMarshaller) return {};
    if (id == Enumerator::kInterfaceId) {
      return static_cast<Processor::RefObject*>(Inner().get())->GetInterface(id);
    }
    return Processor::InterfaceImplAnswer<EnumeratorMarshaller>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<EnumeratorMarshaller>();
  }
  Processor::ObjectTableId GetObjectId() override { return {1, 2}; }
  uint32_t TakeReference() override { return 0; }
  void AddReference() override {}
  uint32_t GetContext() override { return type_; }
  const KestrumHandlerTable* GetHandlerTable() override { return nullptr; }
  ResultRef<Processor::RefObject> GetChunkOwner() override { return {}; }

  int queries = 0;
  bool offersMarshaller = true;
  ResultRef<EnumeratorProjector> projector;

 private:
  ResultRef<EnumeratorMarshaller> Inner() const {
    return Processor::InterfaceCast<EnumeratorMarshaller>(InterfaceRef(inner_));
  }
  uint32_t type_;
  InterfaceRef inner_;
};

template <typename E>
inline InterfaceRef LocalMarshallerOf(TypedEnumeratorBase<E>* typed) {
  return static_cast<Processor::RefObject*>(static_cast<Enumerator*>(typed))
      ->GetInterface(EnumeratorMarshaller::kInterfaceId);
}

template <typename E>
ResultRef<RemoteMarshaller> RemoteOver(uint32_t type, TypedEnumeratorBase<E>* typed) {
  return ResultRef<RemoteMarshaller>::Adopt(
      new RemoteMarshaller(type, LocalMarshallerOf<E>(typed)));
}

// Typed as the marshaller when it offers one, else as its plain object.
inline InterfaceRef RefOfRemote(const ResultRef<RemoteMarshaller>& remote) {
  if (!remote->offersMarshaller) {
    return Processor::MakeInterfaceRef<Processor::RefObject>(
        static_cast<Processor::RefObject*>(static_cast<EnumeratorMarshaller*>(remote.get())));
  }
  return Processor::MakeInterfaceRef<EnumeratorMarshaller>(remote.get());
}

// Which form the factory made.
enum class Route { kStream, kObject };

template <typename E>
Route RouteOf(const ResultRef<TypedEnumeratorBase<E>>& made) {
  if (dynamic_cast<StreamTypedEnumerator<E>*>(made.get()) != nullptr) return Route::kStream;
  EXPECT_NE(dynamic_cast<EnumeratorObject<E>*>(made.get()), nullptr);
  return Route::kObject;
}

}  // namespace Kestrum::testing
