/*
 * Describes the interfaces a module offers and supplies the process-wide export object.
 * CreateExportInterfaceInfo drains an enumerator of parent ids into an immutable info object,
 * which reaches its description through a holder that forwards calls for as long as its link
 * resolves. From there, an instance is made by passing the description to an installed maker,
 * while a sub-interface is requested from the interface registry. The maker is a process-wide slot
 * and must be filled before an instance is requested from a live description.
 */
#include "global/export_info.h"

#include <atomic>

#include "core/error.h"
#include "global/global_services.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_registry_seam.h"

namespace Kestrum {

using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;

namespace {

std::atomic<InterfaceInstanceMaker> instanceMaker{nullptr};

}  // namespace

// The release store pairs with the acquire load in CreateInterfaceInstance: a thread that sees the
// pointer also sees whatever the installing thread wrote before it.
void SetInterfaceInstanceMaker(InterfaceInstanceMaker maker) noexcept {
  instanceMaker.store(maker, std::memory_order_release);
}

// --- InterfaceDescriptionHolder -----------------------------------------------

InterfaceRef InterfaceDescriptionHolder::GetInterface(uint32_t id) {
  // Target is resolved once and the counted reference is held for the whole call, so the
  // description cannot go away between the null check and its use. The other forwarding methods
  // follow the same pattern.
  const ResultRef<Processor::InterfaceDescription> target = Target();
  if (!target) return {};
  if (id == Processor::InterfaceDescription::kInterfaceId) {
    return Processor::MakeInterfaceRef<Processor::InterfaceDescription>(target.get());
  }
  return target->GetInterface(id);
}

std::string InterfaceDescriptionHolder::GetName() {
  const auto target = Target();
  return target ? target->GetName() : std::string();
}

uint32_t InterfaceDescriptionHolder::GetId() {
  const auto target = Target();
  return target ? target->GetId() : 0;
}

ResultRef<Processor::RemoteProxy> InterfaceDescriptionHolder::QueryMemberById(uint32_t memberId) {
  const auto target = Target();
  return target ? target->QueryMemberById(memberId) : nullptr;
}

ResultRef<Processor::RemoteProxy> InterfaceDescriptionHolder::QueryMemberByName(
    std::string_view name, bool ignoreCase) {
  const auto target = Target();
  return target ? target->QueryMemberByName(name, ignoreCase) : nullptr;
}

ResultRef<Processor::InterfaceLookup> InterfaceDescriptionHolder::BindToObject(RefObject* object) {
  const auto target = Target();
  return target ? target->BindToObject(object) : nullptr;
}

Processor::InfoCursorPtr InterfaceDescriptionHolder::ListMembers(RefObject* source) {
  const auto target = Target();
  return target ? target->ListMembers(source) : nullptr;
}

// --- CastReference -------------------------------------------------------------

template <>
ResultRef<ExportInterfaceInfo> CastReference<ExportInterfaceInfo>(const InterfaceRef& ref) {
  // Must come first, since the steps below go through the reference's metaclass.
  if (ref.Empty()) return {};
  constexpr uint32_t kId = ExportInterfaceInfo::kInterfaceId;
  // The metaclass already proves the type, so no query is needed. The result takes a reference of
  // its own and the argument keeps its one.
  if (ref.Meta() == Processor::MetaClassOf<ExportInterfaceInfo>()) {
    return ResultRef<ExportInterfaceInfo>(static_cast<ExportInterfaceInfo*>(ref.Object()));
  }
  InterfaceRef answer = ref.Meta()->Cast(kId, ref.Object());
  // A surrogate answer stands for an object held elsewhere and is no ExportInterfaceInfo itself,
  // so it has to be wrapped under the requested id before it is read as one.
  if (!answer.Empty() && answer.Id() == Processor::kSurrogateId) {
    answer = Processor::WrapBoundReference(kId, answer);
  }
  return Processor::TakeAnswer<ExportInterfaceInfo>(std::move(answer));
}

// --- ExportInterfaceInfoImpl ----------------------------------------------------

ExportInterfaceInfoImpl::ExportInterfaceInfoImpl(Processor::InterfaceDescription* info,
                                                 uint32_t id, std::vector<uint32_t> parentIds,
                                                 bool isSubinterface)
    : holder_(this, ResultRef<InterfaceDescriptionHolder>::Adopt(
                        new InterfaceDescriptionHolder(info)).get()),
      id_(id),
      parentIds_(std::move(parentIds)),
      isSubinterface_(isSubinterface) {}

InterfaceRef ExportInterfaceInfoImpl::GetInterface(uint32_t id) {
  return StandaloneAnswer<ExportInterfaceInfo>(this, id);
}

ResultRef<Enumerator> ExportInterfaceInfoImpl::ParentsId() {
  // The cursor points straight into parentIds_, which is const, so the range neither moves nor
  // changes during this object's life. Each call gets its own cursor and therefore its own
  // position.
  return ListView<Elements<Processor::TULong>>::Make(
      this, ArrayCursor<uint32_t>(parentIds_.data(), parentIds_.data() + parentIds_.size()));
}

ResultRef<RefObject> ExportInterfaceInfoImpl::Info() {
  // The temporary from Resolve lives until the end of the statement, so the new reference is taken
  // before the resolved one is dropped.
  return ResultRef<RefObject>(holder_.Resolve().get());
}

ResultRef<RefObject> ExportInterfaceInfoImpl::CreateInterfaceInstance(
    const Processor::Variant& argument) {
  // Two links are followed, first to the holder and then to its description. If either is gone the
  // result is null, even when no maker is installed, because that check comes first.
  const ResultRef<InterfaceDescriptionHolder> holder = holder_.Resolve();
  const ResultRef<Processor::InterfaceDescription> description =
      holder ? holder->Target() : nullptr;
  if (!description) return {};
  // Loaded once into a local, so the pointer tested is the pointer called even if another thread
  // replaces the maker in between.
  const InterfaceInstanceMaker maker = instanceMaker.load(std::memory_order_acquire);
  if (maker == nullptr) ::ThrowNullReference();
  const InterfaceRef made = maker(description.get(), argument);
  if (made.Empty()) return {};
  return InterfaceRef::ToRefObject(made);
}

ResultRef<RefObject> ExportInterfaceInfoImpl::CreateSubinterfaceInstance(uint32_t parentId,
                                                                         RefObject* parent) {
  if (parent == nullptr) ::ThrowNullReference();
  const ResultRef<Processor::InterfaceRegistryAccess> registry = Processor::GetInterfaceRegistry();
  // The registry finds the sub-interface from this id, the parent's id and the parent object. An
  // empty answer becomes null, not an error.
  const InterfaceRef answer = registry->QueryInterface(id_, parentId, parent);
  if (answer.Empty()) return {};
  return InterfaceRef::ToRefObject(answer);
}

ResultRef<ExportInterfaceInfo> CreateExportInterfaceInfo(uint32_t id, Enumerator* parentIds,
                                                         Processor::InterfaceDescription* info,
                                                         bool isSubinterface) {
  // Checked before anything is read, so a null description leaves the enumerator where it stood.
  if (parentIds == nullptr || info == nullptr) ::ThrowNullReference();
  std::vector<uint32_t> ids;
  // Reading starts at the current position, without a Reset. If a value fails to convert, the
  // exception leaves the enumerator on that value and no info object is made.
  while (parentIds->IsValid()) {
    ids.push_back(parentIds->Value().ToULong());
    parentIds->Next();
  }
  return ResultRef<ExportInterfaceInfo>::Adopt(
      new ExportInterfaceInfoImpl(info, id, std::move(ids), isSubinterface));
}

// --- ExportInstance ----------------------------------------------------------------

InterfaceRef ExportInstance::GetInterface(uint32_t id) {
  if (id == Processor::Global::kInterfaceId) {
    return Processor::MakeInterfaceRef<Processor::Global>(this);
  }
  // Seen as Export already, so the answer needs no cast through the
  // singleton's virtual base.
  return StandaloneAnswer<Export>(static_cast<Export*>(this), id);
}

ResultRef<Enumerator> ExportInstance::Interfaces() {
  // Nothing in this class adds to entries_, so both ends of the range coincide and the enumerator
  // is at its end from the start.
  return ListView<ExportInfoElements>::Make(
      this, ArrayCursor<ExportInfoElements::Native>(entries_.data(),
                                                    entries_.data() + entries_.size()));
}

ResultRef<Export> GetExportInstance() { return ExportInstance::Get(); }

}  // namespace Kestrum

KESTHUB_TYPED_ENUMERATORS(, Kestrum::ExportInfoElements)
