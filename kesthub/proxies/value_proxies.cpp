/*
 * Turns each operation of the four proxied interfaces into a member call on the far object, and
 * supplies the rows by which an interface query finds these proxies. A query under the
 * object-bound parent reaches a BoundProxyFactory, which takes the object's bound view as its
 * RemoteTarget and has LookUpProxy find or make the typed proxy. From then on the proxy's
 * operations go out through CallMember, with false as its second template argument.
 */
#include "proxies/value_proxies.h"

#include "core/error.h"
#include "interfaces/builtin_interfaces.h"

namespace Processor {
namespace Proxies {

using ValueMembers::ComparableObjectMembers;
using ValueMembers::EquatableObjectMembers;
using ValueMembers::ValueConvertibleMembers;

Variant ValueConvertibleProxy::GetValue(uint32_t tag) {
  return CallMember<ValueConvertibleMembers::GetValue, false>(*this, ValueTypeCodeOf(tag));
}

bool EquatableObjectProxy::IsEqual(RefObject* other) {
  if (other == nullptr) ThrowNullReference();
  return CallMember<EquatableObjectMembers::IsEqual, false>(*this, other);
}

uint32_t ComparableObjectProxy::CompareWith(RefObject* other) {
  if (other == nullptr) ThrowNullReference();
  const uint32_t answer = CallMember<ComparableObjectMembers::CompareWith, false>(*this, other);
  // The answer comes from another process, so it is held to the known range: 2 stays 2, while 3
  // becomes kCompareAfter, which is 0.
  return answer <= kCompareBefore ? answer : kCompareAfter;
}

InterfaceRef InterfaceFactoryProxy::CreateInstance(uint32_t interfaceId, const Variant& argument) {
  return CallMember<InterfaceFactoryMembers::CreateInstance, false>(*this, interfaceId, argument);
}

InterfaceRef InterfaceFactoryProxy::CreateInstanceByName(std::string_view name,
                                                         const Variant& argument) {
  return CallMember<InterfaceFactoryMembers::CreateInstanceByName, false>(*this, name, argument);
}

}  // namespace Proxies

namespace {

using namespace Proxies;

// The factory of a sub-interface under the object-bound parent: the typed
// proxy of I over the object's bound view, found in or added to the view's
// context; the empty pair when the object has no bound view or the far
// object does not answer I.
template <typename P, typename I>
class BoundProxyFactory final : public SubinterfaceFactory {
 public:
  InterfaceRef Create(RefObject* object) override {
    if (object == nullptr) return {};
    const InterfaceRef bound = object->GetInterface(kSurrogateId);
    // The id is checked as well as the pointer, because the static_cast below from an untyped
    // object pointer holds just for a pair of kSurrogateId.
    if (bound.Empty() || bound.Id() != kSurrogateId) return {};
    return Remoting::LookUpProxy(InterfaceTraits<I>::kId,
                                 static_cast<Remoting::RemoteTarget*>(bound.Object()),
                                 &MakeProxy<P, I>);
  }
  static ResultRef<SubinterfaceFactory> Make() {
    return ResultRef<SubinterfaceFactory>::Adopt(new BoundProxyFactory());
  }
};

// The factory row also sets the process's factory creator again.
ResultRef<SubinterfaceFactory> MakeInterfaceFactoryRow() {
  SetInterfaceFactoryCreator(&CreateLocalInterfaceFactory);
  return BoundProxyFactory<InterfaceFactoryProxy, InterfaceFactory>::Make();
}

template <uint32_t kId, ResultRef<SubinterfaceFactory> (*kMake)(), uint32_t kParent = kSurrogateId>
constexpr BuiltinRow SubRow() {
  return {BuiltinKind::kSubinterface, kId, nullptr, 0, kParent, nullptr, kMake};
}

// ValueConvertible has two rows, so an id alone does not name a row: under kSurrogateId it makes a
// proxy, under parent 0 it goes to LocalValueConvertibleFactory. The order is relied on by
// position: the test reads the factory row as rows[4].
constexpr BuiltinRow kValueRows[] = {
    SubRow<EquatableObject::kInterfaceId,
           &BoundProxyFactory<EquatableObjectProxy, EquatableObject>::Make>(),
    SubRow<ComparableObject::kInterfaceId,
           &BoundProxyFactory<ComparableObjectProxy, ComparableObject>::Make>(),
    SubRow<ValueConvertible::kInterfaceId,
           &BoundProxyFactory<ValueConvertibleProxy, ValueConvertible>::Make>(),
    SubRow<ValueConvertible::kInterfaceId, &LocalValueConvertibleFactory::Make, 0>(),
    SubRow<InterfaceFactory::kInterfaceId, &MakeInterfaceFactoryRow>(),
};

}  // namespace

std::span<const BuiltinRow> ValueBuiltinRows() noexcept { return kValueRows; }

}  // namespace Processor
