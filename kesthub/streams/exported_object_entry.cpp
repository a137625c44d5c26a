#include "streams/exported_object_entry.h"

#include "bus/object_table.h"
#include "interfaces/interface_cast.h"

namespace Processor {

ExportedObjectEntry::ExportedObjectEntry(ObjectTable& /*table*/, const InterfaceRef& object)
    : target_(this, InterfaceRef::ToRefObject(object).get()), view_(object.Pair()) {}

ExportedObjectEntry::~ExportedObjectEntry() {
  delete __atomic_load_n(&dispatcher_, __ATOMIC_ACQUIRE);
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
  MemberRefPtr<MemberDispatcher>* cell = __atomic_load_n(&dispatcher_, __ATOMIC_ACQUIRE);
  if (cell != nullptr) {
    ResultRef<MemberDispatcher> cached = cell->Resolve();
    if (cached) return cached;
  }
  ResultRef<MemberDispatcher> made = QueryInterface<MemberDispatcher>(GetObject());
  if (!made) return made;
  if (cell == nullptr) {
    auto* fresh = new MemberRefPtr<MemberDispatcher>(this);
    MemberRefPtr<MemberDispatcher>* expected = nullptr;
    if (__atomic_compare_exchange_n(&dispatcher_, &expected, fresh, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      cell = fresh;
    } else {
      delete fresh;  // another caller made the cell first
      cell = expected;
    }
  }
  cell->Assign(made.get());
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
