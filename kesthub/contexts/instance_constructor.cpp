/*
 * Makes an instance of an interface from a single value by picking one of the constructors that
 * its description lists. The factory finds a description by id or name in the registry and passes
 * it to a constructor object, which walks the members, ranks them by how well their first
 * parameter fits the value, and calls the best. A missing registry, description or fitting
 * constructor gives an empty reference, not an error. Callers reach the factory through a
 * process-wide creator function that can be exchanged at run time.
 */
#include "contexts/instance_constructor.h"

#include "core/error.h"
#include "core/trace.h"
#include "interfaces/interface_registry.h"
#include "interfaces/interface_registry_seam.h"
#include "interfaces/interface_variant.h"
#include "interfaces/member_info_interfaces.h"
#include "interfaces/value_conversion.h"

namespace Processor {

namespace {

// Initialized at compile time, so it is already set when other static initializers run. It is
// exchanged and loaded atomically because any thread may do either.
constinit InterfaceFactoryCreator g_creator = &CreateLocalInterfaceFactory;

// The depth of constructions on this thread.
thread_local int t_nesting = 0;

// Counts one construction for as long as it lives; the destructor also runs when a constructor
// throws, so the thread's count returns to its former value. A copy would lower the count twice,
// hence none is allowed.
class NestingScope {
 public:
  NestingScope() noexcept { ++t_nesting; }
  ~NestingScope() { --t_nesting; }
  NestingScope(const NestingScope&) = delete;
  NestingScope& operator=(const NestingScope&) = delete;
};

// The first parameter slot of a constructor, or null without parameters.
ResultRef<ThreadMessageTarget> FirstParameter(ConstructorInfo& constructor, bool* onlyOne) {
  InfoCursorPtr parameters = constructor.CreateCursor(0);
  if (parameters == nullptr || !parameters->IsValid()) return {};
  const ResultRef<RefObject> item = parameters->CurrentItem();
  ResultRef<ThreadMessageTarget> slot = QueryObject<ThreadMessageTarget>(item.get());
  if (onlyOne != nullptr) {
    // The slot is already taken, so the cursor may move on: one parameter leaves it invalid after
    // the step, two leave it valid. On the early return above the flag is not written, so the
    // caller must give it a value first.
    parameters->Next();
    *onlyOne = !parameters->IsValid();
  }
  return slot;
}

// Gives its first parameter the argument and calls the constructor; an
// interface parameter takes the argument converted to its interface, and
// without one the constructor is not called.
InterfaceRef Try(ConstructorInfo& constructor, const Variant& argument) {
  const ResultRef<ThreadMessageTarget> slot = FirstParameter(constructor, nullptr);
  if (!slot) return {};
  const ValueDescriptor type = slot->GetType();
  if (type.type == TInterface) {
    const InterfaceRef converted = ConvertVariantToInterface(argument, type.interfaceId);
    if (converted.Empty()) return {};
    slot->SetValue(MakeInterfaceVariant(converted));
  } else {
    slot->SetValue(argument);
  }
  const Variant made = constructor.Construct();
  // A result that is not an interface counts as a failed try, like a failed conversion, so
  // Construct can go on to its next candidate.
  if (made.Tag() != TInterface) return {};
  return VariantInterface(made);
}

}  // namespace

InterfaceRef InstanceConstructorImpl::Construct(const Variant& argument) {
  if (t_nesting >= kMaxNesting) {
    // A constructor that takes its own interface (or two that take each
    // other) would nest until the stack runs out: the try gives nothing.
    TraceMessage(4, String(u"Instance construction nested too deep; the value gives no instance."));
    return {};
  }
  // Raised only after the check, so a refused call leaves the count alone. Nested calls enter with
  // counts from 0 to kMaxNesting - 1.
  const NestingScope nesting;
  const ResultRef<InterfaceDescription> description = description_.Deref();
  InfoCursorPtr members = description->ListMembers(nullptr);
  if (members == nullptr) return {};
  const uint32_t tag = argument.Tag();
  const int argumentClass = TypeCategory(tag);
  ResultRef<ConstructorInfo> first;
  ResultRef<ConstructorInfo> byClass;
  ResultRef<ConstructorInfo> byVariant;
  int withParameters = 0;
  for (; members->IsValid(); members->Next()) {
    const ResultRef<RefObject> item = members->CurrentItem();
    ResultRef<ConstructorInfo> constructor = QueryObject<ConstructorInfo>(item.get());
    if (!constructor) continue;
    bool onlyOne = false;
    const ResultRef<ThreadMessageTarget> parameter = FirstParameter(*constructor, &onlyOne);
    if (!parameter) continue;
    // Counted before the test for a single parameter: one constructor with one parameter and
    // another with two make 2, so the shortcut after the loop does not apply.
    if (++withParameters == 1) first = constructor;
    if (!onlyOne) continue;
    const uint32_t type = parameter->GetType().type;
    // An exact type match is tried during the walk and ends it on success. Weaker matches are only
    // remembered, since a later member may still match exactly.
    if (type == tag) {
      InterfaceRef made = Try(*constructor, argument);
      if (!made.Empty()) return made;
    }
    if (TypeCategory(type) == argumentClass) {
      // Among equal matches the first one listed wins.
      if (!byClass) byClass = constructor;
    } else if (type == TVariant) {
      if (!byVariant) byVariant = constructor;
    }
  }
  // The only constructor with parameters takes the argument whatever its
  // type: its own conversion decides.
  if (withParameters == 1) return Try(*first, argument);
  if (byClass) {
    InterfaceRef made = Try(*byClass, argument);
    if (!made.Empty()) return made;
  }
  // The last choice, so its result is the answer even when empty; a failed try by category still
  // gets here.
  if (byVariant) return Try(*byVariant, argument);
  return {};
}

ResultRef<InstanceConstructor> CreateInstanceConstructor(InterfaceDescription* description) {
  if (description == nullptr) ThrowNullReference();
  return ResultRef<InstanceConstructor>::Adopt(new InstanceConstructorImpl(description));
}

namespace {

InterfaceRef ConstructFrom(const ResultRef<InterfaceDescription>& description,
                           const Variant& argument) {
  // An unknown id or name ends here with an empty result; passed on, the null would raise the
  // null-reference error.
  if (!description) return {};
  return CreateInstanceConstructor(description.get())->Construct(argument);
}

}  // namespace

constinit const std::array<StubEntry, 2> LocalInterfaceFactory::kStubTable =
    Fast::StubRows<InterfaceFactoryMembers::List>();

InterfaceRef LocalInterfaceFactory::GetInterface(uint32_t id) {
  if (id == kMemberDispatcherId) {
    // A new dispatcher for each request, while the handler table is static and outlives them all.
    // Detach and Adopt pass on its one reference without changing the count.
    auto dispatcher = ResultRef<MemberDispatcher>::Adopt(new HandlerTableDispatcher(
        this, kStubTable.data(), static_cast<uint32_t>(kStubTable.size())));
    return InterfaceRef::Adopt(dispatcher.Detach(), MetaClassOf<MemberDispatcher>());
  }
  return AnswerOneOf<InterfaceFactory>(this, id);
}

InterfaceRef LocalInterfaceFactory::CreateInstance(uint32_t interfaceId, const Variant& argument) {
  const ResultRef<InterfaceRegistryAccess> access = registry_.Resolve();
  // The cast gives null both for an empty link and for a registry of another type. The pointer is
  // borrowed, so the reference above must stay until the description has been fetched.
  auto* registry = dynamic_cast<InterfaceRegistry*>(access.get());
  if (registry == nullptr) return {};
  return ConstructFrom(registry->GetDescription(interfaceId), argument);
}

InterfaceRef LocalInterfaceFactory::CreateInstanceByName(std::string_view name,
                                                         const Variant& argument) {
  const ResultRef<InterfaceRegistryAccess> access = registry_.Resolve();
  auto* registry = dynamic_cast<InterfaceRegistry*>(access.get());
  if (registry == nullptr) return {};
  return ConstructFrom(registry->GetDescriptionByName(name), argument);
}

ResultRef<InterfaceFactory> CreateLocalInterfaceFactory() {
  const ResultRef<InterfaceRegistryAccess> registry = GetInterfaceRegistry();
  return ResultRef<InterfaceFactory>::Adopt(new LocalInterfaceFactory(registry.get()));
}

// Returns the creator that was set before, so a caller can put it back later. Null is accepted and
// leaves GetInterfaceFactory with no factory to give.
InterfaceFactoryCreator SetInterfaceFactoryCreator(InterfaceFactoryCreator creator) noexcept {
  return __atomic_exchange_n(&g_creator, creator, __ATOMIC_ACQ_REL);
}

ResultRef<InterfaceFactory> GetInterfaceFactory() {
  // Loaded once: the pointer tested is the pointer called, even if another thread exchanges the
  // creator in between.
  const InterfaceFactoryCreator creator = __atomic_load_n(&g_creator, __ATOMIC_ACQUIRE);
  return creator != nullptr ? creator() : ResultRef<InterfaceFactory>();
}

InterfaceRef ConvertValueThroughFactory(const Variant& value, uint32_t interfaceId) {
  const ResultRef<InterfaceFactory> factory = GetInterfaceFactory();
  return factory ? factory->CreateInstance(interfaceId, value) : InterfaceRef();
}

}  // namespace Processor
