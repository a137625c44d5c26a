// Bound object faces: the objects through which this library presents an
// object that another module or process exports by name. A face is made
// over a name provider; its first Bind asks the provider for the object's
// reference, finds the registration in the object registry, takes one
// reference on it, caches its handler table, links the registered object
// back to the face and imports the interfaces the object describes. The
// plug-in manager's export sets (export_set.h) are made of named faces.
#pragma once

#include <cstdint>

#include "bus/exported_object.h"
#include "bus/extensible_object.h"
#include "bus/object_provider.h"
#include "bus/object_registry.h"
#include "core/critical_section.h"
#include "core/member_ref.h"

class ExportSetImpl;

// Owned by its references (the object table while it is exported, the
// export set's members). Thread-safe: any thread; the lock guards only the
// test-and-set of the bound state, so two Binds may both ask the provider
// while only the first stores its answer, and the remote reference is added
// once per face whatever the callers.
class ExportedObjectBase : public virtual ExportedObject,
                           public virtual ObjectProvider,
                           public virtual ExtensibleObject {
 public:
  explicit ExportedObjectBase(ObjectProvider* provider);
  ~ExportedObjectBase() override;

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

  // ExportedObject
  const HandlerTable* GetHandlerTable() override;
  Processor::ResultRef<ExportedObject> GetExportTarget() override;
  Processor::ResultRef<ExportedObject> GetBoundObject() override;
  uint32_t GetContext() override;
  Processor::ResultRef<Processor::RefObject> GetProvider() override;
  // ObjectProvider: binds, then registers the face in the object table.
  KestrumObjectRef GetObject(const char* name) override;
  // ExtensibleObject
  Processor::InterfaceRef GetObject() override;
  bool AdjustCount(int32_t delta) override;

  // Binds the face to what the provider names `name` (once).
  void Bind(const char* name);
  bool Bound() const;
  uint32_t BoundId() const noexcept { return boundId_; }
  // The registry entry of the bound object, or null before Bind.
  Processor::ResultRef<RegistryEntry> Target() const { return target_.Resolve(); }

 private:
  void AddRemoteReference(const Processor::ResultRef<RegistryEntry>& entry);
  void ImportTargetInterfaces();
  void AttachTarget(const Processor::ResultRef<RegistryEntry>& entry);
  Processor::InterfaceRef BoundView();

  Processor::ProtectedObject lock_;
  Processor::MemberRefPtr<ObjectProvider> provider_;
  Processor::MemberRefPtr<ExportableObject> boundObject_;
  Processor::MemberRefPtr<Processor::RefObject> imported_;
  Processor::MemberRefPtr<RegistryEntry> target_;
  uint32_t boundId_ = 0;
  uint32_t boundInterface_ = 0;
  uint32_t boundContext_ = 0;
  const HandlerTable* boundHandlers_ = nullptr;
  int32_t tableCount_ = 0;
  // The reference this face holds on the bound object; added once, given
  // back once at destruction.
  bool referenceAdded_ = false;
  bool importTried_ = false;
};

// A face that belongs to an export set (one per exported name of a plug-in);
// its descriptions come from the set. Same ownership and threads.
class NamedExport : public virtual ExportedObject, public virtual ExtensibleObject {
 public:
  static constexpr uint32_t kInterfaceId = 0xa4e91026;
  using Bases = Processor::InterfaceBases<ExtensibleObject>;
};

class NamedExportObject final : public ExportedObjectBase, public NamedExport {
 public:
  NamedExportObject(ExportSetImpl* set, ObjectProvider* provider);
  ~NamedExportObject() override;

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

 private:
  Processor::MemberRefPtr<ExportSetImpl> set_;
};
