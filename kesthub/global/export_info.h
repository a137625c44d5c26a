// Export information: "Kestrum.ExportInterfaceInfo", the description of one
// interface a module offers (its id, description, parent ids, whether it is
// a sub-interface), and "Kestrum.Export", a module's export object (a name
// and its ExportInterfaceInfo objects). The Global services
// CreateExportInterfaceInfo and GetExportInstance make and fetch them;
// importing an export object puts its interfaces into the interface
// registry of this process.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/member_ref.h"
#include "core/singleton.h"
#include "core/variant.h"
#include "enumerators/typed_enumerators.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_description.h"

namespace Kestrum {

// "Kestrum.ExportInterfaceInfo"; operations in slot order. Object results
// are counted, null when there is nothing.
class ExportInterfaceInfo : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x619640e7;
  static constexpr const char kInterfaceName[] = "Kestrum.ExportInterfaceInfo";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  // The fast-invoke stubs (export_stubs.cpp).
  static const std::array<Processor::StubEntry, 6> kStubTable;

  // A new enumerator of the parent ids (TULong) at the first id.
  virtual Processor::ResultRef<Enumerator> ParentsId() = 0;
  virtual bool IsSubinterface() = 0;
  // The description holder.
  virtual Processor::ResultRef<Processor::RefObject> Info() = 0;
  virtual uint32_t Id() = 0;
  virtual Processor::ResultRef<Processor::RefObject> CreateInterfaceInstance(
      const Processor::Variant& argument) = 0;
  // The sub-interface of this id under `parentId` on `parent` (not null).
  virtual Processor::ResultRef<Processor::RefObject> CreateSubinterfaceInstance(
      uint32_t parentId, Processor::RefObject* parent) = 0;
};

// "Kestrum.Export", a Global; operations in slot order.
class Export : public virtual Processor::Global {
 public:
  static constexpr uint32_t kInterfaceId = 0xf207ccab;
  static constexpr const char kInterfaceName[] = "Kestrum.Export";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Processor::Global>;
  // The fast-invoke stubs (export_stubs.cpp).
  static const std::array<Processor::StubEntry, 2> kStubTable;

  virtual std::string Name() = 0;
  // A new enumerator of the ExportInterfaceInfo objects (TInterface).
  virtual Processor::ResultRef<Enumerator> Interfaces() = 0;
};

// A reference as a counted ExportInterfaceInfo: taken as it is under the
// ExportInterfaceInfo metaclass, else the object's answer for its id, an
// answer of an object held elsewhere wrapped into its client proxy; null
// when unsupported or empty. What the Interfaces elements are read with.
template <>
Processor::ResultRef<ExportInterfaceInfo> CastReference<ExportInterfaceInfo>(
    const Processor::InterfaceRef& ref);

// The element class of ExportInterfaceInfo objects, read through
// CastReference so that an element held elsewhere comes as its proxy.
struct ExportInfoObjects {
  using Pointer = ExportInterfaceInfo;
  static Processor::ResultRef<Pointer> Cast(const Processor::InterfaceRef& element) {
    return CastReference<ExportInterfaceInfo>(element);
  }
};
using ExportInfoElements = ObjectElements<ExportInfoObjects>;

// What Info hands out: a description that forwards to the linked one
// through a counted collector link. Cast to "Kestrum.InterfaceDescription"
// it answers the linked description itself; every other id is the linked
// description's answer; once the link no longer resolves, its texts are
// empty, its id 0 and every other answer null. Immutable; any thread.
class InterfaceDescriptionHolder final : public virtual Processor::InterfaceDescription {
 public:
  explicit InterfaceDescriptionHolder(Processor::InterfaceDescription* target) noexcept
      : target_(this, target) {}
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<Processor::InterfaceDescription>();
  }
  std::string GetName() override;
  uint32_t GetId() override;
  Processor::ResultRef<Processor::RemoteProxy> QueryMemberById(uint32_t memberId) override;
  Processor::ResultRef<Processor::RemoteProxy> QueryMemberByName(std::string_view name,
                                                                 bool ignoreCase) override;
  Processor::ResultRef<Processor::InterfaceLookup> BindToObject(
      Processor::RefObject* object) override;
  Processor::InfoCursorPtr ListMembers(Processor::RefObject* source) override;

  // The linked description, counted; null once it is gone.
  Processor::ResultRef<Processor::InterfaceDescription> Target() { return target_.Resolve(); }

 private:
  Processor::MemberRefPtr<Processor::InterfaceDescription> target_;
};

// One exported interface. Immutable after construction; any thread.
class ExportInterfaceInfoImpl final : public virtual ExportInterfaceInfo {
 public:
  ExportInterfaceInfoImpl(Processor::InterfaceDescription* info, uint32_t id,
                          std::vector<uint32_t> parentIds, bool isSubinterface);
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override {
    return Processor::MetaClassOf<ExportInterfaceInfo>();
  }
  Processor::ResultRef<Enumerator> ParentsId() override;
  bool IsSubinterface() override { return isSubinterface_; }
  Processor::ResultRef<Processor::RefObject> Info() override;
  uint32_t Id() override { return id_; }
  Processor::ResultRef<Processor::RefObject> CreateInterfaceInstance(
      const Processor::Variant& argument) override;
  Processor::ResultRef<Processor::RefObject> CreateSubinterfaceInstance(
      uint32_t parentId, Processor::RefObject* parent) override;

 private:
  Processor::MemberRefPtr<InterfaceDescriptionHolder> holder_;
  const uint32_t id_;
  const std::vector<uint32_t> parentIds_;
  const bool isSubinterface_;
};

// The process-wide export object: a collector singleton whose Interfaces
// yields nothing. Immutable; any thread.
class ExportInstance final : public virtual Export, public Processor::Singleton<ExportInstance> {
 public:
  ExportInstance() = default;
  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override { return Processor::MetaClassOf<Export>(); }
  Processor::ResultRef<Processor::GlobalInterfaceRegistry> OwnRegistry() override { return {}; }
  std::string Name() override { return "KestrumObject"; }
  Processor::ResultRef<Enumerator> Interfaces() override;

 protected:
  void Destroy() noexcept override { Processor::Singleton<ExportInstance>::Destroy(); }

 private:
  std::vector<Processor::ResultRef<ExportInterfaceInfo>> entries_;
};

// Reads every parent id off `parentIds` (consuming it) with the unsigned
// conversion, so ids of 2^31 and more given as text are accepted; a value
// that does not convert raises the conversion error. A null enumerator or
// description raises 0x10001.
Processor::ResultRef<ExportInterfaceInfo> CreateExportInterfaceInfo(
    uint32_t id, Enumerator* parentIds, Processor::InterfaceDescription* info,
    bool isSubinterface);

// The process-wide export object: the same while anyone holds it, a new one
// after its last release.
Processor::ResultRef<Export> GetExportInstance();

// How a description and an argument become an interface instance: the
// instance factory of the object streams, installed from above. Until it
// is, CreateInterfaceInstance with a description raises 0x10001.
using InterfaceInstanceMaker = Processor::InterfaceRef (*)(Processor::InterfaceDescription* description,
                                                            const Processor::Variant& argument);
void SetInterfaceInstanceMaker(InterfaceInstanceMaker maker) noexcept;

}  // namespace Kestrum

KESTHUB_TYPED_ENUMERATORS(extern, Kestrum::ExportInfoElements)
