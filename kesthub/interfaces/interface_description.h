// Descriptions of interfaces over reflection records, and the lookups that
// bind them to one object: members found by id or name (member_info.h
// objects), member lists, binding. Also the server-side member dispatcher
// over a stub table. Descriptions are kept by the interface registry and
// chained by chained_description.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/member_ref.h"
#include "kesthub/tagged_block.h"
#include "interfaces/interface_cast.h"
#include "interfaces/member_info_interfaces.h"
#include "interfaces/reflection_record.h"

namespace Processor {

class InterfaceLookup;

// One interface: its name, id, members and binding to objects. The member
// list is the caller's to delete. Any thread: descriptions are immutable.
class InterfaceDescription : public virtual PlainInterface {
 public:
  static constexpr uint32_t kInterfaceId = kInterfaceDescriptionId;
  using Bases = InterfaceBases<PlainInterface>;

  virtual std::string GetName() = 0;
  virtual uint32_t GetId() = 0;
  // A new member object per call, or null; constructors are not found by id.
  virtual ResultRef<RemoteProxy> QueryMemberById(uint32_t memberId) = 0;
  virtual ResultRef<RemoteProxy> QueryMemberByName(std::string_view name, bool ignoreCase) = 0;
  // The description bound to `object`, or null when the object does not
  // support the interface.
  virtual ResultRef<InterfaceLookup> BindToObject(RefObject* object) = 0;
  // The member-list face: a cursor over the members, or null.
  virtual InfoCursorPtr ListMembers(RefObject* source) = 0;
  // The member cursor of kind 0 (ListMembers without a source).
  InfoCursorPtr CreateCursor(uint32_t kind) override {
    return kind == 0 ? ListMembers(nullptr) : nullptr;
  }
};

// A description bound to one object: its members act on that object.
class InterfaceLookup : public virtual InterfaceDescription {
 public:
  static constexpr uint32_t kInterfaceId = kInterfaceLookupId;
  using Bases = InterfaceBases<InterfaceDescription>;
};

// A description over one record. Immutable; any thread.
class RecordDescription final : public virtual InterfaceDescription {
 public:
  RecordDescription(uint32_t id, const InterfaceRecord& record) noexcept
      : id_(id), record_(&record) {}
  InterfaceRef GetInterface(uint32_t id) override {
    return AnswerOneOf<InterfaceDescription, PlainInterface>(this, id);
  }
  MetaClass* GetMetaClass() const override { return MetaClassOf<InterfaceDescription>(); }
  std::string GetName() override { return record_->name; }
  uint32_t GetId() override { return id_; }
  ResultRef<RemoteProxy> QueryMemberById(uint32_t memberId) override;
  ResultRef<RemoteProxy> QueryMemberByName(std::string_view name, bool ignoreCase) override;
  ResultRef<InterfaceLookup> BindToObject(RefObject* object) override;
  InfoCursorPtr ListMembers(RefObject* source) override;
  const InterfaceRecord& Record() const noexcept { return *record_; }

 private:
  uint32_t id_;
  const InterfaceRecord* record_;
};

// A record description bound to an object through a counted collector link,
// which keeps the object alive until the lookup goes. Resolves the link on
// every call; a gone object raises the null-reference error. Any thread.
class RecordLookup final : public virtual InterfaceLookup {
 public:
  // Takes its own reference on the object of `bound`.
  RecordLookup(const InterfaceRef& bound, const InterfaceRecord& record) noexcept;
  InterfaceRef GetInterface(uint32_t id) override;
  void* FindInterface(uint32_t id) noexcept override;
  MetaClass* GetMetaClass() const override { return MetaClassOf<InterfaceLookup>(); }
  std::string GetName() override { return record_->name; }
  uint32_t GetId() override { return pair_.metaclass->GetId(); }
  ResultRef<RemoteProxy> QueryMemberById(uint32_t memberId) override;
  ResultRef<RemoteProxy> QueryMemberByName(std::string_view name, bool ignoreCase) override;
  // The lookup itself, whatever is passed.
  ResultRef<InterfaceLookup> BindToObject(RefObject*) override {
    return ResultRef<InterfaceLookup>(this);
  }
  InfoCursorPtr ListMembers(RefObject* source) override;

  // A served member query makes and drops a lookup per request: each thread
  // keeps the storage of the last one it dropped for the next it makes.
  static void* operator new(size_t size);
  static void operator delete(void* block) noexcept;

 private:
  // The bound pair with a reference, after checking the object lives.
  InterfaceRef Bound() const;

  MemberRefPtr<RefObject> link_;
  InterfacePair pair_;
  const InterfaceRecord* record_;
};

// The shared lookup steps over a record, for descriptions (bound null) and
// lookups (bound set).
ResultRef<RemoteProxy> QueryRecordMemberById(const InterfaceRecord& record, uint32_t interfaceId,
                                             const InterfaceRef* bound, uint32_t memberId);
ResultRef<RemoteProxy> QueryRecordMemberByName(const InterfaceRecord& record, uint32_t interfaceId,
                                               const InterfaceRef* bound, std::string_view name,
                                               bool ignoreCase);

// A new description of `id` over `record`.
ResultRef<InterfaceDescription> MakeRecordDescription(uint32_t id, const InterfaceRecord& record);

// Creates the "Kestrum.ClassMethod" description and registers it with the
// process's interface registry, with no base ids.
void RegisterClassMethodInterface();

// The server-side dispatcher of an object's members.
class MemberDispatcher : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = kMemberDispatcherId;
  // False when no member has that id. Never throws.
  virtual bool Dispatch(uint32_t memberId, const void* request, uint32_t size,
                        KestrumTaggedBlock** reply) noexcept = 0;
};

// A stub handler: (served object, request, request size, reply out).
using StubHandler = void (*)(RefObject* object, const void* request, uint32_t size,
                             KestrumTaggedBlock** reply);
struct StubEntry {
  uint32_t memberId;
  StubHandler handler;
};
static_assert(sizeof(StubEntry) == 8);

// The reply code of a failed member call.
constexpr uint32_t kMemberCallErrorReply = 44010;

// A dispatcher over a constant table sorted by member id, linked to the
// served object. Any thread; runs handlers on the caller's thread.
class HandlerTableDispatcher final : public virtual MemberDispatcher {
 public:
  HandlerTableDispatcher(RefObject* served, const StubEntry* table, uint32_t count) noexcept
      : served_(this, served), table_(table), count_(count) {}
  InterfaceRef GetInterface(uint32_t id) override { return AnswerOneOf<MemberDispatcher>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<MemberDispatcher>(); }
  // A member the table lacks: false, the reply untouched. A handler that
  // fails (or a served object that is gone): the error reply 44010 in
  // *reply and true; with no reply pointer the error goes to the trace and
  // the answer is false, since nothing answered the caller.
  bool Dispatch(uint32_t memberId, const void* request, uint32_t size,
                KestrumTaggedBlock** reply) noexcept override;

 private:
  MemberRefPtr<RefObject> served_;
  const StubEntry* table_;
  uint32_t count_;
};

}  // namespace Processor

namespace Processor {
// The error of a handler that failed with something other than a library
// error.
constexpr uint32_t kErrorMemberHandlerFailed = 0x10011;
}  // namespace Processor
