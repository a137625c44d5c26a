#include "global/global_services.h"

#include "global/file_version.h"
#include "global/logon.h"
#include "global/object_info.h"

namespace Kestrum {

using Processor::ChunkContainer;
using Processor::Global;
using Processor::InterfaceRef;
using Processor::RefObject;
using Processor::ResultRef;

GlobalBinding::GlobalBinding(Global* global, uint32_t serviceId)
    : InterfaceBinding(Processor::MakeInterfaceRef<Global>(global), serviceId) {}

ResultRef<Global> GlobalBinding::BoundGlobal() const noexcept {
  return Processor::InterfaceCast<Global>(Bound());
}

void GlobalBinding::Rebind(ChunkContainer* owner) {
  // A Global object of another module or process comes back as its proxy.
  Repoint(Processor::CastInterface<Global>(owner));
}

bool GlobalBinding::ParkOnShelf(Processor::ShelvedService* self, uint32_t generation) noexcept {
  if (parkRefused_ || generation != Processor::SubinterfaceGeneration()) return false;
  // The link holds the Global object while this runs on the releasing
  // thread: no reference needed to look at it.
  auto* global = static_cast<Global*>(PeekBound());
  Processor::ServiceShelf* shelf = global != nullptr ? global->Shelf() : nullptr;
  if (shelf == nullptr) return false;
  ReviveInDestroy();  // the shelf's
  // The link's reference is held across the park: once parked, the object
  // is the shelf's, and this may be the Global object's last reference
  // (its end discards the shelf, and with it this object).
  const Processor::InterfacePair link = ExchangeAdopted(nullptr, nullptr, nullptr);
  const bool parked = shelf->Park(ChunkId(), self);
  if (link.object != nullptr && link.metaclass != nullptr) link.metaclass->Release(link.object);
  if (parked) return true;
  // Another object of the id is parked, or the shelf is closed: this one
  // goes, through the usual Destroy.
  parkRefused_ = true;
  Release();
  return true;
}

void GlobalBinding::BindAgain(Global* global) noexcept {
  RefObject* root = global;
  root->AddRef();  // the link's
  RepointAdopted(root, static_cast<void*>(global), Processor::MetaClassOf<Global>());
}

InterfaceRef GlobalBinding::BindingAnswer(Global* self, RefObject* object, uint32_t id) {
  using namespace Processor;
  switch (id) {
    case ContextChunkLink::kInterfaceId:
      return MakeInterfaceRef<ContextChunkLink>(this);
    case Global::kInterfaceId:
      return MakeInterfaceRef<Global>(self);
    case kSurrogateId:
    case ChunkContainer::kInterfaceId:
      return {};
    default:
      break;
  }
  const ResultRef<Global> bound = BoundGlobal();
  if (id == kMemberDispatcherId) return bound ? bound->GetInterface(id) : InterfaceRef();
  InterfaceRef answer;
  if (bound) answer = bound->GetInterface(id);
  if (!answer.Empty()) return answer;
  ResultRef<InterfaceRegistryAccess> registry = GetInterfaceRegistry();
  if (!registry) ThrowNullReference();
  return registry->QueryInterface(id, Global::kInterfaceId, object);
}

ResultRef<Global> GlobalGetGlobalInstanceImpl::GetGlobalInstance() {
  return Processor::GetGlobalObject();
}

bool GlobalIsMemberOfImpl::IsMemberOf(const Processor::Variant& obj, const std::string& clsname) {
  return ValueIsMemberOf(obj, clsname);
}

ResultRef<Logon> GlobalCreateLogonImpl::CreateLogon(const Processor::String& user,
                                                    const Processor::String& password) {
  return Kestrum::CreateLogon(user, password);
}

ResultRef<FileVersion> GlobalCreateFileVersionImpl::CreateFileVersion(const std::string& version) {
  return Kestrum::CreateFileVersion(version);
}

ResultRef<FileVersion> GlobalCreateDefaultFileVersionImpl::CreateDefaultFileVersion() {
  return Kestrum::CreateDefaultFileVersion();
}

}  // namespace Kestrum
