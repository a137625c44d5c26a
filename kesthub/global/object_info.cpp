/*
 * Answers whether an object is of a named interface by comparing names, the primary interface's
 * first and then those of its bases through a visitor. A value reaches the same walk through the
 * ObjectInfo its object answers with, which CreateObjectInfo builds around a weak reference.
 */
#include "global/object_info.h"

#include <cstring>

#include "interfaces/interface_variant.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::MetaClass;
using Processor::RefObject;
using Processor::ResultRef;

bool NameMatchVisitor::Visit(Processor::InterfacePair base) {
  return base.metaclass != nullptr && name_ == base.metaclass->GetName();
}

bool ObjectIsMemberOf(RefObject* object, std::string_view clsname) {
  if (object == nullptr) return false;
  // Only an object with interfaces names a primary one.
  const auto* face = dynamic_cast<const Processor::Interface*>(object);
  MetaClass* primary = face != nullptr ? face->GetMetaClass() : nullptr;
  if (primary == nullptr) return false;
  const InterfaceRef view = object->GetInterface(primary->GetId());
  if (view.Empty() || view.Meta() == nullptr) return false;
  if (clsname == view.Meta()->GetName()) return true;
  NameMatchVisitor visitor(clsname);
  return view.Meta()->VisitBases(view.Object(), visitor);
}

bool ObjectInfoImpl::IsMemberOf(const std::string& clsname) {
  // The resolved reference is held until the walk ends, so the object cannot go away midway; if it
  // is already gone, the null gives false.
  const ResultRef<RefObject> object = object_.Resolve();
  return ObjectIsMemberOf(object.get(), clsname);
}

bool ValueIsMemberOf(const Processor::Variant& obj, const std::string& clsname) {
  if (obj.Tag() != Processor::TInterface) return false;
  const InterfaceRef held = Processor::VariantInterface(obj);
  const ResultRef<ObjectInfo> info = Processor::QueryInterface<ObjectInfo>(held);
  if (!info) return false;
  return info->IsMemberOf(clsname);
}

InterfaceRef CreateObjectInfo(const InterfaceRef& parent) {
  const ResultRef<RefObject> object = InterfaceRef::ToRefObject(parent);
  if (!object) return {};
  // Detach hands the new object's one reference to the InterfaceRef, so the count is neither
  // raised again nor lost.
  auto info = ResultRef<ObjectInfo>::Adopt(new ObjectInfoImpl(object.get()));
  return InterfaceRef::Adopt(static_cast<void*>(info.Detach()), Processor::MetaClassOf<ObjectInfo>());
}

}  // namespace Kestrum
