#include "streams/exported_object_entry.h"

#include "bus/object_table.h"
#include "interfaces/interface_cast.h"

namespace Processor {

ExportedObjectEntry::ExportedObjectEntry(ObjectTable& table, const InterfaceRef& object)
    : table_(this, &table),
      dispatcher_(this),
      target_(this, InterfaceRef::ToRefObject(object).get()),
      view_(object.Pair()) {}

ExportedObjectEntry::~ExportedObjectEntry() {
  dispatcher_.ReleaseMember();
  table_.ReleaseMember();
  target_.ReleaseMember();
}

MetaClass* ExportedObjectEntry::GetMetaClass() const { return MetaClassOf<ExtensibleObject>(); }

InterfaceRef ExportedObjectEntry::GetObject() {
  ResultRef<RefObject> target = target_.Deref();
  target.Detach();  // the view's metaclass counts the same object
  return InterfaceRef::Adopt(view_.object, view_.metaclass);
}

bool ExportedObjectEntry::AdjustCount(int32_t delta) {
  return __atomic_add_fetch(&count_, delta, __ATOMIC_SEQ_CST) < 1;
}

ResultRef<MemberDispatcher> ExportedObjectEntry::Dispatcher() {
  ResultRef<MemberDispatcher> cached = dispatcher_.Resolve();
  if (cached) return cached;
  ResultRef<MemberDispatcher> made = QueryInterface<MemberDispatcher>(GetObject());
  if (made) dispatcher_.Assign(made.get());
  return made;
}

InterfaceRef ExportedObjectEntry::GetInterface(uint32_t id) {
  switch (id) {
    case kRootInterfaceId: return MakeInterfaceRef<RefObject>(this);
    case ExtensibleObject::kInterfaceId: return MakeInterfaceRef<ExtensibleObject>(this);
    case kSurrogateId: return {};
    case kMemberDispatcherId: {
      ResultRef<MemberDispatcher> dispatcher = Dispatcher();
      if (!dispatcher) return {};
      return InterfaceRef::Adopt(static_cast<MemberDispatcher*>(dispatcher.Detach()),
                                 MetaClassOf<MemberDispatcher>());
    }
    default: {
      const ResultRef<RefObject> target = target_.Resolve();
      if (!target) return {};
      return target->GetInterface(id);
    }
  }
}

}  // namespace Processor
