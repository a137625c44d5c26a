// Invoke on the serving side (slot 8): the fast form, which hands the
// request to the served object's member dispatcher, and the element form,
// which binds value elements to a member object's parameters and calls it.
//
// A member object in the table is shared by every request that names it,
// so a call never fills the member's own argument frame: members made from
// a reflection record are called with a frame of the request's own (on the
// stack up to four arguments); any other member is bound and called
// through its interfaces under a lock of its own.
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "boundary/value_record.h"
#include "boundary/value_record_variant.h"
#include "core/error.h"
#include "interfaces/interface_cast.h"
#include "interfaces/member_info.h"
#include "interfaces/member_info_objects.h"
#include "remoting/direct_dispatch.h"
#include "remoting/object_protocol.h"
#include "remoting/object_table_handler.h"
#include "siblings/memhost/memhost.h"
#include "streams/exported_object_entry.h"

namespace Processor {

using namespace Protocol;

namespace {

constexpr uint64_t kCorruptLineTag = ServingLineTag(0x5a1e0201);
constexpr uint64_t kNotFoundLineTag = ServingLineTag(0x5a1e0202);
constexpr uint64_t kMemberNotFoundLineTag = ServingLineTag(0x5a1e0203);
constexpr uint64_t kInvokeFailedLineTag = ServingLineTag(0x5a1e0204);
constexpr uint64_t kBindLineTag = ServingLineTag(0x5a1e0205);
constexpr uint64_t kPropertyLineTag = ServingLineTag(0x5a1e0206);

constexpr uint32_t kErrorTooFewParameters = 0x120005;
constexpr uint32_t kErrorTooManyParameters = 0x120006;
constexpr uint32_t kErrorInvalidParameter = 0x12000a;
constexpr uint32_t kErrorInvokeFailed = 0x12000b;
constexpr uint32_t kErrorReadOnlyProperty = 0x12000c;
constexpr uint32_t kErrorRequiredParameter = 0x12001c;
constexpr uint32_t kErrorUnknownPropertyType = 0x120026;
// A parameter count that asks no check for missing required parameters.
constexpr uint32_t kUncheckedParameterCount = 0xffff;

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

[[noreturn]] void RaiseToken(uint64_t line, uint32_t code, const char16_t* text,
                             const std::string& token, const ErrorRecord* sub = nullptr) {
  throw Common::Error(MakeTokenError(LineTagA(line), LineTagB(line), code, text, sub,
                                     token.c_str()));
}

// Raised at `level` in the handler's trace first.
[[noreturn]] void RaiseTraced(Protocol::TraceLimit& traces, int32_t level, uint64_t line,
                              uint32_t code, const char16_t* text, const std::string& token) {
  ErrorRecordRef record =
      MakeTokenError(LineTagA(line), LineTagB(line), code, text, nullptr, token.c_str());
  traces.Trace(level, record.get());
  throw Common::Error(std::move(record));
}

[[noreturn]] void RaiseInvokeFailed() {
  RaiseToken(kInvokeFailedLineTag, kErrorInvokeFailed, u"Member invoke failed", "");
}

// The id of the metaclass of an entry's object (the class id of the
// "Member not found" token); the root metaclass stands for the interface.
uint32_t ClassIdOf(const InterfaceRef& ref) {
  const ResultRef<RefObject> base = InterfaceRef::ToRefObject(ref);
  auto* object = dynamic_cast<Interface*>(base.get());
  MetaClass* meta = object != nullptr ? object->GetMetaClass() : nullptr;
  const uint32_t id = meta != nullptr ? meta->Id() : 0;
  return id != kRootInterfaceId ? id : ref.Id();
}

bool IsArgument(uint32_t tag) { return IsValueElement(tag, kArgumentBase); }

// The argument a value element carries, TEmpty for the "no value" marker.
Variant ArgumentOf(const TaggedElementView& element) {
  // The 32-bit integers, most arguments, straight from the payload (the
  // walk checked its size; checked again for a view made by hand).
  if (element.PayloadSize() >= 4) {
    switch (element.WireType()) {
      case KestrumWireLong: return Variant(static_cast<int32_t>(element.PayloadU32()));
      case KestrumWireU32: return Variant(element.PayloadU32());
      default: break;
    }
  }
  ValueRecord record = ValueRecordFromElement(element);
  struct Held {
    ValueRecord& r;
    ~Held() { ValueRecord::Release(r); }
  } held{record};
  return VariantFromWire(record);
}

// The two binders, one for each way a member is called, answer what
// BindAndCall (which takes either as its type) asks: whether there are
// parameters, whether `index` is one, a value by position or by name
// (false when no parameter has that name), whether the one at `index` may
// be left out and its name, the declared count, and the call.

// A member made from a reflection record: the request's own frame. A
// parameter left out (or sent as "no value") is its default and never an
// earlier call's argument: the slots nothing was written to get their
// defaults just before the call.
class RecordBinder final {
 public:
  RecordBinder(BoundMethodObject* method, ConstructorInfoObject* constructor)
      : method_(method), constructor_(constructor),
        parameters_(method != nullptr ? method->Record().parameters
                                      : constructor->Record().parameters),
        count_(method != nullptr ? method->Record().parameterCount
                                 : constructor->Record().parameterCount),
        frame_(count_) {
    if (count_ > kTracked) {
      for (uint32_t i = 0; i < count_; i++) frame_.Data()[i] = ParameterDefault(parameters_[i]);
      written_ = ~uint32_t{0};
    }
  }
  bool HasParameters() const { return count_ != 0; }
  bool ValidAt(uint32_t index) const { return index < count_; }
  void SetAt(uint32_t index, Variant&& value) {
    frame_.Data()[index] = std::move(value);
    Written(index);
  }
  bool SetByName(std::string_view name, Variant&& value) {
    for (uint32_t i = 0; i < count_; i++) {
      if (std::string_view(parameters_[i].name) == name) {
        frame_.Data()[i] = std::move(value);
        Written(i);
        return true;
      }
    }
    return false;
  }
  bool OptionalAt(uint32_t index, std::string& name) const {
    name = parameters_[index].name;
    return (parameters_[index].optional & 0xff) != 0;
  }
  uint32_t DeclaredCount() const { return count_; }
  Variant Run() {
    for (uint32_t i = 0; i < count_ && written_ != ~uint32_t{0}; i++) {
      if ((written_ & (uint32_t{1} << i)) == 0) frame_.Data()[i] = ParameterDefault(parameters_[i]);
    }
    if (constructor_ != nullptr) return constructor_->ConstructWith(frame_.Data());
    Variant result;
    method_->CallWith(frame_.Data(), result);
    return result;
  }

 private:
  // Frames up to this many parameters record which slots were written;
  // longer ones are filled with every default first.
  static constexpr uint32_t kTracked = 32;
  void Written(uint32_t index) {
    if (index < kTracked) written_ |= uint32_t{1} << index;
  }

  BoundMethodObject* method_;
  ConstructorInfoObject* constructor_;
  const ParameterRecord* parameters_;
  uint32_t count_;
  ArgumentFrame frame_;
  uint32_t written_ = 0;
};

// Any other member (a re-exported client proxy, a lazily bound member):
// bound through its argument slots. The caller holds the member's lock.
class InterfaceBinder final {
 public:
  InterfaceBinder(MethodInfo& info, InvocableMember& invocable, MethodInvoker* method,
                  ConstructorInfo* constructor)
      : info_(info), invocable_(invocable), method_(method), constructor_(constructor),
        params_(info.CreateCursor(0)) {}
  bool HasParameters() { return params_ != nullptr; }
  bool ValidAt(uint32_t index) {
    Seek(index);
    return params_ != nullptr && params_->IsValid();
  }
  void SetAt(uint32_t index, Variant&& value) { Slot(index)->SetValue(value); }
  bool SetByName(std::string_view name, Variant&& value) {
    const ResultRef<ThreadMessageTarget> slot = invocable_.FindArgument(name, false);
    if (!slot) return false;
    slot->SetValue(value);
    return true;
  }
  bool OptionalAt(uint32_t index, std::string& name) {
    const ResultRef<ThreadMessageTarget> slot = Slot(index);
    name = slot->GetName();
    return slot->IsOptional();
  }
  uint32_t DeclaredCount() { return info_.GetParameterCount(); }
  Variant Run() {
    if (constructor_ != nullptr) return constructor_->Construct();
    Variant result;
    method_->Call(result);
    return result;
  }

 private:
  // The cursor only moves forward, as the binding does.
  void Seek(uint32_t index) {
    while (params_ != nullptr && at_ < index && params_->IsValid()) {
      params_->Next();
      at_++;
    }
  }
  ResultRef<ThreadMessageTarget> Slot(uint32_t index) {
    Seek(index);
    const ResultRef<RefObject> item = params_->CurrentItem();
    ResultRef<ThreadMessageTarget> slot = QueryObject<ThreadMessageTarget>(item.get());
    if (!slot) {
      throw Common::Error(MakeTokenError(LineTagA(kBindLineTag), LineTagB(kBindLineTag),
                                         kErrorInvalidRuntimeInfo, u"Invalid run-time information",
                                         info_.GetName().c_str()));
    }
    return slot;
  }

  MethodInfo& info_;
  InvocableMember& invocable_;
  MethodInvoker* method_;
  ConstructorInfo* constructor_;
  InfoCursorPtr params_;
  uint32_t at_ = 0;
};

// Members bound through their interfaces are bound and called one request
// at a time each: a lock picked by the member's address.
std::mutex& LockOf(const void* member) {
  static std::array<std::mutex, 16> locks;
  return locks[(reinterpret_cast<uintptr_t>(member) >> 4) % locks.size()];
}

// The "<target>.<member>" text of the error tokens, made only when an error
// is raised: a call that succeeds builds no string.
class MemberText {
 public:
  MemberText(const std::string& target, RemoteProxy& member) : target_(target), member_(member) {}
  std::string operator()() const { return target_ + "." + member_.GetName(); }

 private:
  const std::string& target_;
  RemoteProxy& member_;
};

// Binds the value elements from `reader`'s position to the end (a name
// element names the value after it) and runs the member.
template <typename Binder>
Variant BindAndCall(Protocol::TraceLimit& traces, Binder& binder, const MemberText& memberText,
                    TaggedBlockReader reader) {
  const char* pending = nullptr;
  uint32_t index = 0;
  bool named = false;
  TaggedElementView e;
  while (reader.Next(e)) {
    if (e.tag == kTagParameterName) {
      pending = reinterpret_cast<const char*>(e.Payload());
      continue;
    }
    if (!IsArgument(e.tag)) continue;
    if (!binder.HasParameters()) {
      RaiseTraced(traces, 4, kBindLineTag, kErrorTooFewParameters, u"Too few parameters",
                  memberText());
    }
    if (!binder.ValidAt(index)) {
      RaiseTraced(traces, 4, kBindLineTag, kErrorTooManyParameters,
                  u"Too many parameters for method '{0}'.", memberText());
    }
    const bool given = e.WireType() != KestrumWireEmpty;
    Variant value = given ? ArgumentOf(e) : Variant();
    try {
      if (pending == nullptr) {
        if (given) binder.SetAt(index, std::move(value));
        index++;
      } else {
        const std::string name = pending;
        pending = nullptr;
        named = true;
        // A named "no value" still has to name a parameter.
        if (!binder.SetByName(name, std::move(value))) {
          RaiseTraced(traces, 4, kBindLineTag, kErrorParameterNotFound, u"Parameter not found",
                      memberText() + "[" + name + "]");
        }
      }
    } catch (const Common::Error& error) {
      if (error.Code() == kErrorParameterNotFound) throw;
      RaiseToken(kBindLineTag, kErrorInvalidParameter, u"Invalid parameter", memberText(),
                 error.get());
    }
  }
  if (!named && binder.HasParameters() && binder.DeclaredCount() != kUncheckedParameterCount) {
    std::string name;
    for (; binder.ValidAt(index); index++) {
      if (!binder.OptionalAt(index, name)) {
        RaiseTraced(traces, 4, kBindLineTag, kErrorRequiredParameter,
                    u"Obligatory parameter '{0}' is required for method '{1}'.",
                    memberText() + " '" + name + "'");
      }
    }
  }
  return binder.Run();
}

// Runs one member-info object with the elements from `reader`'s position.
Variant InvokeMember(Protocol::TraceLimit& traces, const std::string& targetName,
                     RemoteProxy& member, TaggedBlockReader reader) {
  const MemberText memberText(targetName, member);
  // The caller holds the member for the whole call.
  RefObject* const object = &member;
  // Both record-made classes are final, so the exact type tells them; a
  // dynamic cast to a class the member is not walks its whole hierarchy,
  // which cost more than the call itself.
  static_assert(std::is_final_v<BoundMethodObject> && std::is_final_v<ConstructorInfoObject>);
  const std::type_info& type = typeid(member);
  void* const whole = dynamic_cast<void*>(&member);
  auto* boundMethod =
      type == typeid(BoundMethodObject) ? static_cast<BoundMethodObject*>(whole) : nullptr;
  auto* constructor = boundMethod == nullptr && type == typeid(ConstructorInfoObject)
                          ? static_cast<ConstructorInfoObject*>(whole)
                          : nullptr;
  if (boundMethod != nullptr || constructor != nullptr) {
    RecordBinder binder(boundMethod, constructor);
    return BindAndCall(traces, binder, memberText, reader);
  }
  const ResultRef<MethodInvoker> method = QueryObject<MethodInvoker>(object);
  const ResultRef<ConstructorInfo> made =
      method ? ResultRef<ConstructorInfo>() : QueryObject<ConstructorInfo>(object);
  if (method || made) {
    MethodInfo& info = method ? static_cast<MethodInfo&>(*method) : *made;
    InvocableMember& invocable =
        method ? static_cast<InvocableMember&>(*method) : static_cast<InvocableMember&>(*made);
    std::lock_guard<std::mutex> hold(LockOf(object));
    InterfaceBinder binder(info, invocable, method.get(), made.get());
    return BindAndCall(traces, binder, memberText, reader);
  }
  // A property: the first value element, and what follows it.
  TaggedBlockReader probe = reader;
  TaggedElementView first;
  bool hasValue = false;
  while (probe.Next(first)) {
    if (IsArgument(first.tag)) {
      hasValue = true;
      break;
    }
  }
  const ResultRef<RemoteProxyExtension2> getter = QueryObject<RemoteProxyExtension2>(object);
  const ResultRef<PropertySetter> setter = QueryObject<PropertySetter>(object);
  if (!hasValue) {
    if (getter) return getter->Get();
    if (setter) {
      RaiseTraced(traces, 1, kPropertyLineTag, kErrorRequiredParameter,
                  u"Obligatory parameter '{0}' is required for method '{1}'.", memberText());
    }
    RaiseTraced(traces, 1, kPropertyLineTag, kErrorUnknownPropertyType, u"Unknown property type.",
                memberText());
  }
  if (!setter) {
    if (getter) {
      RaiseTraced(traces, 1, kPropertyLineTag, kErrorReadOnlyProperty,
                  u"Failed to write read-only property", memberText());
    }
    RaiseTraced(traces, 1, kPropertyLineTag, kErrorUnknownPropertyType, u"Unknown property type.",
                memberText());
  }
  TaggedElementView next;
  if (probe.Next(next)) {
    RaiseTraced(traces, 1, kPropertyLineTag, kErrorTooFewParameters, u"Too few parameters",
                memberText());
  }
  return Variant(setter->Set(ArgumentOf(first)));
}

// The arguments of the one-walk path: Variants made in place, in the
// request's own frame on the stack, each as its element is read; the ones
// made are destroyed with the frame. A method declaring more parameters
// goes through the general path.
constexpr uint32_t kStackFrameArguments = 8;

class StackFrame {
 public:
  StackFrame() noexcept = default;
  StackFrame(const StackFrame&) = delete;
  StackFrame& operator=(const StackFrame&) = delete;
  ~StackFrame() { Variant::DestroyAll(Data(), made_); }
  Variant* Data() noexcept { return reinterpret_cast<Variant*>(slots_); }
  // The next slot: `make` constructs its Variant there (and may throw, with
  // nothing made).
  template <typename Make>
  void Append(Make&& make) {
    make(static_cast<void*>(Data() + made_));
    made_++;
  }

 private:
  alignas(Variant) unsigned char slots_[kStackFrameArguments * sizeof(Variant)];
  uint32_t made_ = 0;
};

// The most common request in one walk: a member object made from a method
// record, its arguments all positional values that are no object ids and
// no more than it declares, every parameter left out optional. The walk
// checks each element as the general path's check does, and nothing is
// acted on before it has reached the end: the frame is the request's own,
// the lookup and the values read change no count. Answers false, having
// changed nothing, for any other request (a fault included), which the
// general path then serves or refuses in full.
bool CallRecordMethod(ObjectTable& table, TaggedBlockReader block, Variant& result) {
  TaggedElementView e;
  if (block.Fault() != BlockFault::kNone || !block.Next(e) || e.tag != kTagMemberObject) {
    return false;
  }
  InterfaceRef object;
  try {
    object = table.Resolve({e.PayloadU32(0) & kObjectKeyMask, 0}, 0);
  } catch (...) {
    return false;
  }
  // The pair holds the member for the call; the exact type tells it.
  RefObject* const held = object.BorrowTarget();
  if (held == nullptr || typeid(*held) != typeid(BoundMethodObject)) return false;
  auto* const method = static_cast<BoundMethodObject*>(dynamic_cast<void*>(held));
  const MethodRecord& record = method->Record();
  const uint32_t declared = record.parameterCount;
  if (declared > kStackFrameArguments) return false;
  const ParameterRecord* const parameters = record.parameters;
  StackFrame frame;
  uint32_t index = 0;
  try {
    while (block.Next(e)) {
      if (!IsArgument(e.tag)) {
        if (e.tag == kTagParameterName) return false;
        continue;
      }
      // An object id may carry a reference that reading it consumes: such a
      // request is left whole to the general path, which reads it once.
      const uint32_t wire = e.WireType();
      if (index >= declared || wire == KestrumWireObjectRef) return false;
      // The 32-bit integers, most arguments, straight from the payload
      // (the walk checked its size); "no value" is the default, never an
      // earlier call's argument.
      if (wire == KestrumWireLong) {
        frame.Append([&](void* at) { new (at) Variant(static_cast<int32_t>(e.PayloadU32())); });
      } else if (wire == KestrumWireU32) {
        frame.Append([&](void* at) { new (at) Variant(e.PayloadU32()); });
      } else if (wire == KestrumWireEmpty) {
        frame.Append([&](void* at) { new (at) Variant(ParameterDefault(parameters[index])); });
      } else {
        frame.Append([&](void* at) { new (at) Variant(ArgumentOf(e)); });
      }
      index++;
    }
    if (block.Fault() != BlockFault::kNone) return false;
    for (; index < declared; index++) {
      if ((parameters[index].optional & 0xff) == 0) return false;
      frame.Append([&](void* at) { new (at) Variant(ParameterDefault(parameters[index])); });
    }
  } catch (...) {
    return false;
  }
  method->CallWith(frame.Data(), result);
  return true;
}

// The reply of a result that is one 32-bit integer, written straight into
// the block handed out (what the writer would copy out, byte for byte):
// false, with nothing done, for any other result.
bool PutIntegerReply(const Variant& result, KestrumTaggedBlock** reply) {
  uint32_t wire;
  uint32_t value;
  switch (result.Tag()) {
    case TLong:
      wire = KestrumWireLong;
      value = static_cast<uint32_t>(result.ToLong());
      break;
    case TULong:
      wire = KestrumWireU32;
      value = result.ToULong();
      break;
    default:
      return false;
  }
  if (reply == nullptr) return true;
  constexpr uint32_t kElementSize = kElementHeadSize + 4;
  constexpr uint32_t kSize = kBlockHeaderSize + kElementSize;
  auto* const block = static_cast<uint8_t*>(KestrumAlloc(kSize));
  TaggedBlock::Header(block, kReplyInvoke, kSize);
  StoreU32(block + kBlockHeaderSize, kElementSize);
  StoreU32(block + kBlockHeaderSize + 4, kResultBase | wire);
  StoreU32(block + kBlockHeaderSize + 8, value);
  *reply = reinterpret_cast<KestrumTaggedBlock*>(block);
  return true;
}

}  // namespace

void ObjectTableHandler::Invoke(Block request, Out reply) noexcept {
  Serve(kReplyInvoke, kReplyInvoke, "Invoke", request, reply,
        [&](TaggedBlockReader block, TaggedBlockWriter& writer) -> bool {
          if (block.Code() == kFastInvoke) {
            FastInvoke(request, reply);
            return false;
          }
          Variant result;
          if (!CallRecordMethod(*table_, block, result)) {
            InvokeElements(block, writer);
          } else if (result.Tag() != TEmpty && !PutIntegerReply(result, reply)) {
            AddVariant(writer, kResultBase, result);
          }
          return false;
        });
}

void ObjectTableHandler::FastInvoke(Block request, Out reply) {
  const uint32_t size = request->size;
  if (size < sizeof(FastInvokeHeader)) {
    RaiseToken(kCorruptLineTag, kErrorCorruptedPacket, u"Corrupted packet has been received.", "");
  }
  FastInvokeHeader head;
  std::memcpy(&head, request, sizeof head);
  const KestrumObjectRef id{head.target, head.interfaceId};
  const ObjectTableId key{id.id & kObjectKeyMask, id.high};
  const ResultRef<ExtensibleObject> entry = table_->GetExport(key);
  if (!entry) ThrowObjectNotFound(kNotFoundLineTag, {id.id, id.high});
  ResultRef<MemberDispatcher> dispatcher;
  if (auto* exported = dynamic_cast<ExportedObjectEntry*>(entry.get())) {
    // The entry keeps its object's dispatcher: a query per call would make
    // a new dispatcher (a heap call) each time.
    dispatcher = exported->Dispatcher();
  } else {
    const ResultRef<RefObject> base = InterfaceRef::ToRefObject(entry->GetObject());
    if (base) dispatcher = QueryObject<MemberDispatcher>(base.get());
  }
  if (!dispatcher) throw Common::Error(MakeNoRuntimeInfoError(id));
  if (!dispatcher->Dispatch(head.memberId, request, size, reply)) {
    RaiseToken(kMemberNotFoundLineTag, kErrorMemberNotFound, u"Member not found",
               Hex(ClassIdOf(entry->GetObject())) + "." + Hex(head.memberId));
  }
  if (reply == nullptr || *reply == nullptr || (head.flags & kAsksDirectDispatch) == 0) return;
  // A request that came over a connection never gets a handle: it would
  // mean nothing in the other process.
  if (OutsideRequestScope::Active()) return;
  const uint32_t handle = DirectDispatchHandleFor(entry.get());
  if (handle != 0) MakeFastReply(handle, reply);
}

void ObjectTableHandler::InvokeElements(TaggedBlockReader block, TaggedBlockWriter& writer) {
  // The general path, from the start of the request.
  const CheckedBlock checked = CheckElements(block);
  TaggedBlockReader reader = checked.Reader();
  TaggedElementView e;
  if (!reader.Next(e)) RaiseInvokeFailed();
  ResultRef<RemoteProxy> member;
  std::string targetName;
  if (e.tag == kTagMemberObject) {
    InterfaceRef object;
    member = MemberInfoOf({e.PayloadU32(0) & 0x1fffffff, 0}, object);
    if (!member) ThrowInvalidRuntimeInfo(InterfaceRef::ToRefObject(object).get());
  } else if (e.tag == kTagObjectRef) {
    const KestrumObjectRef id{e.PayloadU32(0), e.PayloadU32(4)};
    const ResultRef<InterfaceDescription> lookup = DescriptionOf(id, false);
    if (!reader.Next(e) || e.tag != kTagMemberName) RaiseInvokeFailed();
    const char* name = reinterpret_cast<const char*>(e.Payload());
    member = lookup->QueryMemberByName(name, false);
    targetName = lookup->GetName();
    if (!member) {
      RaiseToken(kMemberNotFoundLineTag, kErrorMemberNotFound, u"Member not found",
                 targetName + "." + name);
    }
  } else {
    RaiseInvokeFailed();
  }
  const Variant result = InvokeMember(traces_, targetName, *member, reader);
  if (result.Tag() == TEmpty) return;
  AddVariant(writer, kResultBase, result);
}

}  // namespace Processor
