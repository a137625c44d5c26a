// The member queries of the object-table handler: QueryMembers,
// QueryMemberByName, QueryMemberInfo, QueryMethodParameters and the member
// and parameter records they share.
#include <array>
#include <string>

#include "boundary/value_record.h"
#include "boundary/value_record_variant.h"
#include "core/trace.h"
#include "interfaces/interface_cast.h"
#include "remoting/element_writers.h"
#include "remoting/object_protocol.h"
#include "remoting/object_table_handler.h"

namespace Processor {

using namespace Protocol;

namespace {

// Each tag marks one kind of failure below. The last is shared by DescriptionOf, MemberInfoOf and
// QueryMethodParameters, which raise the same error for an id that resolves to nothing.
constexpr uint64_t kDataEmptyLineTag = ServingLineTag(0x5a1e0105);
constexpr uint64_t kMemberNotFoundLineTag = ServingLineTag(0x5a1e0106);
constexpr uint64_t kParameterLineTag = ServingLineTag(0x5a1e0107);
constexpr uint64_t kNotFoundLineTag = ServingLineTag(0x5a1e0108);

// Tests the key bits alone: an id with bits set only outside the mask names nothing, and `high` is
// not looked at.
bool Names(KestrumObjectRef id) { return (id.id & kObjectKeyMask) != 0; }

// Room a member list reply takes at once: some 80 bytes a member.
constexpr size_t kMemberListReserve = 4096;

// A record member made and seen, waiting for its registration.
struct MadeMember {
  // Keeps the member alive while its view waits, since the view was taken from this object.
  ResultRef<RefObject> item;
  RecordMemberView view;
};
constexpr size_t kMemberBatch = 32;

// A value record that frees what it owns.
struct HeldRecord {
  ValueRecord record;
  // Runs also when writing the value throws, so the record is released on both ways out.
  ~HeldRecord() { ValueRecord::Release(record); }
};

// {12, 0x1010001, id} of a member that names an interface.
void AddInterfaceIdOf(TaggedBlockWriter& writer, const MemberKind& kind) {
  // Writes nothing when the flag is clear, so callers may pass the kind of whatever member they
  // have.
  if ((kind.flags & kKindInterfaceId) != 0) writer.AddU32(kTagInterfaceId, kind.interfaceId);
}

}  // namespace

// Finds the export by key and high word, then asks its object for one of two interfaces, as the
// flag says. There is no falling back from one to the other: an object that has
// InterfaceDescription but not InterfaceLookup is refused with the no-runtime-info error unless
// `plainDescription` is set.
ResultRef<InterfaceDescription> ObjectTableHandler::DescriptionOf(KestrumObjectRef id,
                                                                  bool plainDescription) {
  const ResultRef<ExtensibleObject> entry = table_->GetExport({id.id & kObjectKeyMask, id.high});
  // The lookup used the masked key, but the error carries the id word as it was received.
  if (!entry) ThrowObjectNotFound(kNotFoundLineTag, {id.id, id.high});
  const InterfaceRef object = entry->GetObject();
  ResultRef<InterfaceDescription> source;
  if (plainDescription) {
    source = Processor::QueryInterface<InterfaceDescription>(object);
  } else if (ResultRef<InterfaceLookup> lookup = Processor::QueryInterface<InterfaceLookup>(object)) {
    source = std::move(lookup);
  }
  if (!source) throw Common::Error(MakeNoRuntimeInfoError(id));
  return source;
}

// Gives null when the object is there but is no RemoteProxy. `object` is filled in that case too,
// so that the caller can name the object in its error; an id that resolves to nothing throws
// instead.
ResultRef<RemoteProxy> ObjectTableHandler::MemberInfoOf(KestrumObjectRef id, InterfaceRef& object) {
  object = table_->Resolve({id.id & kObjectKeyMask, 0}, 0);
  if (object.Empty()) ThrowObjectNotFound(kNotFoundLineTag, {id.id, 0});
  return Processor::QueryInterface<RemoteProxy>(object);
}

// Writes one member as object id, member id, kind flags, value type and, for an interface type,
// that interface's id. Each call registers the member with the table, so it must run only for a
// member that really goes into a reply. `known` spares the DescribeMember call when the caller has
// the kind already; the kind is returned so that the caller can add the member's own interface id
// after the record.
MemberKind ObjectTableHandler::WriteMemberRecord(TaggedBlockWriter& writer, RemoteProxy* info,
                                                 const MemberKind* known) {
  if (info == nullptr) ThrowNullReference();
  const ObjectTableId id = table_->Register(MakeInterfaceRef<RemoteProxy>(info));
  AddMemberObject(writer, id.objectWord);
  writer.AddU32(kTagMemberId, info->GetId());
  const MemberKind kind = known != nullptr ? *known : DescribeMember(info);
  writer.AddU32(kTagKindFlags, kind.flags);
  const ValueDescriptor type = info->GetType();
  writer.AddU32(kTagValueType, VariantTypeToValueKind(type.type));
  if (type.type == TInterface) writer.AddU32(kTagTypeInterfaceId, type.interfaceId);
  return kind;
}

// Writes the parameters in cursor order, each opened by its name; no count goes out. A method that
// gives no cursor adds nothing and is no error.
void ObjectTableHandler::WriteMethodParameters(TaggedBlockWriter& writer, MethodInfo& method) {
  InfoCursorPtr cursor = method.CreateCursor(0);
  if (!cursor) return;
  for (uint32_t index = 0; cursor->IsValid(); cursor->Next(), ++index) {
    const ResultRef<RefObject> item = cursor->CurrentItem();
    const ResultRef<ParameterInfo> parameter = QueryObject<ParameterInfo>(item.get());
    if (!parameter) {
      // The index counts from 0, so a bad second parameter of a method Add is reported as
      // "Add[1]".
      const std::string token = method.GetName() + "[" + std::to_string(index) + "]";
      throw Common::Error(MakeTokenError(LineTagA(kParameterLineTag), LineTagB(kParameterLineTag),
                                         kErrorParameterNotFound, u"Parameter not found",
                                         token.c_str()));
    }
    AddParameterName(writer, parameter->GetName());
    const ValueDescriptor type = parameter->GetType();
    writer.AddU32(kTagParameterType, VariantTypeToValueKind(type.type));
    if (type.type == TInterface) writer.AddU32(kTagTypeInterfaceId, type.interfaceId);
    // A required parameter ends with its type; its default is not even asked for.
    if (!parameter->IsOptional()) continue;
    writer.AddFlag(kTagOptional);
    const Variant value = parameter->GetDefault();
    // An optional parameter without a default goes out with the flag alone, which differs from one
    // whose default is written after the flag.
    if (value.Tag() == TEmpty) continue;
    // An interface default goes out as an id of the serving table.
    HeldRecord held{VariantToWire(value)};
    AddValue(writer, held.record, kArgumentBase);
  }
}

// Lists the members of one served object. The handler is noexcept, so an error thrown in the body
// must be dealt with inside Serve: one that got past it would end the process.
void ObjectTableHandler::QueryMembers(Block request, Out reply) noexcept {
  Serve(kReplyMembers, kReplyMembers, "QueryMembers", request, reply,
        [&](TaggedBlockReader block, TaggedBlockWriter& writer) {
          const CheckedBlock checked = CheckElements(block);
          bool plain = false;
          bool found = false;
          KestrumObjectRef id{0, 0};
          // The flag counts only before the reference: the walk stops there.
          checked.Walk([&](const TaggedElementView& e) {
            if (e.tag == kTagDescriptionFlag) plain = true;
            if (e.tag != kTagObjectRef) return true;
            id = {e.PayloadU32(0), e.PayloadU32(4)};
            found = true;
            return false;
          });
          if (!found) return false;
          const ResultRef<InterfaceDescription> source = DescriptionOf(id, plain);
          InfoCursorPtr cursor = source->CreateCursor(0);
          if (!cursor || !cursor->IsValid()) {
            // An object without members is traced but not raised; the reply then holds no member
            // elements.
            TraceMessage(1, MakeError(kDataEmptyLineTag, kErrorDataEmpty));
            return false;
          }
          // A few dozen members fit: the reply grows once, not at every half again.
          writer.Reserve(kMemberListReserve);
          // Record members are made a batch at a time, then registered and
          // written in their order: each half's code then stays in the
          // instruction cache across the batch, where one member after another
          // fetched both halves again. Any other member is taken on its own,
          // after the batch before it, as its cursor may hand out one object
          // again.
          std::array<MadeMember, kMemberBatch> batch;
          // Counts the filled slots. It is below kMemberBatch whenever a member is stored, because
          // the batch is written and the count set back as soon as it gets there; 70 record
          // members go out as 32, 32 and 6.
          size_t made = 0;
          const auto writeBatch = [&] {
            for (size_t i = 0; i < made; ++i) {
              const RecordMemberView& view = batch[i].view;
              if (view.name != nullptr) {
                AddMemberName(writer, view.name);
              } else {
                AddMemberName(writer, view.face->GetName());
              }
              // The argument is evaluated first, so the record is written before the interface id
              // that follows it.
              AddInterfaceIdOf(writer, WriteMemberRecord(writer, view.face, &view.kind));
              // Let go only now, as the view was used up to the line before. The slot is then
              // empty for the next batch.
              batch[i].item.Reset();
            }
            // With the count at 0 a further call writes nothing, so the calls below need not ask
            // whether a batch is waiting.
            made = 0;
          };
          for (; cursor->IsValid(); cursor->Next()) {
            ResultRef<RefObject> item = cursor->CurrentItem();
            // A null item is passed over; only the cursor's IsValid ends the list.
            if (!item) continue;
            // A record member is seen whole from its class; any other is asked.
            const RecordMemberView view = ViewRecordMember(item.get());
            if (view.face != nullptr) {
              // The view had to be taken before this move, which leaves `item` empty.
              batch[made] = {std::move(item), view};
              if (++made == kMemberBatch) writeBatch();
              continue;
            }
            // Keeps the cursor's order: with record members A and B waiting and another kind of
            // member C at hand, A and B go out before C.
            writeBatch();
            const ResultRef<RemoteProxy> asked = QueryObject<RemoteProxy>(item.get());
            if (!asked) ThrowInvalidRuntimeInfo(item.get());
            AddMemberName(writer, asked->GetName());
            AddInterfaceIdOf(writer, WriteMemberRecord(writer, asked.get()));
          }
          // Writes the last, partly filled batch, such as the 6 left over from 70.
          writeBatch();
          return false;
        });
}

// Looks up one member by name or by id. The walk stops at the element that completes the question,
// an object plus a name or a nonzero member id, so the flags count only when they come before that
// point. With object, name, ignore-case the lookup is exact, as the third element is never
// reached. When both name and id were read before the object, the name decides.
void ObjectTableHandler::QueryMemberByName(Block request, Out reply) noexcept {
  Serve(kReplyMemberByName, kReplyMemberByName, "QueryMemberByName", request, reply,
        [&](TaggedBlockReader block, TaggedBlockWriter& writer) {
          const CheckedBlock checked = CheckElements(block);
          KestrumObjectRef id{0, 0};
          // Points into the request block and is not copied, so it may be used only during this
          // call.
          const char* name = nullptr;
          uint32_t nameLength = 0;
          uint32_t memberId = 0;
          bool ignoreCase = false;
          bool plain = false;
          bool ready = false;
          checked.Walk([&](const TaggedElementView& e) {
            switch (e.tag) {
              case kTagObjectRef:
                id = {e.PayloadU32(0), e.PayloadU32(4)};
                break;
              case kTagMemberName:
                // The walk found the NUL inside the element.
                name = reinterpret_cast<const char*>(e.Payload());
                nameLength = static_cast<uint32_t>(std::strlen(name));
                break;
              case kTagMemberId:
                memberId = e.PayloadU32();
                break;
              case kTagIgnoreCase:
                ignoreCase = NormalizeFlag(e.PayloadU32()) == 1;
                break;
              case kTagDescriptionFlag:
                plain = true;
                break;
              default:
                break;
            }
            // Worked out again after each element, so object and name may come in either order.
            ready = Names(id) && (name != nullptr || memberId != 0);
            return !ready;
          });
          // Without an object, or without a name or id to look for, nothing is looked up and no
          // error is raised.
          if (!ready) return false;
          const ResultRef<InterfaceDescription> source = DescriptionOf(id, plain);
          const std::string_view wanted(name != nullptr ? name : "", nameLength);
          ResultRef<RemoteProxy> member = name != nullptr
                                              ? source->QueryMemberByName(wanted, ignoreCase)
                                              : source->QueryMemberById(memberId);
          // A miss is an ordinary answer: it is traced and the reply goes without a member, where
          // an unknown object throws. The token joins class and question, so for a class Door it
          // reads "Door.Open" when asked by name and "Door.0x1f" when asked for id 31.
          if (!member) {
            const std::string token =
                source->GetName() + "." +
                (name != nullptr ? std::string(wanted) : "0x" + [&] {
                  // A 32-bit id takes at most 8 hex digits and the NUL, so 16 bytes are enough.
                  char hex[16];
                  std::snprintf(hex, sizeof hex, "%x", memberId);
                  return std::string(hex);
                }());
            traces_.Trace(4, MakeTokenError(LineTagA(kMemberNotFoundLineTag),
                                            LineTagB(kMemberNotFoundLineTag), kErrorMemberNotFound,
                                            u"Member not found", token.c_str())
                                 .get());
            return false;
          }
          // The requester knows the exact name only when it asked by it.
          if (ignoreCase || name == nullptr) AddMemberName(writer, member->GetName());
          AddInterfaceIdOf(writer, WriteMemberRecord(writer, member.get()));
          return false;
        });
}

// Describes members the requester already holds ids for, so unlike WriteMemberRecord it registers
// nothing and sends no object or member id back. The callback returns nothing and so cannot stop
// the walk: a request with several member objects is answered for each, in request order.
void ObjectTableHandler::QueryMemberInfo(Block request, Out reply) noexcept {
  Serve(kReplyMemberInfo, kReplyMemberInfo, "QueryMemberInfo", request, reply,
        [&](TaggedBlockReader block, TaggedBlockWriter& writer) {
          const CheckedBlock checked = CheckElements(block);
          checked.Walk([&](const TaggedElementView& e) {
            if (e.tag != kTagMemberObject) return;
            InterfaceRef object;
            const ResultRef<RemoteProxy> info = MemberInfoOf({e.PayloadU32(), 0}, object);
            if (!info) {
              // MemberInfoOf has filled `object` although it gave no info, and the error is made
              // from it.
              const ResultRef<RefObject> base = InterfaceRef::ToRefObject(object);
              ThrowInvalidRuntimeInfo(base.get());
            }
            AddMemberName(writer, info->GetName());
            const MemberKind kind = DescribeMember(info.get());
            // Here the interface id comes before the kind flags, while the member list and the
            // lookup by name write it after the whole record.
            AddInterfaceIdOf(writer, kind);
            writer.AddU32(kTagKindFlags, kind.flags);
            writer.AddU32(kTagValueType, VariantTypeToValueKind(info->GetType().type));
          });
          return false;
        });
}

// Answers for the first member object in the request only and ignores what follows it.
void ObjectTableHandler::QueryMethodParameters(Block request, Out reply) noexcept {
  Serve(kReplyMethodParameters, kReplyMethodParameters, "QueryMethodParameters", request, reply,
        [&](TaggedBlockReader block, TaggedBlockWriter& writer) {
          const CheckedBlock checked = CheckElements(block);
          bool found = false;
          uint32_t member = 0;
          checked.Walk([&](const TaggedElementView& e) {
            if (e.tag != kTagMemberObject) return true;
            member = e.PayloadU32();
            found = true;
            return false;
          });
          if (!found) return false;
          InterfaceRef object = table_->Resolve({member & kObjectKeyMask, 0}, 0);
          if (object.Empty()) ThrowObjectNotFound(kNotFoundLineTag, {member, 0});
          // Asks for MethodInfo and not just RemoteProxy, so a member that resolves but is no
          // method is refused as invalid runtime info.
          const ResultRef<MethodInfo> method = Processor::QueryInterface<MethodInfo>(object);
          if (!method) {
            const ResultRef<RefObject> base = InterfaceRef::ToRefObject(object);
            ThrowInvalidRuntimeInfo(base.get());
          }
          WriteMethodParameters(writer, *method);
          return false;
        });
}

}  // namespace Processor
