/*
 * Serves requests about the objects of an ObjectTable and works out what kind of member an object
 * is. Each operation hands Serve a lambda that checks the request block, resolves ids through
 * table_, and writes the answer's elements or raises an error. Call reaches the same operations by
 * slot number. Objects handed out are registered in the table first, which yields the id that is
 * sent, and release requests later lower those counts. StartupObjectProtocol connects this code to
 * the layers below, including the stream opener that QueryStream depends on.
 */
#include "remoting/object_table_handler.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <typeinfo>

#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "bus/object_registry.h"
#include "boundary/value_record.h"
#include "contexts/public_context.h"
#include "core/error_record.h"
#include "interfaces/interface_cast.h"
#include "interfaces/member_info_objects.h"
#include "remoting/element_writers.h"
#include "core/startup_steps.h"
#include "remoting/object_protocol.h"
#include "remoting/server_connection_handler.h"
#include "remoting/remote_class_info.h"
#include "remoting/remote_context_faces.h"
#include "remoting/remote_releases.h"
#include "remoting/remote_requests.h"
#include "remoting/stream_transports.h"
#include "bus/peer_handler.h"
#include "streams/exported_stream.h"
#include "streams/import_services.h"

namespace Processor {

using namespace Protocol;

namespace {

constexpr uint64_t kMandatoryLineTag = ServingLineTag(0x5a1e0001);
constexpr uint64_t kNotFoundLineTag = ServingLineTag(0x5a1e0002);
constexpr uint64_t kRuntimeInfoLineTag = ServingLineTag(0x5a1e0003);
constexpr uint64_t kNoRuntimeInfoLineTag = ServingLineTag(0x5a1e0004);
constexpr uint64_t kStreamLineTag = ServingLineTag(0x5a1e0008);
constexpr uint64_t kCloseLineTag = ServingLineTag(0x5a1e000a);
constexpr uint64_t kReleaseLineTag = ServingLineTag(0x5a1e000b);

constexpr uint32_t kErrorTransportUnavailable = 0x12002d;
constexpr uint32_t kErrorCloseRefused = 0x120024;

// Null until SetQueryStreamOpener runs. It is read while requests are served, so both sides use
// atomic access.
constinit QueryStreamOpener g_streamOpener = nullptr;
// Kept per thread, so one thread serving a request from outside does not change how another
// thread's requests are treated.
thread_local bool t_outside = false;

[[noreturn]] void Raise(ErrorRecordRef record) { throw Common::Error(std::move(record)); }

std::string Hex(uint32_t value) {
  // The longest text is "0x" with eight digits and the NUL, 11 bytes in all.
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

// Both words in hex, so {0x80000005, 9} reads "0x80000005:0x9" in an error.
std::string IdText(KestrumObjectRef id) { return Hex(id.id) + ":" + Hex(id.high); }

// The table is keyed without the bits outside kObjectKeyMask, so an id must pass through here
// before each table call.
ObjectTableId KeyOf(KestrumObjectRef id) { return {id.id & kObjectKeyMask, id.high}; }

// Whether the object answers the interface (the answer is let go at once).
bool Answers(RefObject* object, uint32_t id) { return !object->GetInterface(id).Empty(); }

// The id of the metaclass an object reports; the root metaclass (a class
// that names none) stands for the interface it is seen through.
uint32_t ClassIdOf(const InterfaceRef& ref) {
  const ResultRef<RefObject> base = InterfaceRef::ToRefObject(ref);
  auto* object = dynamic_cast<Interface*>(base.get());
  MetaClass* meta = object != nullptr ? object->GetMetaClass() : nullptr;
  // Zero stands for an object without a metaclass. Only a result equal to kRootInterfaceId is
  // replaced by the reference's own id.
  const uint32_t id = meta != nullptr ? meta->Id() : 0;
  return id != kRootInterfaceId ? id : ref.Id();
}

// The reference seen through `iid`: the same one under its own id, else
// the object's answer.
InterfaceRef CastById(const InterfaceRef& ref, uint32_t iid) {
  // Under its own id the reference is returned without asking the object, so no further reference
  // is made.
  if (ref.Id() == iid) return ref;
  const ResultRef<RefObject> base = InterfaceRef::ToRefObject(ref);
  if (!base) return {};
  return base->GetInterface(iid);
}

KestrumObjectRef IdOf(const TaggedElementView& e) { return {e.PayloadU32(0), e.PayloadU32(4)}; }
// Only the key bits decide: an id whose key is zero names no object, whatever its flag bits or
// second word hold.
bool Names(KestrumObjectRef id) { return (id.id & kObjectKeyMask) != 0; }

}  // namespace

// --- Shared raisers ------------------------------------------------------------

void ThrowMandatoryInputAbsent(const char* handlerName) {
  Raise(MakeModuleError(LineTagA(kMandatoryLineTag), LineTagB(kMandatoryLineTag),
                        kErrorMandatoryInputAbsent, u"Mandatory input packet is absent.", nullptr,
                        handlerName));
}

// Accepts null: the cast then yields null as well, and the token becomes "0x0", as it does for an
// object without a metaclass.
void ThrowInvalidRuntimeInfo(RefObject* object) {
  auto* described = dynamic_cast<Interface*>(object);
  MetaClass* meta = described != nullptr ? described->GetMetaClass() : nullptr;
  const std::string token = Hex(meta != nullptr ? meta->Id() : 0);
  Raise(MakeTokenError(LineTagA(kRuntimeInfoLineTag), LineTagB(kRuntimeInfoLineTag),
                       kErrorInvalidRuntimeInfo, u"Invalid run-time information", token.c_str()));
}

// Returns the record instead of throwing it, so the caller chooses how to report it;
// BindDescription raises it.
ErrorRecordRef MakeNoRuntimeInfoError(KestrumObjectRef id) {
  const std::string token = IdText(id);
  return MakeTokenError(
      LineTagA(kNoRuntimeInfoLineTag), LineTagB(kNoRuntimeInfoLineTag), kErrorNoRuntimeInfo,
      u"Unable to invoke this member. There is no run-time data information for parent "
      u"interface.",
      token.c_str());
}

// Finds the kind by asking the member for one interface after another. Property answers come
// first, and a member with either of them is not asked about being a method. A readable and
// writable property gets 0x01 | 0x02 | 0x04 = 0x07, 0x17 if it is also the default one, and 0x57
// with an interface id. A member that answers nothing keeps flags of 0.
MemberKind DescribeMemberByInterfaces(RefObject* member) {
  if (member == nullptr) return {};
  const bool readable = Answers(member, kRemoteProxyExtensionId);
  const bool writable = Answers(member, kMemberBindingTargetId);
  MemberKind kind;
  if (readable) kind.flags |= kKindProperty | kKindReadable;
  if (writable) kind.flags |= kKindProperty | kKindWritable;
  if (kind.flags != 0) {
    if (Answers(member, kDefaultPropertyId)) kind.flags |= kKindDefault;
  } else if (Answers(member, kMethodInfoId)) {
    kind.flags = kKindMethod;
    if (Answers(member, kConstructorInfoId)) kind.flags |= kKindConstructor;
  }
  InterfaceRef answer = member->GetInterface(kInterfaceIdSourceId);
  if (!answer.Empty()) {
    // The flag records that the member answers the interface; the id itself is filled in only if
    // the cast also succeeds.
    kind.flags |= kKindInterfaceId;
    if (ResultRef<InterfaceIdSource> source = InterfaceCast<InterfaceIdSource>(std::move(answer))) {
      kind.interfaceId = source->GetInterfaceId();
    }
  }
  return kind;
}

namespace {

// The member classes made from reflection records. Each answers a fixed set
// of interfaces (its GetInterface), so its kind follows from its class and
// record alone; the interface-asking walk, which makes and drops a reference
// (and for a read-write property a setter view) per question, is left to
// every other member. The parts are reached from the complete object, which
// only the exact class is cast to.
struct RecordClass {
  const std::type_info* type;
  // Flags that hold for every object of the class. The default mark differs from object to object,
  // so RecordKind adds it.
  uint32_t kind;
  // Takes the address of the complete object. The cast back from void* is valid only if that
  // object is exactly the class in type, and the conversion to the base then adjusts the address.
  RemoteProxy* (*face)(void* whole);
  // The property part (its default mark), or null for a method.
  PropertyInfoCore* (*property)(void* whole);
  // Where the class answers InterfaceIdSource, else null.
  InterfaceIdSource* (*source)(void* whole);
  // The record's name, which GetName copies; null where GetName makes one.
  const char* (*name)(void* whole);
};

template <typename T>
constexpr RecordClass MethodClass(uint32_t kind) {
  // Lambdas without captures convert to plain function pointers, which lets the whole table be
  // constexpr.
  return {&typeid(T), kind, [](void* whole) -> RemoteProxy* { return static_cast<T*>(whole); },
          nullptr, nullptr,
          [](void* whole) -> const char* { return static_cast<T*>(whole)->Record().name; }};
}
template <typename T>
constexpr RecordClass PropertyClass(uint32_t kind) {
  // The property and interface-id flags are added here, so callers pass only the access. A
  // read-write class gets 0x01 | 0x06 | 0x40 = 0x47.
  return {&typeid(T), kKindProperty | kind | kKindInterfaceId,
          [](void* whole) -> RemoteProxy* { return static_cast<T*>(whole); },
          [](void* whole) -> PropertyInfoCore* { return static_cast<T*>(whole); },
          [](void* whole) -> InterfaceIdSource* { return static_cast<T*>(whole); },
          [](void* whole) -> const char* { return static_cast<T*>(whole)->Record().name; }};
}

// Two classes are written out because the templates do not fit them: ConstructorInfoObject has no
// record name to lend, and MethodInfoObject, though a method, also answers an interface id. A new
// entry's flags must agree with what the class answers in GetInterface, or DescribeMember and
// DescribeMemberByInterfaces would disagree about it.
constexpr RecordClass kRecordClasses[] = {
    MethodClass<BoundMethodObject>(kKindMethod),
    {&typeid(ConstructorInfoObject), kKindMethod | kKindConstructor,
     [](void* whole) -> RemoteProxy* { return static_cast<ConstructorInfoObject*>(whole); },
     nullptr, nullptr, nullptr},
    {&typeid(MethodInfoObject), kKindMethod | kKindInterfaceId,
     [](void* whole) -> RemoteProxy* { return static_cast<MethodInfoObject*>(whole); }, nullptr,
     [](void* whole) -> InterfaceIdSource* { return static_cast<MethodInfoObject*>(whole); },
     [](void* whole) -> const char* { return static_cast<MethodInfoObject*>(whole)->Record().name; }},
    PropertyClass<BoundReadablePropertyObject>(kKindReadable),
    PropertyClass<BoundWritablePropertyObject>(kKindWritable),
    PropertyClass<BoundReadWritePropertyObject>(kKindReadable | kKindWritable),
    PropertyClass<ReadablePropertyInfoObject>(kKindReadable),
    PropertyClass<WritablePropertyInfoObject>(kKindWritable),
    PropertyClass<ReadWritePropertyInfoObject>(kKindReadable | kKindWritable),
};

// The record class of a member's exact class, or null. The one copy of each
// type's information is found by address; a second copy (another module's)
// by comparing names, only after no address matched.
const RecordClass* RecordClassOf(RefObject* member) {
  // Gives the dynamic type, so a class derived from a listed one does not match and is left to the
  // interface walk. The member must not be null, which each caller tests first.
  const std::type_info& type = typeid(*member);
  for (const RecordClass& c : kRecordClasses) {
    if (c.type == &type) return &c;
  }
  for (const RecordClass& c : kRecordClasses) {
    if (*c.type == type) return &c;
  }
  return nullptr;
}

// The kind of a member of record class `record`, from its complete object.
MemberKind RecordKind(const RecordClass& record, void* whole) {
  // Starts from the class's fixed flags. A read-write property marked as default goes from 0x47 to
  // 0x57.
  MemberKind kind{record.kind, 0};
  if (record.property != nullptr && record.property(whole)->IsDefault()) {
    kind.flags |= kKindDefault;
  }
  if (record.source != nullptr) kind.interfaceId = record.source(whole)->GetInterfaceId();
  return kind;
}

}  // namespace

// Takes the quick way for the listed record classes and asks interfaces for any other member. Null
// gives an empty kind.
MemberKind DescribeMember(RefObject* member) {
  if (member == nullptr) return {};
  const RecordClass* record = RecordClassOf(member);
  if (record == nullptr) return DescribeMemberByInterfaces(member);
  // A dynamic_cast to void* yields the start of the complete object. Passing the RefObject pointer
  // itself would be wrong wherever that base does not lie at offset zero.
  return RecordKind(*record, dynamic_cast<void*>(member));
}

// Gathers face, kind and name with a single class lookup. Null and members outside the record
// classes give an empty view. The face and name are plain pointers into the member and its record,
// so the member must stay referenced while they are used.
RecordMemberView ViewRecordMember(RefObject* member) {
  if (member == nullptr) return {};
  const RecordClass* record = RecordClassOf(member);
  if (record == nullptr) return {};
  void* const whole = dynamic_cast<void*>(member);
  return {record->face(whole), RecordKind(*record, whole),
          record->name != nullptr ? record->name(whole) : nullptr};
}

// Null means that the member is null or of another class. The returned pointer adds no reference.
RemoteProxy* RecordMemberFace(RefObject* member) noexcept {
  if (member == nullptr) return nullptr;
  const RecordClass* record = RecordClassOf(member);
  return record != nullptr ? record->face(dynamic_cast<void*>(member)) : nullptr;
}

uint32_t MemberKindFlags(RefObject* member) { return DescribeMember(member).flags; }

// --- Scopes and seams ------------------------------------------------------------

void SetQueryStreamOpener(QueryStreamOpener opener) noexcept {
  // The release store pairs with the acquire load in QueryStream, so a thread that sees the opener
  // also sees what was written before it was set.
  __atomic_store_n(&g_streamOpener, opener, __ATOMIC_RELEASE);
}

// Saves the earlier value instead of assuming false, so scopes can nest: when an inner one ends,
// the outer one is still active. The flag is per thread, so a scope must end on the thread that
// began it.
OutsideRequestScope::OutsideRequestScope() noexcept : previous_(t_outside) { t_outside = true; }
OutsideRequestScope::~OutsideRequestScope() { t_outside = previous_; }
bool OutsideRequestScope::Active() noexcept { return t_outside; }

// --- The handler object ------------------------------------------------------------

InterfaceRef ObjectTableHandler::GetInterface(uint32_t id) {
  return AnswerOneOf<ObjectHandler>(this, id);
}

MetaClass* ObjectTableHandler::GetMetaClass() const { return MetaClassOf<ObjectHandler>(); }

void ObjectTableHandler::ReportHandlerError(uint32_t status, Out reply,
                                            const ErrorRecord* error) noexcept {
  // The trace is written even when the requester passed no place for a reply.
  traces_.Trace(4, error);
  if (reply != nullptr) *reply = MakeErrorBlock(status, error);
}

InterfaceRef ObjectTableHandler::Lookup(KestrumObjectRef id) {
  // The lookup uses the masked key, while the error below names the id just as the requester sent
  // it.
  InterfaceRef ref = table_->Resolve(KeyOf(id), 0);
  if (ref.Empty()) ThrowObjectNotFound(kNotFoundLineTag, {id.id, id.high});
  return ref;
}

// --- QueryClassInfo and BindDescription ----------------------------------------

void ObjectTableHandler::QueryClassInfo(Block request, Out reply) noexcept {
  // Two request codes share this entry, and only the code in the header tells them apart. The
  // request may be null, so that is tested before the code is read.
  const bool bind = request != nullptr && request->code == kBindDescription;
  Serve(kReplyClassInfo, bind ? kReplyBindDescription : kReplyClassInfo, "QueryClassInfo",
        request, reply, [&](TaggedBlockReader block, TaggedBlockWriter& writer) {
          if (bind) {
            BindDescription(block, writer);
            return false;
          }
          const CheckedBlock checked = CheckElements(block);
          uint32_t iid = 0;
          KestrumObjectRef pending{0, 0};
          checked.Walk([&](const TaggedElementView& e) {
            if (e.tag == kTagObjectRef) {
              // An object's interface id follows its reference, so the object is answered only
              // when the next reference shows that its part is over. For the elements A, iid, B,
              // object A is answered on reaching B.
              if (Names(pending)) QueryClassInfoOne(writer, pending, iid);
              pending = IdOf(e);
            } else if (e.tag == kTagInterfaceId) {
              iid = e.PayloadU32();
            }
          });
          // No further reference follows the last object, so it is answered after the walk.
          if (Names(pending)) QueryClassInfoOne(writer, pending, iid);
          return false;
        });
}

// Adds the answer for one object. With no interface id, or the reference's own, it reports the
// object's class; with another id it reports that interface, provided the object answers it.
void ObjectTableHandler::QueryClassInfoOne(TaggedBlockWriter& writer, KestrumObjectRef id,
                                           uint32_t iid) {
  const InterfaceRef ref = Lookup(id);
  if (iid == 0 || iid == ref.Id()) {
    uint32_t classId = ClassIdOf(ref);
    ResultRef<InterfaceDescription> description;
    // An object that is itself a description is reported under the id and name of the interface it
    // describes, not those of its own class.
    if (classId == kInterfaceDescriptionId || classId == kInterfaceLookupId) {
      description = Processor::QueryInterface<InterfaceDescription>(ref);
      if (description) classId = description->GetId();
    }
    writer.AddU32(kTagInterfaceId, classId);
    if (description) writer.AddNarrowText(kTagInterfaceName, description->GetName().c_str());
    return;
  }
  const InterfaceRef cast = CastById(ref, iid);
  // An interface the object does not answer is no error: nothing is written for it.
  if (cast.Empty()) return;
  writer.AddU32(kTagInterfaceId, iid);
  ResultRef<InterfaceDescription> description =
      Processor::QueryInterface<InterfaceDescription>(cast);
  if (description) writer.AddNarrowText(kTagInterfaceName, description->GetName().c_str());
}

void ObjectTableHandler::BindDescription(TaggedBlockReader block, TaggedBlockWriter& writer) {
  // No element heads: the fixed layout is checked before a field is read.
  const uint8_t* bytes = RequireFixedLayout(block, sizeof(BindDescriptionRequest));
  BindDescriptionRequest fixed;
  // Copied out, so that the fields can be read whatever the alignment of the bytes in the block.
  std::memcpy(&fixed, bytes, sizeof fixed);
  InterfaceRef described;
  // When the id names nothing, described stays empty, so a missing description and an object of
  // another class end in the same error.
  if (Names(fixed.description)) described = table_->Resolve(KeyOf(fixed.description), 0);
  ResultRef<InterfaceDescription> description =
      Processor::QueryInterface<InterfaceDescription>(described);
  if (!description) Raise(MakeNoRuntimeInfoError(fixed.description));
  InterfaceRef object;
  if (Names(fixed.object)) object = table_->Resolve(KeyOf(fixed.object), 0);
  if (object.Empty()) ThrowObjectNotFound(kNotFoundLineTag, {fixed.object.id, fixed.object.high});
  const ResultRef<RefObject> target = InterfaceRef::ToRefObject(object);
  ResultRef<InterfaceLookup> bound = description->BindToObject(target.get());
  // A description that cannot be bound to this object gives a reply without an object reference,
  // not an error.
  if (!bound) return;
  const ObjectTableId id = table_->Register(MakeInterfaceRef<InterfaceLookup>(bound.get()));
  writer.AddObjectRef(id.objectWord, id.interfaceId);
}

// --- QueryInterface -------------------------------------------------------------

void ObjectTableHandler::QueryInterface(Block request, Out reply) noexcept {
  Serve(kReplyInterface, kReplyInterface, "QueryInterface", request, reply,
        [&](TaggedBlockReader block, TaggedBlockWriter& writer) {
          const CheckedBlock checked = CheckElements(block);
          KestrumObjectRef ref{0, 0};
          uint32_t iid = 0;
          bool given = false;
          bool named = false;
          checked.Walk([&](const TaggedElementView& e) {
            if (e.tag == kTagObjectRef) {
              ref = IdOf(e);
            } else if (e.tag == kTagInterfaceId) {
              iid = e.PayloadU32();
              given = true;
            } else if (e.tag == kTagInterfaceName) {
              named = true;
            }
            // Answers false once both parts are in hand; until then the walk goes on, so reference
            // and interface id may come in either order.
            return !(Names(ref) && given);
          });
          // With no object named, the reply carries no elements.
          if (!Names(ref)) return false;
          if (!given) {
            // The object bus's form by name is the table's own service.
            if (named) table_->CallStorage(request, reply);
            return false;
          }
          // The export entry is fetched rather than the bare object, because the context fallback
          // below is answered by the entry itself.
          const ResultRef<ExtensibleObject> entry = table_->GetExport(KeyOf(ref));
          if (!entry) ThrowObjectNotFound(kNotFoundLineTag, {ref.id, ref.high});
          InterfaceRef cast = CastById(entry->GetObject(), iid);
          // "Kestrum.Context" of an object that only has a context is the
          // export entry's adapter over it.
          if (cast.Empty() && iid == Kestrum::Context::kInterfaceId) cast = entry->GetInterface(iid);
          // The requester learns that the interface is not answered from the absence of an object
          // reference.
          if (cast.Empty()) return false;
          const ObjectTableId out = table_->Register(cast);
          writer.AddObjectRef(out.objectWord, out.interfaceId);
          return false;
        });
}

// --- QueryStream -------------------------------------------------------------

void ObjectTableHandler::QueryStream(Block request, Out reply) noexcept {
  Serve(kReplyStream, kReplyStream, "QueryStream", request, reply,
        [&](TaggedBlockReader block, TaggedBlockWriter& writer) {
          // The checked block is not kept, but the call must stay: it refuses a malformed request
          // before ReadTransportDescriptor takes anything from it.
          CheckElements(block);
          TransportDescriptor descriptor;
          KestrumObjectRef ref{0, 0};
          // A descriptor from another process never hands this process a
          // code address to call.
          const DescriptorSource source = OutsideRequestScope::Active()
                                              ? DescriptorSource::kOutside
                                              : DescriptorSource::kThisProcess;
          ReadTransportDescriptor(block, descriptor, &ref, source);
          if (!Names(ref)) return false;
          const ResultRef<ExtensibleObject> entry = table_->GetExport(KeyOf(ref));
          // Unlike QueryInterface, an id without an entry raises no error here; the opener is
          // handed a null target.
          const InterfaceRef object = entry ? entry->GetObject() : InterfaceRef();
          const ResultRef<RefObject> target = InterfaceRef::ToRefObject(object);
          // Loaded once into a local, so that the null test and the call use the same pointer.
          const QueryStreamOpener opener = __atomic_load_n(&g_streamOpener, __ATOMIC_ACQUIRE);
          if (opener == nullptr) {
            Raise(MakeModuleError(LineTagA(kStreamLineTag), LineTagB(kStreamLineTag),
                                  kErrorTransportUnavailable,
                                  u"No stream transport is available.", nullptr, ""));
          }
          const ResultRef<RefObject> stream = opener(target.get(), descriptor);
          if (stream) {
            const ObjectTableId id = table_->Register(MakeInterfaceRef<RefObject>(stream.get()));
            writer.AddObjectRef(id.objectWord, id.interfaceId);
          }
          // Written whether or not a stream came back. The opener takes the descriptor by
          // reference, so this sends any change it made.
          AddTransportDescriptor(writer, descriptor);
          return false;
        });
}

// --- Reference counting and close ----------------------------------------------

bool ObjectTableHandler::Release(const CheckedBlock& request, bool unregister) {
  KestrumObjectRef ref{0, 0};
  // The count that applies when the request does not carry one.
  uint32_t count = 1;
  ReadReferenceRequest(request.Reader(), ref, count);
  if (!Names(ref)) return false;
  // The outcome has three cases: refused becomes an error, dropped answers true, and anything else
  // means that references remain and answers false.
  const ObjectTable::Release outcome = table_->ReleaseRegistrations(KeyOf(ref), count);
  if (outcome == ObjectTable::Release::kRefused) {
    // A count of 0, or more than the entry holds, would take references the
    // requester was never given (or wrap as a negative delta).
    Raise(MakeTokenError(LineTagA(kReleaseLineTag), LineTagB(kReleaseLineTag),
                         kErrorCorruptedPacket, u"Corrupted packet has been received.",
                         (IdText(ref) + " count " + std::to_string(count)).c_str()));
  }
  // The table takes a dropped key out of the bus itself.
  (void)unregister;
  return outcome == ObjectTable::Release::kDropped;
}

// Answers true when this release dropped the object's entry from the table, and false while
// references remain or when the request names no object.
bool ObjectTableHandler::ReleaseReference(Block request, Out reply) noexcept {
  return Serve(kReplyRelease, kReplyRelease, "ReleaseReferenceEx", request, reply,
               [&](TaggedBlockReader block, TaggedBlockWriter&) {
                 return Release(CheckElements(block), false);
               });
}

void ObjectTableHandler::Request(Block request, Out reply) noexcept {
  // Does the same work as ReleaseReference, but Serve's answer is discarded, so the requester is
  // not told whether the entry was dropped.
  Serve(kReplyRelease, kReplyRelease, "ReleaseReference", request, reply,
        [&](TaggedBlockReader block, TaggedBlockWriter&) {
          return Release(CheckElements(block), true);
        });
}

bool ObjectTableHandler::AddReference(Block request, Out reply) noexcept {
  return Serve(kReplyAddReference, kReplyAddReference, "AddReference", request, reply,
               [&](TaggedBlockReader block, TaggedBlockWriter&) {
                 const CheckedBlock checked = CheckElements(block);
                 KestrumObjectRef ref{0, 0};
                 bool found = false;
                 // The first element that names an object decides, and the walk ends there;
                 // elements with other tags are passed over.
                 checked.Walk([&](const TaggedElementView& e) {
                   if (e.tag == kTagObjectRef) {
                     ref = IdOf(e);
                   } else if (e.tag == kTagMemberObject) {
                     // A member object is known by its key alone, so its second word is taken as
                     // zero.
                     ref = {e.PayloadU32(), 0};
                   } else {
                     return true;
                   }
                   found = true;
                   return false;
                 });
                 if (!found) return false;
                 // The signed delta makes this raise the count by one. The true that follows says
                 // that the request named an object, not what the table did with it.
                 table_->ReleaseExport(KeyOf(ref), +1);
                 return true;
               });
}

// Empties a table that belongs to a connection. It has no reply to report through and must not
// throw, so a refusal or failure goes to the trace only.
void ObjectTableHandler::Detach() noexcept {
  try {
    if (ObjectTable::IsDefault(table_)) {
      // The process's own objects outlive any one connection: only unload
      // clears the default table.
      traces_.Trace(4, MakeModuleError(LineTagA(kCloseLineTag), LineTagB(kCloseLineTag),
                                       kErrorCloseRefused,
                                       u"The default object table is not closed on request.",
                                       nullptr, "")
                           .get());
      return;
    }
    table_->Clear();
  } catch (const Common::Error& error) {
    traces_.Trace(4, error.get());
  } catch (...) {
    // Exceptions other than Common::Error carry no record, so one is made from the exception in
    // flight before tracing.
    const ErrorRecordRef record = CurrentForeignError();
    traces_.Trace(4, record.get());
  }
}

// --- The object form ------------------------------------------------------------

bool ObjectTableHandler::Call(PeerOperation operation, const KestrumTaggedBlock* request,
                              KestrumTaggedBlock** reply) {
  // Relies on PeerOperation values being the slot numbers of the protocol. Only the extended
  // release and AddReference pass on an answer; the other slots return false whether they succeed
  // or not, and their outcome is in the reply.
  switch (static_cast<int>(operation)) {
    case kSlotQueryClassInfo:
      QueryClassInfo(request, reply);
      return false;
    case kSlotQueryMembers:
      QueryMembers(request, reply);
      return false;
    case kSlotQueryInterface:
      QueryInterface(request, reply);
      return false;
    case kSlotReleaseReferenceEx:
      return ReleaseReference(request, reply);
    case kSlotAddReference:
      return AddReference(request, reply);
    case kSlotQueryMemberByName:
      QueryMemberByName(request, reply);
      return false;
    case kSlotQueryMemberInfo:
      QueryMemberInfo(request, reply);
      return false;
    case kSlotQueryMethodParameters:
      QueryMethodParameters(request, reply);
      return false;
    case kSlotInvoke:
      Invoke(request, reply);
      return false;
    case kSlotQueryStream:
      QueryStream(request, reply);
      return false;
    case kSlotClose:
      Detach();
      return false;
    case kSlotReleaseReference:
      Request(request, reply);
      return false;
    default:  // 11 answers false; 12 (the peer handler) is not kept
      return false;
  }
}

// --- Makers ------------------------------------------------------------------

ObjectTableHandler* CreateObjectTableHandler(ObjectTable* table) noexcept {
  // Both a null table and an exception while making the handler come back as null, since the
  // function may not throw. The caller takes over the new object.
  if (table == nullptr) return nullptr;
  try {
    return new ObjectTableHandler(*table);
  } catch (...) {
    return nullptr;
  }
}

ResultRef<ObjectTableRequestHandler> MakeObjectTableHandler(ObjectTable& table) {
  ObjectTableHandler* made = CreateObjectTableHandler(&table);
  // The maker above hides why it failed, so each failure surfaces as bad_alloc.
  if (made == nullptr) throw std::bad_alloc();
  // Adopt takes over the reference the new object starts with; adding another would keep the
  // handler alive for good.
  return ResultRef<ObjectTableRequestHandler>::Adopt(made);
}

namespace {

// The import entries' class information: the client member layer's.
InterfaceRef MakeImportClassInfo(Surrogate& target, uint32_t interfaceId, bool isDescription,
                                 uint32_t askedId) {
  const Remoting::RemoteClassInfoRecord record{&target, interfaceId,
                                               static_cast<uint8_t>(isDescription ? 1 : 0)};
  const ResultRef<InterfaceDescription> info = Remoting::GetClientObjectFactory()(record);
  // No class information gives an empty reference, and the asked interface is not looked for.
  if (!info) return {};
  return info->GetInterface(askedId);
}

void PostImportRelease(const KestrumHandlerTable* table, KestrumObjectRef id,
                       uint32_t count) noexcept {
  // Posted, not sent at once, so the caller does not wait for a request. The target kind differs
  // from that of member objects, which are released as kMemberObject.
  Remoting::PostRemoteRelease(table, id, count, Remoting::ReleaseTarget::kObject);
}

// The streams a request of this process opens are handed over by their
// entry functions. A requester in another process cannot call them: its
// request gets a transport endpoint instead, so that no code address of
// this process ever leaves it.
ResultRef<RefObject> ServeQueryStream(RefObject* object, TransportDescriptor& descriptor) {
  // Tests the same per-thread flag by which QueryStream chose the descriptor's source, so the
  // descriptor read and the stream opened agree on where the requester is.
  if (OutsideRequestScope::Active()) return OpenTransportStream(object, descriptor);
  return OpenQueryStream(object, descriptor);
}

}  // namespace

// Installs the function pointers through which lower layers call into this one. It should run
// before requests are served: until the opener is set, for instance, QueryStream answers with the
// transport error.
bool StartupObjectProtocol() {
  SetObjectTableRequestHandlerMaker(&MakeObjectTableHandler);
  // Connections serve through the same handlers.
  InstallServerConnectionHandler();
  // The client side's class information of interfaces held elsewhere.
  Remoting::InstallRemoteInfoSource();
  // The import entries lie below this layer and reach it through these.
  SetImportClassInfoMaker(&MakeImportClassInfo);
  SetImportReleasePoster(&PostImportRelease);
  Remoting::InstallRemoteContextFaces();
  SetQueryStreamOpener(&ServeQueryStream);
  // A stream of a peer's object reaches callers here as a stream of this
  // process over the peer's transport endpoint.
  SetPeerStreamJoiner(&JoinTransportStream);
  return true;
}

}  // namespace Processor
