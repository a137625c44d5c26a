/*
 * Turns static reflection records into counted member objects, and runs the handlers those records
 * point to. The Make functions pick a class by what the record offers and whether an object is
 * bound; cursors and name lookups hand out parameters or argument slots. A slot points into its
 * member's argument frame, so a value stored through it is what the next Call or Construct passes.
 * Bound members keep a link to their object and hold it through a lock while a handler runs.
 * InvokeMethodWithFrame calls a handler directly, with a temporary frame and no member object.
 */
#include "interfaces/member_info.h"

#include "core/error.h"
#include "interfaces/member_info_objects.h"

namespace Processor {
namespace {

// The interface id is kept for TInterface alone; other types get 0, whatever the record holds.
ValueDescriptor Describe(uint32_t type, uint32_t interfaceId) noexcept {
  return {type, type == TInterface ? interfaceId : 0};
}

// Parameters (or, over a frame, argument slots) of one entry, in order.
// Points at the info object that made it without a reference of its own:
// usable while that object lives. Steps stop one place before the first
// and at the end, where the cursor is invalid, so that no step leads it
// outside the list.
class ParameterCursor final : public InfoCursor {
 public:
  ParameterCursor(const ParameterRecord* first, uint32_t count, RefObject* frameOwner,
                  Variant* frame) noexcept
      : first_(first), count_(static_cast<int32_t>(count)), frameOwner_(frameOwner),
        frame_(frame) {}
  void StepBack() override {
    if (index_ > -1) --index_;
  }
  void Next() override {
    if (index_ < count_) ++index_;
  }
  bool IsValid() override { return index_ >= 0 && index_ < count_; }
  ResultRef<RefObject> CurrentItem() override {
    if (!IsValid()) return {};
    const ParameterRecord& parameter = first_[index_];
    // With a frame the caller gets a writable slot over the value at the same index; without one,
    // a plain view of the record.
    if (frame_ != nullptr) {
      return ResultRef<RefObject>::Adopt(
          new ArgumentSlotObject(frameOwner_, parameter, frame_ + index_));
    }
    return ResultRef<RefObject>::Adopt(new ParameterInfoObject(parameter));
  }

 private:
  const ParameterRecord* first_;
  // Signed, so that index -1 compares as less than the count. As an unsigned comparison, Next
  // could not leave the place before the first entry.
  int32_t count_;
  RefObject* frameOwner_;
  Variant* frame_;
  int32_t index_ = 0;
};

// Walks three lists as one sequence, with a counter for each. The current member is in the first
// list whose counter has not reached its end. StepBack leaves the position as it is.
class MemberCursor final : public InfoCursor {
 public:
  MemberCursor(uint32_t interfaceId, const InterfaceRecord& record) noexcept
      : record_(&record), interfaceId_(interfaceId), link_(nullptr) {}
  MemberCursor(const InterfaceRef& object, const InterfaceRecord& record) noexcept
      : record_(&record), interfaceId_(object.Id()), bound_(true),
        link_(nullptr, object.BorrowTarget()), pair_(object.Pair()) {}

  void StepBack() override {}
  void Next() override {
    // With 2 methods, 1 property and 1 constructor, the second step sets method_ to 2, which makes
    // property 0 current without a further step. The third step reaches the constructor and the
    // fourth makes the cursor invalid.
    if (method_ < record_->methodCount) {
      method_++;
    } else if (property_ < record_->propertyCount) {
      property_++;
    } else {
      constructor_++;
    }
  }
  bool IsValid() override {
    return method_ < record_->methodCount || property_ < record_->propertyCount ||
           constructor_ < record_->constructorCount;
  }
  ResultRef<RefObject> CurrentItem() override {
    ResultRef<RemoteProxy> member;
    // Held until the member is made, because Bound() works on the raw pair and needs the object
    // alive. If the object is gone, the cursor goes on with unbound members instead of stopping.
    ResultRef<RefObject> alive = bound_ ? link_.Resolve() : ResultRef<RefObject>();
    if (method_ < record_->methodCount) {
      const MethodRecord& m = record_->methods[method_];
      member = alive ? MakeBoundMethodMember(Bound(), m, interfaceId_)
                     : MakeMethodMember(m, interfaceId_);
    } else if (property_ < record_->propertyCount) {
      const PropertyRecord& p = record_->properties[property_];
      member = alive ? MakeBoundPropertyMember(Bound(), p, interfaceId_)
                     : MakePropertyMember(p, interfaceId_);
    } else if (constructor_ < record_->constructorCount) {
      member = MakeConstructorMember(record_->constructors[constructor_], interfaceId_);
    }
    // Empty when the cursor is past the end, since no branch above made a member.
    return ResultRef<RefObject>(member.get());
  }

 private:
  // A pair over the bound object without a reference of its own; the
  // member objects take theirs.
  InterfaceRef Bound() const {
    // The reference taken here is the one the adopted pair gives back when it is dropped.
    pair_.metaclass->AddRef(pair_.object);
    return InterfaceRef::Adopt(pair_.object, pair_.metaclass);
  }

  const InterfaceRecord* record_;
  uint32_t interfaceId_;
  bool bound_ = false;
  MemberRefPtr<RefObject> link_;
  InterfacePair pair_{};
  uint32_t method_ = 0;
  uint32_t property_ = 0;
  uint32_t constructor_ = 0;
};

// Returns a new slot object for the first parameter whose name matches, or empty if none does. The
// parameter and frame indexes are the same, so a match on the third parameter gives a slot over
// frame + 2.
ResultRef<ThreadMessageTarget> FindSlot(RefObject* owner, const ParameterRecord* parameters,
                                        uint32_t count, Variant* frame, std::string_view name,
                                        bool ignoreCase) {
  for (uint32_t i = 0; i < count; i++) {
    const bool match = ignoreCase ? NamesEqualIgnoringCase(parameters[i].name, name)
                                  : std::string_view(parameters[i].name) == name;
    if (match) {
      return ResultRef<ThreadMessageTarget>::Adopt(
          new ArgumentSlotObject(owner, parameters[i], frame + i));
    }
  }
  return {};
}

}  // namespace

Variant ParameterDefault(const ParameterRecord& parameter) {
  Variant value;
  // The low byte alone decides whether the parameter is optional: 0x101 counts as optional, 0x100
  // does not.
  if ((parameter.optional & 0xff) != 0 && parameter.defaultValue != nullptr) {
    parameter.defaultValue(&value);
  }
  return value;
}

// Expects `given` to be at most `count`, which the ArgumentFrame constructor ensures. Slots past
// `given` keep their default-constructed value.
Variant* ArgumentFrame::MakeOnHeap(uint32_t count, const Variant* arguments, uint32_t given) {
  Variant* data = new Variant[count];
  try {
    for (uint32_t i = 0; i < given; i++) data[i] = arguments[i];
  } catch (...) {
    // The frame's constructor has not finished at this point, so its destructor will not run and
    // the array must be freed here.
    delete[] data;
    throw;
  }
  return data;
}

ValueDescriptor ParameterInfoObject::GetType() {
  return Describe(record_->valueType, record_->interfaceId);
}

ValueDescriptor MethodInfoObject::GetType() {
  return Describe(record_->resultType, record_->resultInterfaceId);
}

// Compares names exactly; the case flag is ignored.
ResultRef<ParameterInfo> MethodInfoObject::FindParameter(std::string_view name, bool) {
  for (uint32_t i = 0; i < record_->parameterCount; i++) {
    if (std::string_view(record_->parameters[i].name) == name) {
      return MakeParameterInfo(record_->parameters[i]);
    }
  }
  return {};
}

// Null for a kind other than 0 and for a method without parameters, so the caller must test the
// result. Passing no frame makes the cursor yield parameter views rather than slots.
InfoCursorPtr MethodInfoObject::CreateCursor(uint32_t kind) {
  if (kind != 0 || record_->parameterCount == 0) return nullptr;
  return std::make_unique<ParameterCursor>(record_->parameters, record_->parameterCount, nullptr,
                                           nullptr);
}

ValueDescriptor PropertyInfoCore::GetType() {
  return Describe(record_->valueType, record_->interfaceId);
}

// The unbound forms have no object to write to, so this version raises an error; the bound
// writable forms replace it with a call of the setter.
bool PropertyInfoCore::WriteValue(const Variant&) { ThrowNullReference(); }

InterfaceRef ReadablePropertyInfoObject::GetInterface(uint32_t id) {
  // Handled ahead of the general list because the answer depends on the record: a property that is
  // not the default one gives an empty reference.
  if (id == kDefaultPropertyId) return IsDefault() ? MakeInterfaceRef<DefaultProperty>(this) : InterfaceRef();
  return AnswerOneOf<RemoteProxyExtension, RemoteProxy, InterfaceIdSource>(this, id);
}

InterfaceRef WritablePropertyInfoObject::GetInterface(uint32_t id) {
  if (id == kDefaultPropertyId) return IsDefault() ? MakeInterfaceRef<DefaultProperty>(this) : InterfaceRef();
  return AnswerOneOf<MemberBindingTarget, RemoteProxy, InterfaceIdSource>(this, id);
}

InterfaceRef ReadWritePropertyInfoObject::GetInterface(uint32_t id) {
  if (id == kDefaultPropertyId) return IsDefault() ? MakeInterfaceRef<DefaultProperty>(this) : InterfaceRef();
  // Answered by a separate view instead of this object. The returned reference keeps the view
  // alive after the local one is dropped.
  if (id == kMemberBindingTargetId) {
    auto view = ResultRef<SetterView>::Adopt(new SetterView(this, false));
    return MakeInterfaceRef<MemberBindingTarget>(view.get());
  }
  return AnswerOneOf<RemoteProxyExtension, RemoteProxy, InterfaceIdSource>(this, id);
}

// The setter id is copied while the property is at hand; name and type are looked up through the
// link on each call.
SetterView::SetterView(PropertyInfoCore* property, bool canSet) noexcept
    : property_(this, property), setterId_(property->Record().setterId), canSet_(canSet) {}

InterfaceRef SetterView::GetInterface(uint32_t id) {
  if (canSet_) return AnswerOneOf<PropertySetter, MemberBindingTarget, RemoteProxy>(this, id);
  return AnswerOneOf<MemberBindingTarget, RemoteProxy>(this, id);
}

std::string SetterView::GetName() {
  // The counted reference keeps the property alive during the call; once it is gone the name is
  // empty.
  ResultRef<PropertyInfoCore> property = property_.Resolve();
  return property ? property->GetName() : std::string();
}

ValueDescriptor SetterView::GetType() {
  ResultRef<PropertyInfoCore> property = property_.Resolve();
  return property ? property->GetType() : ValueDescriptor{TEmpty, 0};
}

bool SetterView::Set(const Variant& value) {
  // A view made without the right to set refuses before it looks at the property.
  if (!canSet_) ThrowNullReference();
  return property_.Deref()->WriteValue(value);
}

// Stores the object's raw pair beside the link. The pair holds no count, so callers keep the
// result of Lock() for as long as they use Object().
ObjectBinding::ObjectBinding(RefObject* owner, const InterfaceRef& object) noexcept
    : link_(owner, object.BorrowTarget()), pair_(object.Pair()) {}

void EmbeddedArgumentSlot::Destroy() noexcept {
  // The collector forgets this hand-out: weak links to it are cleared, as
  // they would be for an object deleted.
  if (const GCHandle handle = CollectorHandle(); handle != 0) GCReleaseObject(handle, 0);
  // Read before the slot is parked, because from then on the slot may already belong to its next
  // holder.
  RefObject* const owner = owner_;
  // From here another thread may hand the slot out again; the member stays
  // alive until the release below, so the slot's memory does too. What
  // this hand-out's holders did comes before the next hand-out.
  KESTHUB_HAPPENS_BEFORE(&parked_);
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  __atomic_store_n(&parked_, true, __ATOMIC_RELEASE);
  KESTHUB_ATOMIC_ACCESS_END();
  // Must come last: this may be the final reference to the member, and the slot's memory goes with
  // it.
  owner->Release();
}

// Tries to give the caller a reference to this slot. It succeeds if the slot is still held, or if
// it is parked and this thread claims it. False means that another thread claimed it first or that
// Destroy has not parked it yet.
bool EmbeddedArgumentSlot::HandOutAgain() noexcept {
  if (TryAddRef()) return true;
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  // The exchange lets one thread win a parked slot, and its acquire side pairs with the release
  // store in Destroy, so the former holder's writes are visible here.
  const bool parked = __atomic_exchange_n(&parked_, false, __ATOMIC_ACQ_REL);
  KESTHUB_ATOMIC_ACCESS_END();
  if (!parked) return false;
  KESTHUB_HAPPENS_AFTER(&parked_);
  // Parked: nothing else can count it until this hand-out returns it.
  owner_->AddRef();
  if (const GCHandle handle = CollectorHandle(); handle != 0) GCReuseObject(handle);
  AddRef();  // from 0: the caller's reference
  return true;
}

// The frame gets one empty slot per parameter at once; the slot objects over it are built when
// FindArgument first asks for them.
BoundMethodObject::BoundMethodObject(const InterfaceRef& object, const MethodRecord& record,
                                     uint32_t interfaceId)
    : MethodInfoObject(record, interfaceId), binding_(this, object),
      frame_(record.parameterCount) {}

BoundMethodObject::~BoundMethodObject() {
  // Every slot is parked: a slot handed out holds this member.
  for (uint32_t i = 0; i < kInlineArguments; i++) {
    // slots_ is raw storage, so the slots built in it need an explicit destructor call and the
    // others must be left alone. A slotsMade_ of binary 101 means that slots 0 and 2 exist.
    if ((slotsMade_ & (1u << i)) != 0) reinterpret_cast<EmbeddedArgumentSlot*>(slots_[i])->~EmbeddedArgumentSlot();
  }
}

// Finds a parameter by exact name and returns a slot over its place in the frame. Up to
// kInlineArguments parameters use slots embedded in this object, which saves an allocation; with
// more, each lookup allocates one. slotsMade_ is not atomic, so lookups on one member must not run
// at the same time.
ResultRef<ThreadMessageTarget> BoundMethodObject::FindArgument(std::string_view name, bool) {
  const uint32_t count = record_->parameterCount;
  if (count > kInlineArguments) {
    return FindSlot(this, record_->parameters, count, frame_.Data(), name, false);
  }
  for (uint32_t i = 0; i < count; i++) {
    if (std::string_view(record_->parameters[i].name) != name) continue;
    auto* slot = reinterpret_cast<EmbeddedArgumentSlot*>(slots_[i]);
    if ((slotsMade_ & (1u << i)) == 0) {
      // This is the slot's reference to its member, given back at the end of
      // EmbeddedArgumentSlot::Destroy. Without it the member could be deleted under a slot still
      // in use.
      AddRefTo(this);
      // The global form: RefObject's own operator new allocates.
      ::new (static_cast<void*>(slots_[i]))
          EmbeddedArgumentSlot(this, record_->parameters[i], frame_.Data() + i);
      slotsMade_ |= 1u << i;
      return ResultRef<ThreadMessageTarget>::Adopt(slot);
    }
    if (slot->HandOutAgain()) return ResultRef<ThreadMessageTarget>::Adopt(slot);
    // The embedded slot could not be claimed, so a separate object stands in. It points at the
    // same place in the frame, so a value set through it reaches the same argument.
    return ResultRef<ThreadMessageTarget>::Adopt(
        new ArgumentSlotObject(this, record_->parameters[i], frame_.Data() + i));
  }
  return {};
}

InfoCursorPtr BoundMethodObject::CreateCursor(uint32_t kind) {
  if (kind != 0 || record_->parameterCount == 0) return nullptr;
  // Passing this member and its frame makes the cursor yield argument slots. The cursor takes no
  // reference, so the member must outlive it.
  return std::make_unique<ParameterCursor>(record_->parameters, record_->parameterCount, this,
                                           frame_.Data());
}

// The frame is not cleared afterwards, so values set through slots are still there for the next
// call.
bool BoundMethodObject::Call(Variant& result) { return CallWith(frame_.Data(), result); }

bool BoundMethodObject::CallWith(Variant* arguments, Variant& result) {
  // Unused by name, but it keeps the bound object alive until the handler has returned.
  ResultRef<RefObject> alive = binding_.Lock();
  Variant out;
  record_->handler(&out, binding_.Object(), arguments);
  // Written after the handler returns, so `result` keeps its old value if the handler throws, and
  // it may also be one of the arguments.
  result = std::move(out);
  return true;
}

ConstructorInfoObject::ConstructorInfoObject(const ConstructorRecord& record, uint32_t interfaceId)
    : record_(&record), interfaceId_(interfaceId), frame_(record.parameterCount) {}

ResultRef<ParameterInfo> ConstructorInfoObject::FindParameter(std::string_view name,
                                                              bool ignoreCase) {
  // Goes through FindArgument, so the parameter returned is a live slot over this constructor's
  // frame, not just a view of the record.
  ResultRef<ThreadMessageTarget> slot = FindArgument(name, ignoreCase);
  return ResultRef<ParameterInfo>(slot.get());
}

InfoCursorPtr ConstructorInfoObject::CreateCursor(uint32_t kind) {
  if (kind != 0 || record_->parameterCount == 0) return nullptr;
  return std::make_unique<ParameterCursor>(record_->parameters, record_->parameterCount, this,
                                           frame_.Data());
}

ResultRef<ThreadMessageTarget> ConstructorInfoObject::FindArgument(std::string_view name,
                                                                   bool ignoreCase) {
  return FindSlot(this, record_->parameters, record_->parameterCount, frame_.Data(), name,
                  ignoreCase);
}

Variant ConstructorInfoObject::Construct() { return ConstructWith(frame_.Data()); }

// A constructor handler takes no object, so nothing is locked here, unlike in the bound method and
// property calls.
Variant ConstructorInfoObject::ConstructWith(Variant* arguments) {
  Variant out;
  record_->handler(&out, arguments);
  return out;
}

BoundReadablePropertyObject::BoundReadablePropertyObject(const InterfaceRef& object,
                                                         const PropertyRecord& record,
                                                         uint32_t interfaceId)
    : ReadablePropertyInfoObject(record, interfaceId), binding_(this, object) {}

InterfaceRef BoundReadablePropertyObject::GetInterface(uint32_t id) {
  if (id == kDefaultPropertyId) return IsDefault() ? MakeInterfaceRef<DefaultProperty>(this) : InterfaceRef();
  return AnswerOneOf<RemoteProxyExtension2, RemoteProxyExtension, RemoteProxy, InterfaceIdSource>(
      this, id);
}

Variant BoundReadablePropertyObject::Get() {
  // Held across the getter for the same reason as in BoundMethodObject::CallWith:
  // binding_.Object() is a bare pointer.
  ResultRef<RefObject> alive = binding_.Lock();
  Variant out;
  record_->getter(&out, binding_.Object());
  return out;
}

BoundWritablePropertyObject::BoundWritablePropertyObject(const InterfaceRef& object,
                                                         const PropertyRecord& record,
                                                         uint32_t interfaceId)
    : WritablePropertyInfoObject(record, interfaceId), binding_(this, object) {}

InterfaceRef BoundWritablePropertyObject::GetInterface(uint32_t id) {
  if (id == kDefaultPropertyId) return IsDefault() ? MakeInterfaceRef<DefaultProperty>(this) : InterfaceRef();
  return AnswerOneOf<PropertySetter, MemberBindingTarget, RemoteProxy, InterfaceIdSource>(this, id);
}

// Runs the record's setter on the bound object. It returns true whenever it returns; a failing
// setter reports by throwing.
bool BoundWritablePropertyObject::WriteValue(const Variant& value) {
  ResultRef<RefObject> alive = binding_.Lock();
  record_->setter(binding_.Object(), value);
  return true;
}

BoundReadWritePropertyObject::BoundReadWritePropertyObject(const InterfaceRef& object,
                                                           const PropertyRecord& record,
                                                           uint32_t interfaceId)
    : PropertyInfoCore(record, interfaceId), binding_(this, object) {}

InterfaceRef BoundReadWritePropertyObject::GetInterface(uint32_t id) {
  if (id == kDefaultPropertyId) return IsDefault() ? MakeInterfaceRef<DefaultProperty>(this) : InterfaceRef();
  // The setter interface comes from a view that may set, and the view's Set leads back to
  // WriteValue here. MemberBindingTarget is answered by this object itself, whereas the unbound
  // read-write form uses a view for it.
  if (id == kPropertySetterId) {
    auto view = ResultRef<SetterView>::Adopt(new SetterView(this, true));
    return MakeInterfaceRef<PropertySetter>(view.get());
  }
  return AnswerOneOf<ReadWriteProperty, MemberBindingTarget, RemoteProxyExtension2,
                     RemoteProxyExtension, RemoteProxy, InterfaceIdSource>(this, id);
}

Variant BoundReadWritePropertyObject::Get() {
  ResultRef<RefObject> alive = binding_.Lock();
  Variant out;
  record_->getter(&out, binding_.Object());
  return out;
}

bool BoundReadWritePropertyObject::WriteValue(const Variant& value) {
  ResultRef<RefObject> alive = binding_.Lock();
  record_->setter(binding_.Object(), value);
  return true;
}

ResultRef<RemoteProxy> MakeMethodMember(const MethodRecord& method, uint32_t interfaceId) {
  return ResultRef<RemoteProxy>::Adopt(new MethodInfoObject(method, interfaceId));
}

ResultRef<RemoteProxy> MakePropertyMember(const PropertyRecord& property, uint32_t interfaceId) {
  // Both handlers are tested first; otherwise the getter test below would turn a read-write
  // property into a read-only one. A record without a getter falls through to the write-only form.
  if (property.getter != nullptr && property.setter != nullptr) {
    return ResultRef<RemoteProxy>::Adopt(new ReadWritePropertyInfoObject(property, interfaceId));
  }
  if (property.getter != nullptr) {
    return ResultRef<RemoteProxy>::Adopt(new ReadablePropertyInfoObject(property, interfaceId));
  }
  return ResultRef<RemoteProxy>::Adopt(new WritablePropertyInfoObject(property, interfaceId));
}

ResultRef<RemoteProxy> MakeConstructorMember(const ConstructorRecord& constructor,
                                             uint32_t interfaceId) {
  return ResultRef<RemoteProxy>::Adopt(new ConstructorInfoObject(constructor, interfaceId));
}

ResultRef<RemoteProxy> MakeBoundMethodMember(const InterfaceRef& object, const MethodRecord& method,
                                             uint32_t interfaceId) {
  return ResultRef<RemoteProxy>::Adopt(new BoundMethodObject(object, method, interfaceId));
}

// Makes the same choice as MakePropertyMember, in the same order, so that a property has the same
// access bound and unbound. A change to one belongs in the other.
ResultRef<RemoteProxy> MakeBoundPropertyMember(const InterfaceRef& object,
                                               const PropertyRecord& property,
                                               uint32_t interfaceId) {
  if (property.getter != nullptr && property.setter != nullptr) {
    return ResultRef<RemoteProxy>::Adopt(
        new BoundReadWritePropertyObject(object, property, interfaceId));
  }
  if (property.getter != nullptr) {
    return ResultRef<RemoteProxy>::Adopt(
        new BoundReadablePropertyObject(object, property, interfaceId));
  }
  return ResultRef<RemoteProxy>::Adopt(
      new BoundWritablePropertyObject(object, property, interfaceId));
}

ResultRef<ParameterInfo> MakeParameterInfo(const ParameterRecord& parameter) {
  return ResultRef<ParameterInfo>::Adopt(new ParameterInfoObject(parameter));
}

// The cursor keeps the address of the record, not a copy, so the record must outlive it.
InfoCursorPtr MakeMemberCursor(uint32_t interfaceId, const InterfaceRecord& record) {
  return std::make_unique<MemberCursor>(interfaceId, record);
}

InfoCursorPtr MakeMemberCursor(const InterfaceRef& object, const InterfaceRecord& record) {
  return std::make_unique<MemberCursor>(object, record);
}

void InvokeMethodWithFrame(const MethodRecord& method, void* object, const Variant* arguments,
                           uint32_t count, Variant& result) {
  const uint32_t parameters = method.parameterCount;
  // Checked before the frame is built, because ArgumentFrame cuts surplus arguments off without an
  // error.
  if (count > parameters) {
    throw Processor::Error(kSharedRaiserTagA, kSharedRaiserTagB, kErrorTooManyArguments,
                           "Too many parameters");
  }
  ArgumentFrame frame(parameters, arguments, count);
  Variant* slots = frame.Data();
  // With 3 parameters and 1 argument, slot 0 holds a copy of the argument, and slots 1 and 2 get
  // their defaults or stay TEmpty. The caller's array is not changed.
  for (uint32_t i = count; i < parameters; i++) {
    if ((method.parameters[i].optional & 0xff) != 0 && method.parameters[i].defaultValue) {
      slots[i] = ParameterDefault(method.parameters[i]);
    }
  }
  Variant out;
  method.handler(&out, object, slots);
  result = std::move(out);
}

// Each cast also matches derived classes, so bound members count as well. A null member gives
// false, since a dynamic_cast of null is null.
bool IsRecordMember(RemoteProxy* member) noexcept {
  return dynamic_cast<PropertyInfoCore*>(member) != nullptr ||
         dynamic_cast<MethodInfoObject*>(member) != nullptr ||
         dynamic_cast<ConstructorInfoObject*>(member) != nullptr;
}

}  // namespace Processor
