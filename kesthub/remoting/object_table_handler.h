// The serving side of the object protocol for one object table: the
// handler that answers a module's or a peer's requests about the table's
// objects (class and member queries, interface queries, streams, reference
// counts). Every id in a request is looked up in that table, and every
// object a reply hands out (a view, a member object, a stream) is
// registered in it. Invoke is answered by the invocation layer above.
#pragma once

#include <cstdint>
#include <new>
#include <string_view>

#include "boundary/error_block.h"
#include "bus/object_registry.h"
#include "bus/object_table.h"
#include "bus/object_table_request_handler.h"
#include "bus/peer_connection.h"
#include "boundary/tagged_block_writer.h"
#include "boundary/transport_descriptor.h"
#include "interfaces/interface_description.h"
#include "interfaces/member_info_interfaces.h"
#include "remoting/block_check.h"
#include "remoting/trace_limit.h"

namespace Processor {

// Error codes of the serving side.
constexpr uint32_t kErrorDataEmpty = 0x120001;
constexpr uint32_t kErrorNoRuntimeInfo = 0x120002;
constexpr uint32_t kErrorMemberNotFound = 0x120003;
constexpr uint32_t kErrorInvalidRuntimeInfo = 0x120009;
constexpr uint32_t kErrorParameterNotFound = 0x120011;
constexpr uint32_t kErrorMandatoryInputAbsent = 0x12001b;
// The high word of the line tags of the serving handlers' errors.
constexpr uint32_t kServingSourceTag = 0xb5327a52;
// The line tag of a site of the serving side's sources.
constexpr uint64_t ServingLineTag(uint32_t site) {
  return (static_cast<uint64_t>(kServingSourceTag) << 32) | site;
}

// Member kind flags (0x2040001) of a member-info object, from the
// interfaces it answers, and with 0x40 the interface id it names.
struct MemberKind {
  uint32_t flags = 0;
  uint32_t interfaceId = 0;
};
MemberKind DescribeMember(RefObject* member);
// The same by asking the member each interface in turn: what DescribeMember
// does for a member not made from a reflection record, and what it must
// agree with for one that is.
MemberKind DescribeMemberByInterfaces(RefObject* member);
// The member-info face of a member made from a reflection record, found
// from its exact class without a query; null for any other object. Good
// while the caller holds the member.
RemoteProxy* RecordMemberFace(RefObject* member) noexcept;
// A member made from a reflection record, from one look at its exact class:
// its member-info face (null, and nothing else filled, for any other
// object), its kind (as DescribeMember), and the name GetName would copy
// (null where GetName makes the name: ask the face). Good while the caller
// holds the member.
struct RecordMemberView {
  RemoteProxy* face = nullptr;
  MemberKind kind;
  const char* name = nullptr;
};
RecordMemberView ViewRecordMember(RefObject* member);
uint32_t MemberKindFlags(RefObject* member);

// Opens the stream a QueryStream asks for (the streams subsystem installs
// it): the object's input or output stream as the descriptor's options ask,
// counted, or null; it may add kind bits and the endpoint name.
using QueryStreamOpener = ResultRef<RefObject> (*)(RefObject* object,
                                                   TransportDescriptor& descriptor);
// Null: a QueryStream that would need a stream answers 0x12002d. Any thread.
void SetQueryStreamOpener(QueryStreamOpener opener) noexcept;

// Marks the requests served on this thread while it lives as having come
// over a connection from another process: their descriptors may not carry
// this process's code addresses. The connection layer puts one around each
// request it delivers. Lives on the stack of the serving thread.
class OutsideRequestScope {
 public:
  OutsideRequestScope() noexcept;
  ~OutsideRequestScope();
  OutsideRequestScope(const OutsideRequestScope&) = delete;
  OutsideRequestScope& operator=(const OutsideRequestScope&) = delete;
  static bool Active() noexcept;

 private:
  bool previous_;
};

// Owned by its table (a counted link, ObjectTable::GetRequestHandler); the
// table outlives it, so the handler keeps a raw pointer. It has no state of
// its own besides the trace limit: any thread, any number at once; the
// table guards itself. No operation lets an exception out: failures are
// error replies (with a reply pointer) or trace lines.
class ObjectTableHandler final : public ObjectTableRequestHandler, public virtual ObjectHandler {
 public:
  explicit ObjectTableHandler(ObjectTable& table) noexcept : table_(&table) {}

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  // Entry 1, slot 0 (43002; 43013 is BindDescription).
  void QueryClassInfo(Block request, Out reply) noexcept override;
  // Entry 2, slot 1 (43003).
  void QueryMembers(Block request, Out reply) noexcept override;
  // Entry 3, slot 2 (43004).
  void QueryInterface(Block request, Out reply) noexcept override;
  // Entry 12, slot 3 (ReleaseReferenceEx): true when the count reached
  // zero; the table has then taken the key out of the bus itself.
  bool ReleaseReference(Block request, Out reply) noexcept override;
  // Entry 11, slot 4 (43016).
  bool AddReference(Block request, Out reply) noexcept override;
  // Entries 5-7, slots 5-7 (43005, 43006, 43007).
  void QueryMemberByName(Block request, Out reply) noexcept override;
  void QueryMemberInfo(Block request, Out reply) noexcept override;
  void QueryMethodParameters(Block request, Out reply) noexcept override;
  // Entry 8, slot 8: 43010 is the fast form (the served object's member
  // dispatcher runs the stub, which writes the reply); any other code the
  // element form (a 44010 reply with the result, none for TEmpty).
  void Invoke(Block request, Out reply) noexcept override;
  // Entry 9, slot 9 (43012).
  void QueryStream(Block request, Out reply) noexcept override;
  // Entry 10, slot 10 (Close): unregisters everything the table holds. The
  // default table's handler refuses: only unload clears that table.
  void Detach() noexcept override;
  // Entry 4, slot 13 (ReleaseReference, 43011): the count change with the
  // key leaving the bus when it reaches zero.
  void Request(Block request, Out reply) noexcept override;

  // The object form: operations by slot.
  bool Call(PeerOperation operation, const KestrumTaggedBlock* request,
            KestrumTaggedBlock** reply) override;

  ObjectTable& Table() const noexcept { return *table_; }
  const Protocol::TraceLimit& Traces() const noexcept { return traces_; }

  // The member record of a member-info object (registered in the table as
  // {info, RemoteProxy}): member object, id, kind flags, value kind, and
  // the interface id of a TInterface type. A null info raises the
  // null-reference error. Answers what the flags were made of.
  // `known`: the member's kind when the caller has it, else it is asked.
  MemberKind WriteMemberRecord(TaggedBlockWriter& writer, RemoteProxy* info,
                               const MemberKind* known = nullptr);
  // One parameter entry per parameter of the method, in order.
  void WriteMethodParameters(TaggedBlockWriter& writer, MethodInfo& method);

 private:
  // Runs `body(block, writer)` for a request: the serving-table scope, the
  // null and block checks, the reply stored only when an element was
  // written, every error turned into the error reply of `status`.
  template <typename Body>
  bool Serve(uint32_t status, uint32_t replyCode, const char* name, Block request, Out reply,
             Body&& body) noexcept;
  void ReportHandlerError(uint32_t status, Out reply, const ErrorRecord* error) noexcept;

  void QueryClassInfoOne(TaggedBlockWriter& writer, KestrumObjectRef id, uint32_t iid);
  void BindDescription(TaggedBlockReader request, TaggedBlockWriter& writer);
  // The object a request names, by its key (a request's ids name objects;
  // they carry no reference); unknown ids raise "Object not found".
  InterfaceRef Lookup(KestrumObjectRef id);
  ResultRef<InterfaceDescription> DescriptionOf(KestrumObjectRef id, bool plainDescription);
  ResultRef<RemoteProxy> MemberInfoOf(KestrumObjectRef id, InterfaceRef& object);
  void FastInvoke(Block request, Out reply);
  void InvokeElements(TaggedBlockReader block, TaggedBlockWriter& writer);
  bool Release(const Protocol::CheckedBlock& request, bool unregister);

  ObjectTable* table_;
  Protocol::TraceLimit traces_;
};

// The protocol's maker of table handlers (SetObjectTableRequestHandlerMaker).
ResultRef<ObjectTableRequestHandler> MakeObjectTableHandler(ObjectTable& table);
// The handler of `table`, or null when allocation fails.
ObjectTableHandler* CreateObjectTableHandler(ObjectTable* table) noexcept;


// The shared raisers and builders of the serving handlers.
[[noreturn]] void ThrowMandatoryInputAbsent(const char* handlerName);
[[noreturn]] void ThrowInvalidRuntimeInfo(RefObject* object);
ErrorRecordRef MakeNoRuntimeInfoError(KestrumObjectRef id);

template <typename Body>
inline bool ObjectTableHandler::Serve(uint32_t status, uint32_t replyCode, const char* name,
                               Block request, Out reply, Body&& body) noexcept {
  try {
    ServingTableScope scope(*table_);
    if (request == nullptr) ThrowMandatoryInputAbsent(name);
    TaggedBlockWriter writer(replyCode);
    const bool answer = body(TaggedBlockReader(request), writer);
    if (reply != nullptr && writer.Size() > kBlockHeaderSize) {
      KestrumTaggedBlock* copy = writer.CopyOut();
      if (copy == nullptr) throw std::bad_alloc();
      *reply = copy;
    }
    return answer;
  } catch (const Common::Error& error) {
    ReportHandlerError(status, reply, error.get());
  } catch (...) {
    const ErrorRecordRef record = CurrentForeignError();
    ReportHandlerError(status, reply, record.get());
  }
  return false;
}

}  // namespace Processor
