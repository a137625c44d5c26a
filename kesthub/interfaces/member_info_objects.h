// The classes of the member objects of member_info.h, for the object
// protocol to derive from: the unbound info objects over record entries,
// their bound forms, the views that give a read-write property its write
// face, the parameter and argument objects. Every object is counted, made
// with a count of 1 and immutable after construction except for argument
// frames, which belong to the caller that fills them.
#pragma once

#include <cstdint>
#include <string>

#include "core/member_ref.h"
#include "interfaces/member_info.h"

namespace Processor {

class ParameterInfoObject : public virtual ParameterInfo {
 public:
  explicit ParameterInfoObject(const ParameterRecord& record) noexcept : record_(&record) {}
  InterfaceRef GetInterface(uint32_t id) override { return AnswerOneOf<ParameterInfo>(this, id); }
  void* FindInterface(uint32_t id) noexcept override { return FindOneOf<ParameterInfo>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ParameterInfo>(); }
  std::string GetName() override { return record_->name; }
  ValueDescriptor GetType() override;
  Variant GetDefault() override { return ParameterDefault(*record_); }
  bool IsOptional() override { return (record_->optional & 0xff) != 0; }

 protected:
  const ParameterRecord* record_;
};

// The face of one element of an argument frame: the parameter's info, and
// the value of its slot in the frame, read and written in place. Its owner
// keeps the frame; the derived class says how the owner is held.
class ArgumentSlotFace : public ParameterInfoObject, public virtual ThreadMessageTarget {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<ThreadMessageTarget, ParameterInfo>(this, id);
  }
  void* FindInterface(uint32_t id) noexcept override {
    return FindOneOf<ThreadMessageTarget, ParameterInfo>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ThreadMessageTarget>(); }
  Variant GetValue() override { return *slot_; }
  bool SetValue(const Variant& value) override {
    *slot_ = value;
    return true;
  }

 protected:
  ArgumentSlotFace(const ParameterRecord& record, Variant* slot) noexcept
      : ParameterInfoObject(record), slot_(slot) {}

 private:
  Variant* slot_;
};

// One element of an owner's argument frame. Keeps its owner alive, so that
// it stays usable however long the caller holds it.
class ArgumentSlotObject final : public ArgumentSlotFace {
 public:
  ArgumentSlotObject(RefObject* owner, const ParameterRecord& record, Variant* slot) noexcept
      : ArgumentSlotFace(record, slot), owner_(owner) {}

 private:
  ResultRef<RefObject> owner_;
};

// One element of a bound member's frame that lives inside the member and is
// handed out again each time its argument is found, so that filling a call
// by name makes no object. While handed out (a count above 0) it holds one
// reference on its member, taken at the hand-out and let go when its own
// count reaches 0; parked (count 0) it holds nothing and goes with the
// member. Found on the thread that fills the member's frame; its references
// may be let go on any thread.
class EmbeddedArgumentSlot final : public ArgumentSlotFace {
 public:
  // Handed out: the caller has added the reference on `owner` it keeps.
  EmbeddedArgumentSlot(RefObject* owner, const ParameterRecord& record, Variant* slot) noexcept
      : ArgumentSlotFace(record, slot), owner_(owner) {}
  // Parks instead of deleting: the member owns the memory.
  void Destroy() noexcept override;
  // Hands the slot out again with a reference added: one more holder while
  // it is out, else taken from its parking (its member's reference taken
  // anew, weak links to the earlier hand-out already cleared). False in the
  // moment between its last release and its parking, when the caller makes
  // a slot object of its own.
  bool HandOutAgain() noexcept;

 private:
  RefObject* owner_;
  bool parked_ = false;  // atomically
};

class MethodInfoObject : public virtual MethodInfo, public virtual InterfaceIdSource {
 public:
  MethodInfoObject(const MethodRecord& record, uint32_t interfaceId) noexcept
      : record_(&record), interfaceId_(interfaceId) {}
  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<MethodInfo, RemoteProxy, PlainInterface, InterfaceIdSource>(this, id);
  }
  void* FindInterface(uint32_t id) noexcept override {
    return FindOneOf<MethodInfo, RemoteProxy, PlainInterface, InterfaceIdSource>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<MethodInfo>(); }
  uint32_t GetId() override { return record_->id; }
  std::string GetName() override { return record_->name; }
  ValueDescriptor GetType() override;
  // Method parameters always compare exactly; the flag is accepted only.
  ResultRef<ParameterInfo> FindParameter(std::string_view name, bool ignoreCase) override;
  uint32_t GetParameterCount() override { return record_->parameterCount; }
  InfoCursorPtr CreateCursor(uint32_t kind) override;
  uint32_t GetInterfaceId() override { return interfaceId_; }
  const MethodRecord& Record() const noexcept { return *record_; }

 protected:
  const MethodRecord* record_;
  uint32_t interfaceId_;
};

// The part every property object shares. GetId is the getter id, except
// for a property that can only be written.
class PropertyInfoCore : public virtual RemoteProxy, public virtual InterfaceIdSource {
 public:
  PropertyInfoCore(const PropertyRecord& record, uint32_t interfaceId) noexcept
      : record_(&record), interfaceId_(interfaceId) {}
  uint32_t GetId() override {
    return record_->getter != nullptr ? record_->getterId : record_->setterId;
  }
  std::string GetName() override { return record_->name; }
  ValueDescriptor GetType() override;
  uint32_t GetInterfaceId() override { return interfaceId_; }
  const PropertyRecord& Record() const noexcept { return *record_; }
  bool IsDefault() const noexcept { return record_->flag == kPropertyDefault; }
  // Writes through the bound object; the unbound forms cannot.
  virtual bool WriteValue(const Variant& value);

 protected:
  const PropertyRecord* record_;
  uint32_t interfaceId_;
};

class ReadablePropertyInfoObject : public PropertyInfoCore,
                                   public virtual RemoteProxyExtension,
                                   public virtual DefaultProperty {
 public:
  using PropertyInfoCore::PropertyInfoCore;
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<RemoteProxyExtension>(); }
};

class WritablePropertyInfoObject : public PropertyInfoCore,
                                   public virtual MemberBindingTarget,
                                   public virtual DefaultProperty {
 public:
  using PropertyInfoCore::PropertyInfoCore;
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<MemberBindingTarget>(); }
};

// Answers MemberBindingTarget through a new SetterView each time, so that
// its read face (the getter id) and write face (the setter id) are two
// objects.
class ReadWritePropertyInfoObject : public PropertyInfoCore,
                                    public virtual RemoteProxyExtension,
                                    public virtual DefaultProperty {
 public:
  using PropertyInfoCore::PropertyInfoCore;
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<RemoteProxyExtension>(); }
};

// The write face of a read-write property: the setter id, the name and type
// of the property while it lives; with `canSet` it also writes through the
// property's bound object.
class SetterView final : public virtual PropertySetter {
 public:
  SetterView(PropertyInfoCore* property, bool canSet) noexcept;
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override {
    return canSet_ ? MetaClassOf<PropertySetter>() : MetaClassOf<MemberBindingTarget>();
  }
  uint32_t GetId() override { return setterId_; }
  std::string GetName() override;
  ValueDescriptor GetType() override;
  // Raises the null-reference error when the property is gone.
  bool Set(const Variant& value) override;

 private:
  MemberRefPtr<PropertyInfoCore> property_;
  uint32_t setterId_;
  bool canSet_;
};

// The object a bound member acts on: a weak collector link (the member does
// not keep it alive) and the pair it was given through.
class ObjectBinding {
 public:
  ObjectBinding(RefObject* owner, const InterfaceRef& object) noexcept;
  // The object alive for the call; raises the null-reference error when it
  // is gone.
  ResultRef<RefObject> Lock() const { return link_.Deref(); }
  void* Object() const noexcept { return pair_.object; }
  MetaClass* Meta() const noexcept { return pair_.metaclass; }

 private:
  MemberRefPtr<RefObject, kMemberWeak> link_;
  InterfacePair pair_;
};

class BoundMethodObject final : public MethodInfoObject, public virtual MethodInvoker {
 public:
  BoundMethodObject(const InterfaceRef& object, const MethodRecord& record, uint32_t interfaceId);
  ~BoundMethodObject() override;
  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<MethodInvoker, MethodInfo, RemoteProxy, PlainInterface, InvocableMember>(
        this, id);
  }
  void* FindInterface(uint32_t id) noexcept override {
    return FindOneOf<MethodInvoker, MethodInfo, RemoteProxy, PlainInterface, InvocableMember>(this,
                                                                                              id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<MethodInvoker>(); }
  // Exact names; the flag is not used.
  ResultRef<ThreadMessageTarget> FindArgument(std::string_view name, bool ignoreCase) override;
  InfoCursorPtr CreateCursor(uint32_t kind) override;
  bool Call(Variant& result) override;
  // The same call with the caller's arguments (one per parameter), leaving
  // this member's frame alone: requests that share one member object each
  // bring a frame of their own. Any thread.
  bool CallWith(Variant* arguments, Variant& result);
  ArgumentFrame& Frame() noexcept { return frame_; }

 private:
  ObjectBinding binding_;
  ArgumentFrame frame_;
  // The slots FindArgument hands out, for frames of up to kInlineArguments,
  // each made on its first hand-out (bit i of slotsMade_; changed only by
  // the thread that fills the frame, read again by the destructor).
  alignas(EmbeddedArgumentSlot) unsigned char slots_[kInlineArguments][sizeof(EmbeddedArgumentSlot)];
  uint32_t slotsMade_ = 0;
};

// A constructor entry; named "CreateInstance" or "CreateBy" + parameters.
class ConstructorInfoObject final : public virtual ConstructorInfo {
 public:
  ConstructorInfoObject(const ConstructorRecord& record, uint32_t interfaceId);
  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<ConstructorInfo, MethodInfo, RemoteProxy, PlainInterface, InvocableMember>(
        this, id);
  }
  void* FindInterface(uint32_t id) noexcept override {
    return FindOneOf<ConstructorInfo, MethodInfo, RemoteProxy, PlainInterface, InvocableMember>(
        this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<ConstructorInfo>(); }
  uint32_t GetId() override { return record_->id; }
  std::string GetName() override { return ConstructorName(*record_); }
  ValueDescriptor GetType() override { return {TInterface, interfaceId_}; }
  ResultRef<ParameterInfo> FindParameter(std::string_view name, bool ignoreCase) override;
  uint32_t GetParameterCount() override { return record_->parameterCount; }
  InfoCursorPtr CreateCursor(uint32_t kind) override;
  // Names compare ignoring ASCII case when asked.
  ResultRef<ThreadMessageTarget> FindArgument(std::string_view name, bool ignoreCase) override;
  Variant Construct() override;
  // Construct with the caller's arguments (one per parameter); this
  // member's frame is left alone. Any thread.
  Variant ConstructWith(Variant* arguments);
  const ConstructorRecord& Record() const noexcept { return *record_; }
  ArgumentFrame& Frame() noexcept { return frame_; }

 private:
  const ConstructorRecord* record_;
  uint32_t interfaceId_;
  ArgumentFrame frame_;
};
using MemberInfoItem = ConstructorInfoObject;

class BoundReadablePropertyObject final : public ReadablePropertyInfoObject,
                                          public virtual RemoteProxyExtension2 {
 public:
  BoundReadablePropertyObject(const InterfaceRef& object, const PropertyRecord& record,
                              uint32_t interfaceId);
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<RemoteProxyExtension2>(); }
  Variant Get() override;

 private:
  ObjectBinding binding_;
};

class BoundWritablePropertyObject final : public WritablePropertyInfoObject,
                                          public virtual PropertySetter {
 public:
  BoundWritablePropertyObject(const InterfaceRef& object, const PropertyRecord& record,
                              uint32_t interfaceId);
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<PropertySetter>(); }
  bool Set(const Variant& value) override { return WriteValue(value); }
  bool WriteValue(const Variant& value) override;

 private:
  ObjectBinding binding_;
};

class BoundReadWritePropertyObject final : public PropertyInfoCore,
                                           public virtual ReadWriteProperty,
                                           public virtual DefaultProperty {
 public:
  BoundReadWritePropertyObject(const InterfaceRef& object, const PropertyRecord& record,
                               uint32_t interfaceId);
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<ReadWriteProperty>(); }
  Variant Get() override;
  bool Set(const Variant& value) override { return WriteValue(value); }
  bool WriteValue(const Variant& value) override;

 private:
  ObjectBinding binding_;
};

}  // namespace Processor
