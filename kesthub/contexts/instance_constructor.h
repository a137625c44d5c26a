// Construction of an interface instance from one value: InstanceConstructor
// picks, among the constructors of one interface description, the one whose
// single parameter fits a value best and calls it; InterfaceFactory makes an
// instance of an interface named by id or name through it. A Variant that
// must become an interface it does not hold (ConvertVariantToInterface), and
// "Kestrum.ExportInterfaceInfo"'s CreateInterfaceInstance, come here through
// the process's factory creator, which start-up installs.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/member_ref.h"
#include "core/variant.h"
#include "interfaces/fast_members.h"
#include "interfaces/interface_description.h"

namespace Processor {

// Internal, no name, no record.
class InstanceConstructor : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xa2320c89;
  // The new instance, or the empty pair when no constructor takes the value.
  virtual InterfaceRef Construct(const Variant& argument) = 0;
};

// Internal, no name, no record; the ids are those of its fast invokes.
class InterfaceFactory : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x82320c89;
  static constexpr CastForm kCastForm = CastForm::kProxied;
  static constexpr uint32_t kCreateInstanceId = 0x10000002;
  static constexpr uint32_t kCreateInstanceByNameId = 0x10000003;
  // An instance of the interface made from `argument`; the empty pair when
  // the registry knows no such interface or no constructor takes the value.
  virtual InterfaceRef CreateInstance(uint32_t interfaceId, const Variant& argument) = 0;
  virtual InterfaceRef CreateInstanceByName(std::string_view name, const Variant& argument) = 0;
};

// Made for one conversion and released after it. Any thread; it keeps the
// description alive through a strong link.
class InstanceConstructorImpl final : public virtual InstanceConstructor {
 public:
  // Constructions nested on one thread (a constructor whose interface
  // parameter is itself made from the value) beyond this depth give the
  // empty pair: two interfaces whose constructors take each other would
  // otherwise recurse until the stack runs out.
  static constexpr int kMaxNesting = 8;

  explicit InstanceConstructorImpl(InterfaceDescription* description) noexcept
      : description_(this, description) {}
  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<InstanceConstructor>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<InstanceConstructor>(); }
  // Raises the null-reference error when the description is gone, and what
  // a chosen constructor raises.
  InterfaceRef Construct(const Variant& argument) override;

 private:
  MemberRefPtr<InterfaceDescription> description_;
};

// A new constructor over `description` (not null).
ResultRef<InstanceConstructor> CreateInstanceConstructor(InterfaceDescription* description);

// The factory's two fast-invoke members: (u32 id, value) and (name, value),
// the name's bytes first in the variable data; both answer an interface.
struct InterfaceFactoryMembers {
  using CreateInstance = Fast::Member<InterfaceFactory::kCreateInstanceId,
                                      &InterfaceFactory::CreateInstance, Fast::Reference,
                                      Fast::ULong, Fast::Value>;
  using CreateInstanceByName = Fast::Member<InterfaceFactory::kCreateInstanceByNameId,
                                            &InterfaceFactory::CreateInstanceByName,
                                            Fast::Reference, Fast::Identifier, Fast::Value>;
  using List = Fast::MemberList<CreateInstance, CreateInstanceByName>;
};

// The process's own factory over the interface registry it links to. Its
// member dispatcher (the InterfaceFactoryDispatcher) is a table dispatcher
// over the two rows, new per query, linked to the factory.
class LocalInterfaceFactory final : public virtual InterfaceFactory {
 public:
  static const std::array<StubEntry, 2> kStubTable;

  explicit LocalInterfaceFactory(InterfaceRegistryAccess* registry) noexcept
      : registry_(this, registry) {}
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<InterfaceFactory>(); }
  InterfaceRef CreateInstance(uint32_t interfaceId, const Variant& argument) override;
  InterfaceRef CreateInstanceByName(std::string_view name, const Variant& argument) override;

 private:
  MemberRefPtr<InterfaceRegistryAccess> registry_;
};

// The process's factory creator: CreateLocalInterfaceFactory from static
// initialisation on; the registration of the factory's proxy may set it
// again. Any thread.
using InterfaceFactoryCreator = ResultRef<InterfaceFactory> (*)();
ResultRef<InterfaceFactory> CreateLocalInterfaceFactory();
// Gives the creator it replaced; null leaves no factory.
InterfaceFactoryCreator SetInterfaceFactoryCreator(InterfaceFactoryCreator creator) noexcept;
// A new factory from the creator; null when none is set.
ResultRef<InterfaceFactory> GetInterfaceFactory();

// What start-up installs as the Variant's converter to interfaces: the
// factory's CreateInstance of `interfaceId` from the value.
InterfaceRef ConvertValueThroughFactory(const Variant& value, uint32_t interfaceId);

}  // namespace Processor
