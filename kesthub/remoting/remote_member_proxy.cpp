/*
 * Represents one remote member to its users and turns reads, writes and calls into invoke requests
 * on the member object. The description copied at construction is fixed; it decides which
 * interfaces are answered and names the object in each request. Arguments come from a shared
 * parameter list: LoadArguments makes a holder per parameter, callers fill those by name or
 * through the cursor, and Call sends them in list order. lock_ guards only the argument vector.
 */
#include "remoting/remote_member_proxy.h"

#include "boundary/value_record.h"
#include "boundary/value_record_variant.h"
#include "core/error.h"
#include "remoting/element_writers.h"
#include "remoting/object_protocol.h"

namespace Processor::Remoting {

using namespace Protocol;

namespace {

// Releases the wire record on scope exit, also when writing it raises. The record must outlive
// AddValue, which reads from it.
struct HeldRecord {
  ValueRecord record;
  ~HeldRecord() { ValueRecord::Release(record); }
};

// Ulong goes as a signed 32-bit value with the same bits, as every
// argument writer of the protocol sends it.
void AddArgument(TaggedBlockWriter& writer, const Variant& value) {
  HeldRecord held{VariantToWire(value)};
  AddValue(writer, held.record, kArgumentBase);
}

}  // namespace

RemoteMemberProxy::RemoteMemberProxy(const MemberDescription& description, RemoteTarget* target,
                                     MemberOwner* owner, std::string name,
                                     ParameterList* parameters)
    : description_(description),
      owner_(this, owner),
      target_(this, target),
      name_(std::move(name)),
      parameters_(this, parameters) {}

// Gives back in one posted release the references that MakeProxy moved here. A description with
// count 0 owes nothing, and nothing is sent if the target no longer resolves.
RemoteMemberProxy::~RemoteMemberProxy() {
  if (description_.referenceCount == 0) return;
  if (ResultRef<RemoteTarget> target = target_.Resolve()) {
    PostMemberRelease(*target, description_.memberObject, description_.referenceCount);
  }
}

// An interface is answered only if the kind flags back it, so a caller learns from an empty result
// that the member can't be read, written or called. Flags 0x07 give the read and write faces but
// no method face; 0x28 gives the method faces and the constructor's.
InterfaceRef RemoteMemberProxy::GetInterface(uint32_t id) {
  const uint32_t flags = description_.kindFlags;
  const bool readable = (flags & kKindReadable) != 0;
  const bool writable = (flags & kKindWritable) != 0;
  const bool method = (flags & kKindMethod) != 0;
  switch (id) {
    case kRemoteProxyId: return MakeInterfaceRef<RemoteProxy>(this);
    case kRemoteProxyExtension2Id:
      return readable ? MakeInterfaceRef<RemoteProxyExtension2>(this) : InterfaceRef();
    case kRemoteProxyExtensionId:
      return readable ? MakeInterfaceRef<RemoteProxyExtension>(this) : InterfaceRef();
    case kMemberBindingTargetId:
      return writable ? MakeInterfaceRef<MemberBindingTarget>(this) : InterfaceRef();
    case kPropertySetterId:
      return writable ? MakeInterfaceRef<PropertySetter>(this) : InterfaceRef();
    case kReadWritePropertyId:
      // Needs both flags: a read-only or write-only property answers its single-direction faces
      // but not this one.
      return readable && writable ? MakeInterfaceRef<ReadWriteProperty>(this) : InterfaceRef();
    case kDefaultPropertyId:
      return (flags & kKindDefault) != 0 ? MakeInterfaceRef<DefaultProperty>(this)
                                         : InterfaceRef();
    case kMethodInfoId:
      return method ? MakeInterfaceRef<MethodInfo>(this) : InterfaceRef();
    case kMethodInvokerId:
      return method ? MakeInterfaceRef<MethodInvoker>(this) : InterfaceRef();
    case kConstructorInfoId:
      return (flags & kKindConstructor) != 0 ? MakeInterfaceRef<ConstructorInfo>(this)
                                             : InterfaceRef();
    case kInterfaceIdSourceId:
      return (flags & kKindInterfaceId) != 0 ? MakeInterfaceRef<InterfaceIdSource>(this)
                                             : InterfaceRef();
    default: return {};
  }
}

Variant RemoteMemberProxy::Get() {
  ResultRef<RemoteTarget> target = Target();
  TaggedBlockWriter request(kInvoke);
  AddMemberObject(request, description_.memberObject);
  return InvokeMember(*target, request);
}

// The reply value is dropped and the result is true whenever the call returns, so a failure can
// reach the caller only as an exception.
bool RemoteMemberProxy::Set(const Variant& value) {
  ResultRef<RemoteTarget> target = Target();
  TaggedBlockWriter request(kInvoke);
  AddMemberObject(request, description_.memberObject);
  AddArgument(request, value);
  InvokeMember(*target, request);
  return true;
}

// Sends one element per parameter, in list order. The parameters are loaded first, because the
// count and the positions depend on them.
bool RemoteMemberProxy::Call(Variant& result) {
  LoadArguments();
  ResultRef<RemoteTarget> target = Target();
  TaggedBlockWriter request(kInvoke);
  AddMemberObject(request, description_.memberObject);
  const uint32_t count = ArgumentCount();
  for (uint32_t i = 0; i < count; ++i) {
    const ResultRef<ArgumentHolder> argument = ArgumentAt(i);
    Variant value;
    if (argument && argument->TakeValue(value)) {
      AddArgument(request, value);
    } else {
      // An argument without a value still takes its place, so later ones keep their position. With
      // A, B and C and only B set to 6, the request carries empty, 6, empty.
      request.AddEmpty(kArgumentBase);
    }
  }
  result = InvokeMember(*target, request);
  return true;
}

// A constructor is invoked like any method; the result stays empty unless the reply brings a
// value.
Variant RemoteMemberProxy::Construct() {
  Variant result;
  Call(result);
  return result;
}

// Load may send a request, so it runs before lock_ is taken. Two threads can both get that far;
// the size check under the lock makes the second add nothing.
void RemoteMemberProxy::LoadArguments() {
  if (__atomic_load_n(&argumentsComplete_, __ATOMIC_ACQUIRE)) return;
  ResultRef<ParameterList> parameters = parameters_.Deref();
  parameters->Load();
  const uint32_t count = parameters->Count();
  std::lock_guard<std::mutex> guard(lock_);
  // Set while lock_ is held: a thread that sees the flag early still waits for the lock in
  // ArgumentCount, ArgumentAt or FindHolder until the vector is filled.
  __atomic_store_n(&argumentsComplete_, true, __ATOMIC_RELEASE);
  if (count <= arguments_.size()) return;
  arguments_.reserve(count);
  // Starts at the current size, so existing holders and the values set in them stay. With none
  // present and a count of 3, it adds indexes 0 to 2.
  for (uint32_t i = static_cast<uint32_t>(arguments_.size()); i < count; ++i) {
    ResultRef<ParameterEntry> entry = parameters->At(i);
    arguments_.push_back(ResultRef<ArgumentHolder>::Adopt(new ArgumentHolder(entry.get())));
  }
}

// Names match exactly. FindParameter and FindArgument both return the object found here, so a
// value set through one face belongs to the same argument.
ResultRef<ArgumentHolder> RemoteMemberProxy::FindHolder(std::string_view name) {
  LoadArguments();
  std::lock_guard<std::mutex> guard(lock_);
  for (const ResultRef<ArgumentHolder>& argument : arguments_) {
    if (argument->Name() == name) return argument;
  }
  return {};
}

ResultRef<ParameterInfo> RemoteMemberProxy::FindParameter(std::string_view name, bool) {
  ResultRef<ArgumentHolder> argument = FindHolder(name);
  if (!argument) return {};
  return ResultRef<ParameterInfo>(argument.get());
}

ResultRef<ThreadMessageTarget> RemoteMemberProxy::FindArgument(std::string_view name, bool) {
  ResultRef<ArgumentHolder> argument = FindHolder(name);
  if (!argument) return {};
  return ResultRef<ThreadMessageTarget>(argument.get());
}

uint32_t RemoteMemberProxy::GetParameterCount() {
  LoadArguments();
  return ArgumentCount();
}

InfoCursorPtr RemoteMemberProxy::CreateCursor(uint32_t) {
  LoadArguments();
  return std::make_unique<ArgumentEnumerator>(this);
}

uint32_t RemoteMemberProxy::ArgumentCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<uint32_t>(arguments_.size());
}

// An index past the end gives null instead of raising, which the cursor relies on at its end
// position.
ResultRef<ArgumentHolder> RemoteMemberProxy::ArgumentAt(uint32_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (index >= arguments_.size()) return {};
  return arguments_[index];
}

// The ring has one place more than there are arguments. With four, places 0 to 3 are arguments and
// 4 is the end: Next goes from 3 to 4, then to 0.
void ArgumentEnumerator::Next() {
  const uint32_t ring = proxy_.Deref()->ArgumentCount() + 1;
  position_ = (position_ + 1) % ring;
}

void ArgumentEnumerator::StepBack() {
  const uint32_t ring = proxy_.Deref()->ArgumentCount() + 1;
  // Adding ring before taking 1 away keeps the unsigned sum from wrapping below zero: with four
  // arguments, 0 becomes (0 + 5 - 1) % 5 = 4, the end. With no arguments the ring is 1 and the
  // place stays 0.
  position_ = (position_ + ring - 1) % ring;
}

bool ArgumentEnumerator::IsValid() { return position_ < proxy_.Deref()->ArgumentCount(); }

ResultRef<RefObject> ArgumentEnumerator::CurrentItem() {
  ResultRef<ArgumentHolder> argument = proxy_.Deref()->ArgumentAt(position_);
  if (!argument) return {};
  return ResultRef<RefObject>(argument.get());
}

}  // namespace Processor::Remoting
