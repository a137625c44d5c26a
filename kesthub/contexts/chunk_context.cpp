#include "contexts/chunk_context.h"

#include <utility>
#include <vector>

#include "contexts/context_description.h"
#include "interfaces/interface_cast.h"

namespace Processor {

ChunkContextImpl::~ChunkContextImpl() { Clear(); }

MetaClass* ChunkContextImpl::GetMetaClass() const { return MetaClassOf<ChunkContainer>(); }

InterfaceRef ChunkContextImpl::Promote(const Registration& registration) {
  ResultRef<RefObject> chunk = registration.link.Resolve();
  if (!chunk || registration.pair.object == nullptr) return {};
  chunk.Detach();  // the view's metaclass counts the same object
  return InterfaceRef::Adopt(registration.pair.object, registration.pair.metaclass);
}

InterfaceRef ChunkContextImpl::GetInterface(uint32_t id) {
  if (id == ChunkContainer::kInterfaceId) return MakeInterfaceRef<ChunkContainer>(this);
  if (id == kInterfaceLookupId) {
    auto description = ResultRef<ContextDescription>::Adopt(new ContextDescription(this));
    return InterfaceRef::Adopt(static_cast<InterfaceLookup*>(description.Detach()),
                               MetaClassOf<InterfaceLookup>());
  }
  InterfaceRef chunk = GetChunk(id);
  if (!chunk.Empty()) return chunk;
  // Named objects are asked without the lock: their answers may call back
  // into this context, or wait for a thread that does.
  std::vector<ResultRef<RefObject>> objects;
  {
    ProtectedObject::Guard guard(lock_);
    objects.reserve(named_.size());
    // A cell emptied by the collector is the null-reference error.
    for (const auto& [name, cell] : named_) objects.push_back(cell->Deref());
  }
  for (const ResultRef<RefObject>& object : objects) {
    InterfaceRef answer = object->GetInterface(id);
    if (!answer.Empty()) return answer;
  }
  return {};
}

void ChunkContextImpl::AddChunk(uint32_t id, const InterfaceRef& chunk) {
  const ResultRef<ContextChunkLink> link = QueryInterface<ContextChunkLink>(chunk);
  if (link) link->Attach(this);
  Replaced replaced;
  ProtectedObject::Guard guard(lock_);
  AddChunkLocked(id, chunk, link.get(), replaced);
}

void ChunkContextImpl::AddChunkLocked(uint32_t id, const InterfaceRef& chunk,
                                      ContextChunkLink* link, Replaced& replaced) {
  const bool isLink = link != nullptr;
  const ResultRef<RefObject> object = InterfaceRef::ToRefObject(chunk);
  auto made = std::make_unique<Registration>(this, object.get(), chunk.Pair());
  made->chunkLink = link;
  std::unique_ptr<Registration>& slot = registrations_[id];
  replaced.registration = std::exchange(slot, std::move(made));
  std::unique_ptr<HoldSlot>& hold = holds_[id];
  if (isLink && hold) {
    // The chunk parked under this id before is let go.
    replaced.parked = hold->link.Resolve();
    hold->link.Reset();
    hold->pair = {};
  } else {
    replaced.slot = std::exchange(hold, std::make_unique<HoldSlot>(this));
  }
}

InterfaceRef ChunkContextImpl::GetOrAddChunk(uint32_t id, ChunkMaker make, void* argument) {
  // Declared before the guard: what the registration replaced goes after
  // the lock is left.
  Replaced replaced;
  ProtectedObject::Guard guard(lock_);
  InterfaceRef found = GetChunk(id);
  if (!found.Empty()) return found;
  InterfaceRef made = make(argument);
  if (made.Empty()) return made;
  const ResultRef<ContextChunkLink> link = QueryInterface<ContextChunkLink>(made);
  if (link) link->Attach(this);
  AddChunkLocked(id, made, link.get(), replaced);
  return made;
}

bool ChunkContextImpl::HoldChunk(uint32_t id, RefObject* chunk) {
  ProtectedObject::Guard guard(lock_);
  auto found = registrations_.find(id);
  if (found == registrations_.end() || !found->second) return false;
  Registration& registration = *found->second;
  // A stale chunk of the id asks: the newer chunk registered since stays.
  if (registration.object != chunk || registration.pair.object == nullptr) return false;
  auto hold = holds_.find(id);
  if (hold != holds_.end() && hold->second) {
    // Empty when the chunk's count is 0 (an asker that lost its temporary
    // reference): nothing is held then.
    const ResultRef<RefObject> object = registration.link.Resolve();
    if (object) {
      hold->second->pair = registration.pair;
      hold->second->link.Assign(object.get());
    }
    // `object` goes here, under the lock: the hold keeps the count above 0.
  }
  registration.pair = {};
  registration.link.Reset();
  return true;
}

InterfaceRef ChunkContextImpl::GetChunk(uint32_t id) {
  ProtectedObject::Guard guard(lock_);
  auto found = registrations_.find(id);
  if (found == registrations_.end() || !found->second) return {};
  Registration& registration = *found->second;
  InterfaceRef live = Promote(registration);
  if (!live.Empty()) return live;
  auto hold = holds_.find(id);
  if (hold == holds_.end() || !hold->second) return {};
  HoldSlot& slot = *hold->second;
  // The hold's strong cell keeps the held object while the lock is held.
  RefObject* held = slot.link.Stored();
  if (held == nullptr || slot.pair.object == nullptr) return {};
  ContextChunkLink* link = registration.chunkLink;
  if (link == nullptr) {
    held->AddRef();  // the view's metaclass counts the same object
    return InterfaceRef::Adopt(slot.pair.object, slot.pair.metaclass);
  }
  registration.pair = slot.pair;
  registration.link.Assign(held);
  // Lock order: context, then chunk. Revive's reference keeps the chunk
  // once the hold lets go of it.
  ResultRef<RefObject> revived = link->Revive();
  const InterfacePair view = slot.pair;
  slot.pair = {};
  slot.link.Reset();
  revived.Detach();
  return InterfaceRef::Adopt(view.object, view.metaclass);
}

void ChunkContextImpl::RemoveChunk(uint32_t id) {
  std::unique_ptr<Registration> registration;
  std::unique_ptr<HoldSlot> slot;
  {
    ProtectedObject::Guard guard(lock_);
    auto found = registrations_.find(id);
    if (found != registrations_.end()) {
      registration = std::move(found->second);
      registrations_.erase(found);
    }
    auto hold = holds_.find(id);
    if (hold != holds_.end()) {
      slot = std::move(hold->second);
      holds_.erase(hold);
    }
  }
}

void ChunkContextImpl::RemoveChunkOf(uint32_t id, const RefObject* chunk) {
  std::unique_ptr<Registration> registration;
  std::unique_ptr<HoldSlot> slot;
  {
    ProtectedObject::Guard guard(lock_);
    auto found = registrations_.find(id);
    if (found == registrations_.end() || !found->second || found->second->object != chunk) return;
    registration = std::move(found->second);
    registrations_.erase(found);
    auto hold = holds_.find(id);
    if (hold != holds_.end()) {
      slot = std::move(hold->second);
      holds_.erase(hold);
    }
  }
}

namespace {

// A peer's chunks: a plain context that answers no interface of its own,
// so that nothing finds it but the context that keeps it.
class PeerContext final : public ChunkContextImpl {
 public:
  InterfaceRef GetInterface(uint32_t id) override {
    if (id == ChunkContainer::kInterfaceId) return MakeInterfaceRef<ChunkContainer>(this);
    return {};
  }
};

}  // namespace

ResultRef<ChunkContainer> ChunkContextImpl::PeerChunks(RefObject* peer, bool make) {
  // Declared before the guard: the chunks of gone peers are released with
  // the lock free.
  std::vector<std::unique_ptr<Peer>> gone;
  ProtectedObject::Guard guard(lock_);
  auto found = peers_.find(peer);
  if (found != peers_.end()) {
    // A peer object that went and another made at its address: a new peer.
    if (peer == nullptr || found->second->link.Resolve()) return found->second->chunks;
    gone.push_back(std::move(found->second));
    peers_.erase(found);
  }
  if (!make) return {};
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (it->first != nullptr && !it->second->link.Resolve()) {
      gone.push_back(std::move(it->second));
      it = peers_.erase(it);
    } else {
      ++it;
    }
  }
  auto made = std::make_unique<Peer>(this, peer);
  made->chunks = ResultRef<ChunkContainer>::Adopt(new PeerContext());
  ResultRef<ChunkContainer> chunks = made->chunks;
  peers_.emplace(peer, std::move(made));
  return chunks;
}

void ChunkContextImpl::AddNamed(const std::string& name, RefObject* object) {
  ProtectedObject::Guard guard(lock_);
  if (named_.count(name) != 0) return;
  named_.emplace(name, std::make_unique<MemberRefPtr<RefObject>>(this, object));
}

ResultRef<RefObject> ChunkContextImpl::FindNamed(const std::string& name) {
  ProtectedObject::Guard guard(lock_);
  auto found = named_.find(name);
  if (found == named_.end()) return {};
  return found->second->Resolve();
}

namespace {

// ASCII letters only: bytes of other scripts compare as they are, as the
// library's other case-blind name lookups do.
bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    if (upper(static_cast<unsigned char>(a[i])) != upper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

ResultRef<RefObject> ChunkContextImpl::FindNamedIgnoringCase(std::string_view name) {
  ProtectedObject::Guard guard(lock_);
  for (const auto& [key, cell] : named_) {
    if (SameIgnoringAsciiCase(key, name)) return cell->Resolve();
  }
  return {};
}

std::vector<ChunkContextImpl::NamedObject> ChunkContextImpl::NamedObjects() {
  std::vector<NamedObject> copy;
  ProtectedObject::Guard guard(lock_);
  copy.reserve(named_.size());
  for (const auto& [name, cell] : named_) copy.push_back({name, cell->Resolve()});
  return copy;
}

void ChunkContextImpl::RemoveNamed(const std::string& name) {
  // Declared before the guard: the object goes once the lock is left.
  Named cell;
  {
    ProtectedObject::Guard guard(lock_);
    auto found = named_.find(name);
    if (found == named_.end()) return;
    cell = std::move(found->second);
    named_.erase(found);
  }
}

void ChunkContextImpl::Clear() {
  lock_.Lock();
  registrations_.clear();
  while (!peers_.empty()) {
    std::unique_ptr<Peer> peer = std::move(peers_.begin()->second);
    peers_.erase(peers_.begin());
    lock_.Unlock();
    if (peer->chunks) peer->chunks->Clear();
    peer.reset();
    lock_.Lock();
  }
  while (!named_.empty()) {
    Named cell = std::move(named_.begin()->second);
    named_.erase(named_.begin());
    lock_.Unlock();
    cell.reset();
    lock_.Lock();
  }
  while (!holds_.empty()) {
    std::unique_ptr<HoldSlot> slot = std::move(holds_.begin()->second);
    holds_.erase(holds_.begin());
    lock_.Unlock();
    slot.reset();
    lock_.Lock();
  }
  lock_.Unlock();
}

}  // namespace Processor
