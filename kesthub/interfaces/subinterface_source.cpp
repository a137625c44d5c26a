/*
 * Defers binding a sub-interface to an object until one of its listed members is put to use. The
 * cursor wraps each described member, the wrapper hands out a lazily bound member when asked for
 * an acting interface, and that member's first real use makes the source bind the description
 * through a SubinterfaceBinding. The binding asks the object first and turns to the factory only
 * for the sub-interface id. Results are cached at two levels, the lookup in the source and the
 * found member in each lazy object, so later uses skip the search while those still resolve.
 */
#include "interfaces/subinterface_source.h"

#include "core/error_record.h"

namespace Processor {
namespace {

constexpr uint64_t kSubinterfaceLineTag = 0xb5327a525a1e0201ull;

[[noreturn]] void ThrowSubinterfaceFailed(const std::string& name) {
  throw Common::Error(MakeModuleError(LineTagA(kSubinterfaceLineTag),
                                      LineTagB(kSubinterfaceLineTag), kErrorSubinterfaceFailed,
                                      u"Failed to create subinterface required to invoke a member.",
                                      nullptr, name.c_str()));
}

bool Answers(RefObject* object, uint32_t id) { return !object->GetInterface(id).Empty(); }

// A new lazily bound member, seen through `Face`.
template <typename M, typename Face, typename I>
InterfaceRef MakeLazy(SubinterfaceSource* source, I* member) {
  auto made = ResultRef<M>::Adopt(new M(source, member));
  return MakeInterfaceRef<Face>(made.get());
}

}  // namespace

// --- SubinterfaceSource ---------------------------------------------------------

SubinterfaceSource::SubinterfaceSource(uint32_t subinterfaceId, InterfaceDescription* description,
                                       SubinterfaceFactory* factory, RefObject* object) noexcept
    : subinterfaceId_(subinterfaceId),
      description_(this, description),
      factory_(this, factory),
      object_(this, object),
      boundLookup_(this) {}

ResultRef<InterfaceLookup> SubinterfaceSource::GetBoundLookup() {
  // Resolves to null before the first bind, and also once the kept lookup is gone; either way the
  // binding is made anew below.
  if (ResultRef<InterfaceLookup> cached = boundLookup_.Resolve()) return cached;
  const ResultRef<InterfaceDescription> description = description_.Deref();
  const ResultRef<SubinterfaceFactory> factory = factory_.Resolve();
  const ResultRef<RefObject> object = object_.Resolve();
  auto binding = ResultRef<SubinterfaceBinding>::Adopt(
      new SubinterfaceBinding(subinterfaceId_, factory.get(), object.get()));
  ResultRef<InterfaceLookup> bound = description->BindToObject(binding.get());
  // Throws before anything is cached, so a failed bind is tried again on the next call.
  if (!bound) ThrowSubinterfaceFailed(description->GetName());
  boundLookup_.Assign(bound.get());
  return bound;
}

// --- SubinterfaceBinding ---------------------------------------------------------

InterfaceRef SubinterfaceBinding::GetInterface(uint32_t id) {
  // A binding is never taken for an object held elsewhere.
  if (id == kSurrogateId) return {};
  const ResultRef<RefObject> object = object_.Resolve();
  if (!object) return {};
  InterfaceRef own = object->GetInterface(id);
  // The object's own answer wins even for the sub-interface id. An empty answer for any other id
  // is returned as it is, so the factory never runs for an unrelated interface.
  if (!own.Empty() || id != subinterfaceId_) return own;
  const ResultRef<SubinterfaceFactory> factory = factory_.Resolve();
  if (!factory) return {};
  return factory->Create(object.get());
}

// --- The listing ------------------------------------------------------------------

ResultRef<RefObject> SubinterfaceMemberCursor::CurrentItem() {
  if (!wrapped_) return {};
  const ResultRef<RefObject> member = wrapped_->CurrentItem();
  if (!member) return {};
  // Each call makes a new wrapper, so asking twice at the same position gives two distinct objects
  // around the same member.
  auto info = ResultRef<SubinterfaceMemberInfo>::Adopt(
      new SubinterfaceMemberInfo(member.get(), source_.get()));
  return ResultRef<RefObject>(static_cast<RefObject*>(info.get()));
}

InterfaceRef SubinterfaceMemberInfo::GetInterface(uint32_t id) {
  const ResultRef<RefObject> member = Target();
  if (!member) ThrowNullReference();
  // Answers with this wrapper and not the wrapped member; otherwise a later request for an acting
  // interface would bypass the switch below and reach the unbound description member.
  if (id == kRemoteProxyId) return MakeInterfaceRef<RemoteProxy>(this);
  const ResultRef<SubinterfaceSource> held = source_.Resolve();
  SubinterfaceSource* source = held.get();
  const ResultRef<RemoteProxy> info = QueryObject<RemoteProxy>(member.get());
  // Without a live source there is nothing to bind through, so the wrapped member answers for
  // itself.
  if (source != nullptr && info) {
    switch (id) {
      case kMethodInvokerId:
        if (ResultRef<MethodInfo> method = QueryObject<MethodInfo>(member.get())) {
          return MakeLazy<LazyBoundMethod, MethodInvoker>(source, method.get());
        }
        break;
      case kRemoteProxyExtension2Id:
        if (Answers(member.get(), kRemoteProxyExtensionId)) {
          return MakeLazy<LazyBoundGetter, RemoteProxyExtension2>(source, info.get());
        }
        break;
      case kPropertySetterId:
        if (Answers(member.get(), kMemberBindingTargetId)) {
          return MakeLazy<LazyBoundSetter, PropertySetter>(source, info.get());
        }
        break;
      case kReadWritePropertyId:
        // Both marks are needed. A member with only one of them leaves the switch and gives its
        // own answer to this id.
        if (Answers(member.get(), kRemoteProxyExtensionId) &&
            Answers(member.get(), kMemberBindingTargetId)) {
          return MakeLazy<LazyBoundReadWriteProperty, ReadWriteProperty>(source, info.get());
        }
        break;
      default:
        break;
    }
  }
  return member->GetInterface(id);
}

// --- Lazily bound members ----------------------------------------------------------

ResultRef<RefObject> LazyBoundCore::Target(uint32_t id) {
  // The cache is not keyed by id. This holds because each lazy class passes one fixed id in all
  // its calls; a class that mixed ids would get back the member found for the first.
  if (ResultRef<RefObject> cached = target_.Resolve()) return cached;
  const ResultRef<SubinterfaceSource> source = source_.Deref();
  const ResultRef<InterfaceLookup> lookup = source->GetBoundLookup();
  const ResultRef<RemoteProxy> member = Member();
  ResultRef<RemoteProxy> found = lookup->QueryMemberById(member->GetId());
  // The lookup's ids may differ from the description's; names do not.
  if (!found) found = lookup->QueryMemberByName(member->GetName(), false);
  if (!found) ThrowNullReference();
  // The member is asked for the acting interface before it is cached, so a member that lacks it
  // raises the error and leaves the cache empty.
  InterfaceRef face = static_cast<RefObject*>(found.get())->GetInterface(id);
  const ResultRef<RefObject> target = InterfaceRef::ToRefObject(face);
  if (!target) ThrowNullReference();
  target_.Assign(target.get());
  return target;
}

ResultRef<MethodInvoker> LazyBoundMethod::Bound() {
  ResultRef<MethodInvoker> bound = QueryObject<MethodInvoker>(Target(kMethodInvokerId).get());
  if (!bound) ThrowNullReference();
  return bound;
}

// Any interface request binds the sub-interface, even one for the interface this object already
// stands for, and the answer belongs to the real member.
InterfaceRef LazyBoundMethod::GetInterface(uint32_t id) {
  return Target(kMethodInvokerId)->GetInterface(id);
}

// Parameter names and counts come from the described member, so inspecting a signature does not
// create the sub-interface. The cursor, the arguments and the call go to the bound member instead.
ResultRef<ParameterInfo> LazyBoundMethod::FindParameter(std::string_view name, bool ignoreCase) {
  ResultRef<MethodInfo> method = QueryObject<MethodInfo>(Member().get());
  if (!method) ThrowNullReference();
  return method->FindParameter(name, ignoreCase);
}

uint32_t LazyBoundMethod::GetParameterCount() {
  ResultRef<MethodInfo> method = QueryObject<MethodInfo>(Member().get());
  if (!method) ThrowNullReference();
  return method->GetParameterCount();
}

InfoCursorPtr LazyBoundMethod::CreateCursor(uint32_t kind) { return Bound()->CreateCursor(kind); }

ResultRef<ThreadMessageTarget> LazyBoundMethod::FindArgument(std::string_view name,
                                                             bool ignoreCase) {
  return Bound()->FindArgument(name, ignoreCase);
}

// The target is cached, so arguments reached through FindArgument and this call use the same bound
// member while it lives.
bool LazyBoundMethod::Call(Variant& result) { return Bound()->Call(result); }

InterfaceRef LazyBoundGetter::GetInterface(uint32_t id) {
  return Target(kRemoteProxyExtension2Id)->GetInterface(id);
}

Variant LazyBoundGetter::Get() {
  ResultRef<RemoteProxyExtension2> bound =
      QueryObject<RemoteProxyExtension2>(Target(kRemoteProxyExtension2Id).get());
  if (!bound) ThrowNullReference();
  return bound->Get();
}

InterfaceRef LazyBoundSetter::GetInterface(uint32_t id) {
  return Target(kPropertySetterId)->GetInterface(id);
}

bool LazyBoundSetter::Set(const Variant& value) {
  ResultRef<PropertySetter> bound = QueryObject<PropertySetter>(Target(kPropertySetterId).get());
  if (!bound) ThrowNullReference();
  return bound->Set(value);
}

InterfaceRef LazyBoundReadWriteProperty::GetInterface(uint32_t id) {
  return Target(kReadWritePropertyId)->GetInterface(id);
}

Variant LazyBoundReadWriteProperty::Get() {
  // Looks the target up by the read-write id, not the getter's, so that Get, Set and GetInterface
  // share one cached member; the getter side is then queried from it.
  ResultRef<RemoteProxyExtension2> bound =
      QueryObject<RemoteProxyExtension2>(Target(kReadWritePropertyId).get());
  if (!bound) ThrowNullReference();
  return bound->Get();
}

bool LazyBoundReadWriteProperty::Set(const Variant& value) {
  ResultRef<PropertySetter> bound = QueryObject<PropertySetter>(Target(kReadWritePropertyId).get());
  if (!bound) ThrowNullReference();
  return bound->Set(value);
}

}  // namespace Processor
