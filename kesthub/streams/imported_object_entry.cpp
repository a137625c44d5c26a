#include "streams/imported_object_entry.h"

#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "bus/object_registry.h"
#include "bus/object_table.h"
#include "boundary/reply_block.h"
#include "core/error_record.h"
#include "core/trace.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"
#include "streams/import_services.h"
#include "streams/synchronized_stream.h"

#include <mutex>
#include <unordered_map>

namespace Processor {
namespace {

// A release the holder already counted elsewhere: no fault of this entry.
constexpr uint32_t kErrorReleasedAlready = 0x120016;
// "Tolvend Network connection terminated.": the peer of a marked entry.
constexpr uint32_t kErrorPeerGone = 0x120016;

ImportClassInfoMaker g_classInfoMaker = nullptr;
ImportReleasePoster g_releasePoster = nullptr;
const ImportContextFaces* g_contextFaces = nullptr;

// The ids of the remote object's chunk machinery, and the internal faces
// an entry answers for them.
constexpr uint32_t kRemoteContextId = 0x548b2399;
constexpr uint32_t kRemoteChunkId = 0x09e177aa;
constexpr uint32_t kMembershipId = 0xa1550426;

// The live entries by the table they answer through, so that a peer that
// disconnects reaches the entries of its handles. The lock also guards each
// entry's far-end signal and mark. Neither is ever destroyed (entries may
// end during the process's exit, after the statics); the map is made under
// the lock by the first entry.
constinit std::mutex g_importsLock;
using ImportMap = std::unordered_multimap<const KestrumHandlerTable*, ImportedObjectEntry*>;
constinit ImportMap* g_imports = nullptr;

std::mutex& ImportsLock() { return g_importsLock; }
// Under the lock.
ImportMap& Imports() {
  if (g_imports == nullptr) g_imports = new ImportMap();
  return *g_imports;
}

// The live far-end signals by their table, under the same lock; a signal
// outlives its entry while a stream opened through it lives.
using SignalMap = std::unordered_multimap<const KestrumHandlerTable*, FarEndSignal*>;
constinit SignalMap* g_signals = nullptr;

// Under the lock.
SignalMap& Signals() {
  if (g_signals == nullptr) g_signals = new SignalMap();
  return *g_signals;
}

void Forget(const KestrumHandlerTable* handlers, ImportedObjectEntry* entry) noexcept {
  auto& imports = Imports();
  auto [first, last] = imports.equal_range(handlers);
  for (auto at = first; at != last; ++at) {
    if (at->second == entry) {
      imports.erase(at);
      return;
    }
  }
}

}  // namespace

FarEndSignal::~FarEndSignal() {
  std::lock_guard<std::mutex> lock(ImportsLock());
  auto& signals = Signals();
  auto [first, last] = signals.equal_range(handles_);
  for (auto at = first; at != last; ++at) {
    if (at->second == this) {
      signals.erase(at);
      return;
    }
  }
}

void MarkImportsGone(const KestrumHandlerTable* handles) noexcept {
  if (handles == nullptr) return;
  std::lock_guard<std::mutex> lock(ImportsLock());
  auto [first, last] = Imports().equal_range(handles);
  for (auto at = first; at != last; ++at) at->second->MarkFarEndGone();
  // A signal whose last holder is ending waits in its destructor for this
  // lock, so it is whole while it is set here.
  auto [from, to] = Signals().equal_range(handles);
  for (auto at = from; at != to; ++at) at->second->Set();
}

HANDLE ImportFarEndGone(RefObject* object) {
  auto* entry = dynamic_cast<ImportedObjectEntry*>(object);
  if (entry == nullptr || entry->GetContext() == 0) return nullptr;
  return entry->FarEnd()->Handle();
}

ImportClassInfoMaker SetImportClassInfoMaker(ImportClassInfoMaker maker) noexcept {
  return __atomic_exchange_n(&g_classInfoMaker, maker, __ATOMIC_ACQ_REL);
}

ImportReleasePoster SetImportReleasePoster(ImportReleasePoster poster) noexcept {
  return __atomic_exchange_n(&g_releasePoster, poster, __ATOMIC_ACQ_REL);
}

const ImportContextFaces* SetImportContextFaces(const ImportContextFaces* faces) noexcept {
  return __atomic_exchange_n(&g_contextFaces, faces, __ATOMIC_ACQ_REL);
}

ImportedObjectEntry::ImportedObjectEntry(ObjectTable* table, ObjectTableId id,
                                         const KestrumHandlerTable* handlers, uint32_t context)
    : table_(this, table),
      id_(id),
      handlers_(handlers),
      context_(context),
      currentInterface_(id.interfaceId),
      contextFace_(this),
      chunkFace_(this),
      streamCache_(this) {
  if (handlers_ == nullptr) return;
  std::lock_guard<std::mutex> lock(ImportsLock());
  Imports().emplace(handlers_, this);
}

ImportedObjectEntry::~ImportedObjectEntry() {
  if (handlers_ != nullptr) {
    std::lock_guard<std::mutex> lock(ImportsLock());
    Forget(handlers_, this);
  }
  streamCache_.ReleaseMember();
  contextFace_.ReleaseMember();
  chunkFace_.ReleaseMember();
  ReleaseRemote();
  table_.ReleaseMember();
}

uint32_t ImportedObjectEntry::TakeReference() {
  return __atomic_fetch_add(&localReferences_, 1, __ATOMIC_SEQ_CST);
}

void ImportedObjectEntry::AddReference() {
  TaggedBlockWriter request = MakeAddReferenceRequest(id_.objectWord);
  StoreU32(request.MutableData() + 24, id_.interfaceId);
  ReplyBlock reply;
  if (handlers_ == nullptr || handlers_->addReference == nullptr) ThrowStorageHandleNotRegistered();
  const bool counted = handlers_->addReference(
      reinterpret_cast<const KestrumTaggedBlock*>(request.Data()), reply.Slot());
  if (counted) return;
  ThrowIfErrorReply(reply.Block());
  __atomic_sub_fetch(&localReferences_, 1, __ATOMIC_SEQ_CST);
}

ResultRef<RefObject> ImportedObjectEntry::GetChunkOwner() {
  return ResultRef<RefObject>(static_cast<ChunkContainer*>(this));
}

InterfaceRef ImportedObjectEntry::GetInterface(uint32_t id) {
  if (id == ExtensibleObject::kInterfaceId) return {};
  if (id == kInterfaceDescriptionId || id == kInterfaceLookupId) {
    // The remote object's class information is the protocol's client
    // layer's, made per request; without that layer the holder is asked
    // like for any other id.
    if (const ImportClassInfoMaker maker = __atomic_load_n(&g_classInfoMaker, __ATOMIC_ACQUIRE)) {
      return maker(*this, id_.interfaceId, id_.interfaceId == kInterfaceDescriptionId, id);
    }
  }
  if (id == ContextChunkLink::kInterfaceId) {
    // The remote object's "Kestrum.ContextChunk"; another object's answer
    // when the holder names another object for it.
    InterfaceRef other;
    if (Supports(kRemoteChunkId, &other)) return ContextFace(chunkFace_, true, id);
    const ResultRef<RefObject> redirected = InterfaceRef::ToRefObject(other);
    return redirected ? redirected->GetInterface(id) : InterfaceRef();
  }
  if (id == ChunkContainer::kInterfaceId) {
    InterfaceRef other;
    if (Supports(kRemoteContextId, &other)) return ContextFace(contextFace_, false, id);
    const ResultRef<RefObject> redirected = InterfaceRef::ToRefObject(other);
    return redirected ? redirected->GetInterface(id) : InterfaceRef();
  }
  if (id == kMembershipId) return ContextFace(chunkFace_, true, id);
  if (id == RawInputStream::kInterfaceId || id == RawOutputStream::kInterfaceId) {
    const ResultRef<RefObject> stream =
        OpenStream(id == RawInputStream::kInterfaceId ? kTransportInput : kTransportOutput);
    return stream ? stream->GetInterface(id) : InterfaceRef();
  }
  if (id == StreamFlush::kInterfaceId) {
    const ResultRef<RefObject> stream = streamCache_.Resolve();
    return stream ? stream->GetInterface(id) : InterfaceRef();
  }
  InterfaceRef other;
  if (id == kSurrogateId || Supports(id, &other)) {
    AddRef();
    return InterfaceRef::Adopt(static_cast<Surrogate*>(this), BoundMetaClass::Instance());
  }
  return other;
}

ResultRef<FarEndSignal> ImportedObjectEntry::FarEnd() {
  std::lock_guard<std::mutex> lock(ImportsLock());
  if (!farEnd_) {
    farEnd_ = ResultRef<FarEndSignal>::Adopt(new FarEndSignal(handlers_));
    Signals().emplace(handlers_, farEnd_.get());
    if (farEndGone_) farEnd_->Set();
  }
  return farEnd_;
}

void ImportedObjectEntry::MarkFarEndGone() noexcept {
  farEndGone_ = true;
  if (farEnd_) farEnd_->Set();
}

ResultRef<RefObject> ImportedObjectEntry::OpenStream(uint32_t kind) {
  if (ResultRef<RefObject> cached = streamCache_.Resolve()) return cached;
  {
    std::lock_guard<std::mutex> lock(ImportsLock());
    if (farEndGone_) {
      throw Common::Error(MakeModuleError(0xaf5e4286, 0x64fce83a, kErrorPeerGone,
                                          u"Tolvend Network connection terminated.", nullptr, ""));
    }
  }
  const ResultRef<ObjectTable> table = table_.Resolve();
  if (!table) ThrowNullReference();
  // Another module's sender answers with that module's own entries; this
  // library's connections answer with stream objects they made here.
  const EntrySource source = context_ == 0 ? EntrySource::kOtherModule : EntrySource::kThisLibrary;
  ResultRef<RefObject> stream =
      OpenRemoteStream(handlers_, {id_.objectWord, id_.interfaceId}, kind, table.get(), source);
  // Only the streams that cross a process learn of a gone peer.
  if (stream && context_ != 0) AttachFarEnd(stream.get(), FarEnd());
  streamCache_.Assign(stream.get());
  return stream;
}

InterfaceRef ImportedObjectEntry::ContextFace(MemberRefPtr<RefObject, kMemberWeak>& cell,
                                             bool chunk, uint32_t asked) {
  const ImportContextFaces* faces = __atomic_load_n(&g_contextFaces, __ATOMIC_ACQUIRE);
  if (faces == nullptr) return {};
  // Under the context's lock (recursive): two askers get one face.
  ProtectedObject::Guard guard(ContextLock());
  if (const ResultRef<RefObject> face = cell.Resolve()) return face->GetInterface(asked);
  const InterfaceRef made = chunk ? faces->makeChunkFace(*this) : faces->makeContextFace(*this);
  const ResultRef<RefObject> object = InterfaceRef::ToRefObject(made);
  if (!object) return {};
  cell.Assign(object.get());
  return object->GetInterface(asked);
}

bool ImportedObjectEntry::Supports(uint32_t id, InterfaceRef* other) {
  {
    ProtectedObject::Guard guard(ContextLock());
    if (id == currentInterface_ || supported_.count(id) != 0) {
      currentInterface_ = id;
      return true;
    }
  }
  if (handlers_ == nullptr || handlers_->queryInterface == nullptr) return false;
  TaggedBlockWriter request(KESTRUM_REQUEST_QUERY_INTERFACE);
  request.AddObjectRef(id_.objectWord, id_.interfaceId);
  request.AddU32(KESTRUM_TAG_INTERFACE_ID, id);
  ReplyBlock reply;
  handlers_->queryInterface(reinterpret_cast<const KestrumTaggedBlock*>(request.Data()),
                            reply.Slot());
  if (reply.Block() == nullptr) return false;
  KestrumObjectRef answered{};
  if (!FindObjectRef(reply.Block(), answered)) {
    ThrowIfErrorReply(reply.Block());
    return false;
  }
  // Another object's reference (a Global service answers for the Global
  // object): that object answers, through its own import, not this one.
  if ((answered.id & kObjectKeyMask) != (id_.objectWord & kObjectKeyMask)) {
    const ResultRef<ObjectTable> table = table_.Resolve();
    if (other != nullptr && table) {
      const InterfaceRef resolved = table->Resolve({answered.id, answered.high}, 0);
      if (!resolved.Empty()) *other = InterfaceRef::ToRefObject(resolved)->GetInterface(id);
    }
    return false;
  }
  ProtectedObject::Guard guard(ContextLock());
  supported_.insert(id);
  currentInterface_ = id;
  return true;
}

void ImportedObjectEntry::ReleaseRemote() noexcept {
  if ((id_.objectWord & kObjectKeyMask) == 0) return;
  const ResultRef<ObjectTable> table = table_.Resolve();
  if (!table) {
    TraceMessage(1, MakeErrorWithText(0, 0, 0x120024, u"Storage handle is not registered."));
    return;
  }
  // Only this entry's node: a newer import of the same key may exist.
  table->ForgetImport(id_, this);
  const uint32_t count = LocalReferences();
  if (static_cast<int32_t>(count) <= 0 || handlers_ == nullptr ||
      handlers_->releaseReference == nullptr) {
    return;
  }
  const KestrumObjectRef ref{id_.objectWord & kObjectKeyMask, id_.interfaceId};
  // A table of this process answers at once, on this thread: nothing of it
  // waits for another thread, and it may be gone once this entry is (a
  // posted release would then call freed entries).
  if (context_ == 0) {
    SendReleaseNow(ref, count);
    return;
  }
  // Over a connection the entry may go on the connection's delivery thread
  // or under a lock the reply would need: the release is posted and the
  // release worker sends it.
  const ImportReleasePoster post = __atomic_load_n(&g_releasePoster, __ATOMIC_ACQUIRE);
  if (post == nullptr) {
    TraceMessage(1, MakeErrorWithText(0, 0, 0x12000f, u"Invalid connection"));
    return;
  }
  post(handlers_, ref, count);
}

void ImportedObjectEntry::SendReleaseNow(KestrumObjectRef ref, uint32_t count) noexcept {
  try {
    ReleaseRegisteredObject(handlers_, ref, count);
  } catch (const Common::Error& error) {
    if (error.Code() != kErrorReleasedAlready) TraceMessage(1, error.Record());
  }
}

}  // namespace Processor
