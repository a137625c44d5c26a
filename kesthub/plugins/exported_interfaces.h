// Importing the interfaces a module describes in its "Kestrum.Export"
// object: a layered interface registry over the process-wide one that holds
// every exported interface and sub-interface, added to the process-wide
// registry as an extension so that lookups here find them. The object bus
// calls it (through its seam) when an object storage or a bound face of a
// module is registered.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/member_ref.h"
#include "global/export_info.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_registry.h"

namespace Processor {

// The factory of one exported sub-interface under one parent: makes it
// through the export information that exported it (which, for a module of
// another process, makes it there). Immutable; any thread.
class ExportSubinterfaceFactory final : public SubinterfaceFactory {
 public:
  ExportSubinterfaceFactory(uint32_t id, uint32_t parentId, Kestrum::ExportInterfaceInfo* info)
      : id_(id), parentId_(parentId), info_(this, info) {}
  // The sub-interface on `parent`; the empty pair when the information is
  // gone or makes no instance.
  InterfaceRef Create(RefObject* parent) override;

 private:
  const uint32_t id_;
  const uint32_t parentId_;
  MemberRefPtr<Kestrum::ExportInterfaceInfo> info_;
};

// A description that forwards to another one and caches its members by
// name, so that lookups of an imported sub-interface's members do not cross
// to the module each time. The cache fills on a miss (the target's whole
// member list) and is never emptied; names looked up and not found are
// remembered until the next fill, lookups by id are not. With the target
// gone every miss answers null. Any thread: the cache is under its mutex,
// the target is called outside it.
class CachingInterfaceDescription final : public virtual InterfaceDescription {
 public:
  explicit CachingInterfaceDescription(InterfaceDescription* target) : target_(this, target) {}
  ~CachingInterfaceDescription() override;

  // The target's answer (asked for "Kestrum.InterfaceDescription" it is the
  // target itself); the empty pair once it is gone.
  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<InterfaceDescription>(); }
  std::string GetName() override;
  uint32_t GetId() override;
  ResultRef<RemoteProxy> QueryMemberById(uint32_t memberId) override;
  ResultRef<RemoteProxy> QueryMemberByName(std::string_view name, bool ignoreCase) override;
  ResultRef<InterfaceLookup> BindToObject(RefObject* object) override;
  InfoCursorPtr ListMembers(RefObject* source) override;

  // How often the cache was filled (tests).
  uint32_t Fills();

 private:
  ResultRef<RemoteProxy> FindById(uint32_t memberId);
  ResultRef<RemoteProxy> FindByName(std::string_view name, bool ignoreCase);
  void Fill(InterfaceDescription& target);

  MemberRefPtr<InterfaceDescription> target_;
  std::mutex mutex_;
  std::map<std::string, ResultRef<RemoteProxy>, std::less<>> byName_;  // mutex_
  std::set<std::string, std::less<>> missing_;                         // mutex_
  uint32_t fills_ = 0;                                                 // mutex_
};

// Registers what `exportObject` ("Kestrum.Export") describes in a new
// layered registry over the process-wide one and adds it to that registry
// as an extension; null for a null reference. Elements that are no
// ExportInterfaceInfo or whose Info is no description are skipped. A parent
// id that does not convert raises the conversion error; what was
// registered before stays in the new registry, which is then not added.
ResultRef<RefObject> ImportExportedInterfaces(const InterfaceRef& exportObject);

// Installs ImportExportedInterfaces behind the object bus's seam.
void InstallExportedInterfacesImporter() noexcept;

}  // namespace Processor
