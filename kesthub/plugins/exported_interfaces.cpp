/*
 * Turns the interfaces an export object lists into entries of a new registry layered over the
 * process's own. A full interface is registered once with its description as it stands; a
 * sub-interface is registered once per parent, with a factory and a caching description made for
 * that parent. The layer joins the process registry as the last step. Afterwards the factory goes
 * back to the export information to make instances, while the caching description answers member
 * lookups from its map and walks the target's member list on a miss.
 */
#include "plugins/exported_interfaces.h"

#include <strings.h>

#include <vector>

#include "bus/plugin_seams.h"
#include "core/error.h"
#include "enumerators/enumerator_interfaces.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_variant.h"

namespace Processor {

InterfaceRef ExportSubinterfaceFactory::Create(RefObject* parent) {
  const ResultRef<Kestrum::ExportInterfaceInfo> info = info_.Resolve();
  if (!info) return {};
  // The parent id selects what the information makes; the object made is then asked for the
  // sub-interface's own id, so an instance that does not answer that id gives no sub-interface
  // either.
  const ResultRef<RefObject> instance = info->CreateSubinterfaceInstance(parentId_, parent);
  if (!instance) return {};
  return instance->GetInterface(id_);
}

// --- CachingInterfaceDescription ----------------------------------------------

CachingInterfaceDescription::~CachingInterfaceDescription() = default;

InterfaceRef CachingInterfaceDescription::GetInterface(uint32_t id) {
  const ResultRef<InterfaceDescription> target = target_.Resolve();
  if (!target) return {};
  // Whoever goes on through this pair talks to the target directly and gets nothing from the
  // cache.
  if (id == InterfaceDescription::kInterfaceId) {
    return MakeInterfaceRef<InterfaceDescription>(target.get());
  }
  return target->GetInterface(id);
}

std::string CachingInterfaceDescription::GetName() {
  const auto target = target_.Resolve();
  return target ? target->GetName() : std::string();
}

uint32_t CachingInterfaceDescription::GetId() {
  const auto target = target_.Resolve();
  return target ? target->GetId() : 0;
}

ResultRef<InterfaceLookup> CachingInterfaceDescription::BindToObject(RefObject* object) {
  const auto target = target_.Resolve();
  return target ? target->BindToObject(object) : nullptr;
}

InfoCursorPtr CachingInterfaceDescription::ListMembers(RefObject* source) {
  const auto target = target_.Resolve();
  return target ? target->ListMembers(source) : nullptr;
}

uint32_t CachingInterfaceDescription::Fills() {
  const std::lock_guard<std::mutex> guard(mutex_);
  return fills_;
}

void CachingInterfaceDescription::Fill(InterfaceDescription& target) {
  // The target is walked without the lock: it may be a module's
  // description of another process.
  std::vector<std::pair<std::string, ResultRef<RemoteProxy>>> read;
  // A null cursor counts as an empty list. Such a walk still counts as a fill and leaves the map
  // as it was.
  for (InfoCursorPtr members = target.ListMembers(nullptr); members && members->IsValid();
       members->Next()) {
    const ResultRef<RefObject> item = members->CurrentItem();
    if (!item) continue;
    ResultRef<RemoteProxy> member = QueryObject<RemoteProxy>(item.get());
    if (!member) continue;
    std::string name = member->GetName();
    read.emplace_back(std::move(name), std::move(member));
  }
  const std::lock_guard<std::mutex> guard(mutex_);
  fills_++;
  // Merges the walk into the map: a name already present, or listed twice, ends with the member
  // read last, and a name the target no longer lists keeps its old member. Only names found by
  // this walk leave missing_.
  for (auto& [name, member] : read) {
    missing_.erase(name);
    byName_[name] = std::move(member);
  }
}

ResultRef<RemoteProxy> CachingInterfaceDescription::FindById(uint32_t memberId) {
  std::vector<ResultRef<RemoteProxy>> members;
  {
    // The copied references keep the members alive once the lock is released, even if a fill on
    // another thread replaces them in the map.
    const std::lock_guard<std::mutex> guard(mutex_);
    members.reserve(byName_.size());
    for (const auto& entry : byName_) members.push_back(entry.second);
  }
  // In name order; the members are asked outside the lock.
  for (auto& member : members) {
    if (member->GetId() == memberId) return std::move(member);
  }
  return {};
}

ResultRef<RemoteProxy> CachingInterfaceDescription::FindByName(std::string_view name,
                                                               bool ignoreCase) {
  const std::lock_guard<std::mutex> guard(mutex_);
  if (!ignoreCase) {
    const auto found = byName_.find(name);
    return found == byName_.end() ? nullptr : found->second;
  }
  // A linear walk in byte order, so among names that differ only in case the first one wins: with
  // "Add" and "add" cached, "ADD" gives "Add". Comparing sizes first keeps "add" from matching
  // "address" and bounds the comparison, as a string_view need not end in a null.
  for (const auto& [key, member] : byName_) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return member;
    }
  }
  return {};
}

ResultRef<RemoteProxy> CachingInterfaceDescription::QueryMemberById(uint32_t memberId) {
  if (auto hit = FindById(memberId)) return hit;
  const ResultRef<InterfaceDescription> target = target_.Resolve();
  if (!target) return {};
  // No lock spans the miss and the fill, so two threads that miss together may both walk the
  // target; the second merge just replaces the same names.
  Fill(*target);
  return FindById(memberId);
}

ResultRef<RemoteProxy> CachingInterfaceDescription::QueryMemberByName(std::string_view name,
                                                                      bool ignoreCase) {
  // The map is asked before missing_, so a name that another thread's fill brings in while this
  // one notes it as missing is still found.
  if (auto hit = FindByName(name, ignoreCase)) return hit;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    // Compared exactly even when case is ignored: after a miss on "Absent", a lookup of "ABSENT"
    // walks the target once more.
    if (missing_.find(name) != missing_.end()) return {};
  }
  const ResultRef<InterfaceDescription> target = target_.Resolve();
  if (!target) return {};
  Fill(*target);
  if (auto hit = FindByName(name, ignoreCase)) return hit;
  const std::lock_guard<std::mutex> guard(mutex_);
  missing_.emplace(name);
  return {};
}

// --- ImportExportedInterfaces ------------------------------------------------------

namespace {

ResultRef<InterfaceDescription> DescriptionOf(Kestrum::ExportInterfaceInfo& info) {
  const ResultRef<RefObject> holder = info.Info();
  if (!holder) return {};
  return InterfaceCast<InterfaceDescription>(holder->GetInterface(kInterfaceDescriptionId));
}

ResultRef<RefObject> ImportThroughSeam(const InterfaceRef& exportObject) {
  return ImportExportedInterfaces(exportObject);
}

}  // namespace

ResultRef<RefObject> ImportExportedInterfaces(const InterfaceRef& exportObject) {
  if (exportObject.Empty()) return {};
  // The cast gets a copy of the pair, so the caller's reference stays as it was.
  const ResultRef<Kestrum::Export> exported =
      InterfaceCast<Kestrum::Export>(InterfaceRef(exportObject));
  if (!exported) return {};
  const ResultRef<GlobalInterfaceRegistry> process = GetProcessInterfaceRegistry();
  auto registry = ResultRef<LayeredInterfaceRegistry>::Adopt(
      new LayeredInterfaceRegistry(static_cast<RegistryParent*>(process.get())));

  const ResultRef<Kestrum::Enumerator> elements = exported->Interfaces();
  // An export without an enumerator, or with an empty one, still yields a layer, just an empty
  // one.
  for (; elements && elements->IsValid(); elements->Next()) {
    const Variant value = elements->Value();
    if (value.Tag() != TInterface) continue;
    const ResultRef<Kestrum::ExportInterfaceInfo> info = Kestrum::CastReference<Kestrum::ExportInterfaceInfo>(
        ConvertVariantToInterface(value, Kestrum::ExportInterfaceInfo::kInterfaceId));
    if (!info) continue;
    const ResultRef<InterfaceDescription> description = DescriptionOf(*info);
    if (!description) continue;
    std::vector<uint32_t> parents;
    // The parent ids are converted before the element is registered, so a bad one leaves no
    // half-registered entry behind. The text "12" becomes 12.
    for (const ResultRef<Kestrum::Enumerator> ids = info->ParentsId(); ids && ids->IsValid();
         ids->Next()) {
      parents.push_back(ids->Value().ToULong());
    }
    const uint32_t id = info->Id();
    if (!info->IsSubinterface()) {
      registry->RegisterInterface(id, parents.empty() ? nullptr : parents.data(),
                                  static_cast<uint32_t>(parents.size()), description.get());
      continue;
    }
    // Parents 0xb1, 0xb2 and 0xb3 give three registrations, each with its own factory and its own
    // cache. A sub-interface without parents registers nothing.
    for (const uint32_t parentId : parents) {
      auto factory = ResultRef<ExportSubinterfaceFactory>::Adopt(
          new ExportSubinterfaceFactory(id, parentId, info.get()));
      auto caching = ResultRef<CachingInterfaceDescription>::Adopt(
          new CachingInterfaceDescription(description.get()));
      registry->RegisterSubinterface(id, parentId, factory.get(), caching.get());
    }
  }
  // Comes after the loop, so that an error raised by an element leaves the process registry
  // untouched. The caller has to keep the returned reference as long as lookups should find the
  // interfaces: once the layer is released they drop out.
  process->AddExtension(registry.get());
  return ResultRef<RefObject>(registry.get());
}

void InstallExportedInterfacesImporter() noexcept { SetExportedInterfacesImporter(&ImportThroughSeam); }

}  // namespace Processor
