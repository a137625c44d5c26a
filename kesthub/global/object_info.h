// The membership test by interface name: "Kestrum.ObjectInfo" (made by the
// registry for any object) and the test GlobalIsMemberOf runs for an object
// passed as a value. Only the object's primary interface (the one its
// metaclass names) and that interface's bases count.
#pragma once

#include <cstdint>
#include <string>

#include "global/global_services.h"

namespace Kestrum {

// A base visitor that stops at the interface named `name`, compared
// exactly. Lives on the caller's stack.
class NameMatchVisitor final : public Processor::BaseVisitor {
 public:
  explicit NameMatchVisitor(std::string_view name) noexcept : name_(name) {}
  bool Visit(Processor::InterfacePair base) override;

 private:
  std::string_view name_;
};

// The ObjectInfo of one object. It does not keep the object: once the
// object is gone every answer is false. Any thread.
class ObjectInfoImpl final : public virtual ObjectInfo {
 public:
  explicit ObjectInfoImpl(Processor::RefObject* object) noexcept : object_(this, object) {}

  Processor::InterfaceRef GetInterface(uint32_t id) override {
    return StandaloneAnswer<ObjectInfo>(this, id);
  }
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ObjectInfo>();
  }
  bool IsMemberOf(const std::string& clsname) override;

 private:
  Processor::MemberRefPtr<Processor::RefObject, Processor::kMemberWeak> object_;
};

// True when the object's primary interface, or one of its bases, is named
// `clsname`. Null: false.
bool ObjectIsMemberOf(Processor::RefObject* object, std::string_view clsname);

// The test of GlobalIsMemberOf: false unless `obj` holds an object; the
// object's ObjectInfo (a proxy's for an object held elsewhere) answers.
bool ValueIsMemberOf(const Processor::Variant& obj, const std::string& clsname);

// The registry's maker of "Kestrum.ObjectInfo" for any object.
Processor::InterfaceRef CreateObjectInfo(const Processor::InterfaceRef& parent);

}  // namespace Kestrum
