/*
 * Answers member queries over a constant reflection record, either unbound or tied to one object,
 * and dispatches served member calls over a sorted stub table. RecordDescription::BindToObject
 * makes a RecordLookup; both pass their queries to the same two steps, which differ only in
 * whether a bound reference comes along. Lookup storage passes through a slot each thread keeps,
 * so RecordLookup's operator new and operator delete must change together with KeptLookup. The
 * dispatcher stands apart from these: it finds a stub by binary search and turns a handler's
 * exception into an error block or a false answer.
 */
#include "interfaces/interface_description.h"

#include <exception>
#include <new>
#include <utility>

#include "boundary/error_block.h"
#include "core/error.h"
#include "core/trace.h"
#include "interfaces/interface_registry_seam.h"
#include "interfaces/member_info.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define KEPT_LOOKUP_POISON(block) ASAN_POISON_MEMORY_REGION(block, sizeof(RecordLookup))
#define KEPT_LOOKUP_UNPOISON(block) ASAN_UNPOISON_MEMORY_REGION(block, sizeof(RecordLookup))
#else
#define KEPT_LOOKUP_POISON(block) static_cast<void>(block)
#define KEPT_LOOKUP_UNPOISON(block) static_cast<void>(block)
#endif

namespace Processor {
namespace {

// The ids under which a source lists its own members: the remote method and
// constructor descriptions of the object protocol.
constexpr uint32_t kRemoteDescriptionIds[] = {kMethodInfoId, kConstructorInfoId};

// A source's own member list, when it answers one of `ids` with a
// description that lists itself.
InfoCursorPtr SourceOwnList(RefObject* source, const uint32_t* ids, size_t count) {
  // No source is the plain case: the null result sends the caller on to its own record.
  if (source == nullptr) return nullptr;
  for (size_t i = 0; i < count; i++) {
    InterfaceRef answer = source->GetInterface(ids[i]);
    if (answer.Empty()) continue;
    ResultRef<RefObject> target = InterfaceRef::ToRefObject(answer);
    ResultRef<InterfaceDescription> own = QueryObject<InterfaceDescription>(target.get());
    // Asked with null, so a source that is itself a description lists its own members and does not
    // look for a further source. The first answer that is a description decides, even if its list
    // is null.
    if (own) return own->ListMembers(nullptr);
  }
  return nullptr;
}

// The storage of one dropped lookup, kept for the next this thread makes.
// Plain memory: every lookup is built whole in it. Once the thread's
// destructors have run, dropped lookups go straight back to the heap. Under
// the address checker a kept block stays out of bounds, so a lookup used
// after its last release is still caught.
struct KeptLookup {
  void* block = nullptr;
  bool closed = false;
  ~KeptLookup() {
    closed = true;
    if (block == nullptr) return;
    KEPT_LOOKUP_UNPOISON(block);
    RefObject::operator delete(std::exchange(block, nullptr));
  }
};
thread_local KeptLookup t_keptLookup;

}  // namespace

ResultRef<RemoteProxy> QueryRecordMemberById(const InterfaceRecord& record, uint32_t interfaceId,
                                             const InterfaceRef* bound, uint32_t memberId) {
  // Methods are searched before properties, so an id found in both lists would give the method.
  if (const MethodRecord* m = FindMethodById(record, memberId)) {
    return bound ? MakeBoundMethodMember(*bound, *m, interfaceId) : MakeMethodMember(*m, interfaceId);
  }
  if (const PropertyRecord* p = FindPropertyById(record, memberId)) {
    return bound ? MakeBoundPropertyMember(*bound, *p, interfaceId)
                 : MakePropertyMember(*p, interfaceId);
  }
  return {};
}

ResultRef<RemoteProxy> QueryRecordMemberByName(const InterfaceRecord& record, uint32_t interfaceId,
                                               const InterfaceRef* bound, std::string_view name,
                                               bool ignoreCase) {
  // The search order is method, property, constructor, and the first hit wins. The constructor
  // step gets no ignoreCase, so a caseless query does not loosen it, and a constructor member is
  // made without the bound object even for a lookup.
  if (const MethodRecord* m = FindMethodByName(record, name, ignoreCase)) {
    return bound ? MakeBoundMethodMember(*bound, *m, interfaceId) : MakeMethodMember(*m, interfaceId);
  }
  if (const PropertyRecord* p = FindPropertyByName(record, name, ignoreCase)) {
    return bound ? MakeBoundPropertyMember(*bound, *p, interfaceId)
                 : MakePropertyMember(*p, interfaceId);
  }
  if (const ConstructorRecord* c = FindConstructorByName(record, name)) {
    return MakeConstructorMember(*c, interfaceId);
  }
  return {};
}

ResultRef<RemoteProxy> RecordDescription::QueryMemberById(uint32_t memberId) {
  return QueryRecordMemberById(*record_, id_, nullptr, memberId);
}

ResultRef<RemoteProxy> RecordDescription::QueryMemberByName(std::string_view name,
                                                            bool ignoreCase) {
  return QueryRecordMemberByName(*record_, id_, nullptr, name, ignoreCase);
}

ResultRef<InterfaceLookup> RecordDescription::BindToObject(RefObject* object) {
  if (object == nullptr) return {};
  InterfaceRef answer = object->GetInterface(id_);
  if (answer.Empty()) return {};
  // The lookup keeps a pointer to the record, so the record must outlive it. `answer` holds the
  // object until the lookup's link has its own reference.
  return ResultRef<InterfaceLookup>::Adopt(new RecordLookup(answer, *record_));
}

InfoCursorPtr RecordDescription::ListMembers(RefObject* source) {
  if (InfoCursorPtr own = SourceOwnList(source, kRemoteDescriptionIds, 2)) return own;
  return MakeMemberCursor(id_, *record_);
}

void* RecordLookup::operator new(size_t size) {
  KeptLookup& kept = t_keptLookup;
  // The class is final: every lookup is of this one size.
  if (size == sizeof(RecordLookup) && kept.block != nullptr) {
    // Emptying the slot on hand-out keeps two live lookups from sharing one block.
    void* const block = std::exchange(kept.block, nullptr);
    KEPT_LOOKUP_UNPOISON(block);
    return block;
  }
  return RefObject::operator new(size);
}

void RecordLookup::operator delete(void* block) noexcept {
  KeptLookup& kept = t_keptLookup;
  // The slot is the releasing thread's, wherever the lookup was made, and holds one block. Of two
  // lookups dropped in a row, the first is kept and the second goes to the heap.
  if (block != nullptr && kept.block == nullptr && !kept.closed) {
    KEPT_LOOKUP_POISON(block);
    kept.block = block;
    return;
  }
  RefObject::operator delete(block);
}

// The bound pair's own reference keeps its object while the link takes one.
RecordLookup::RecordLookup(const InterfaceRef& bound, const InterfaceRecord& record) noexcept
    : link_(this, bound.BorrowTarget()), pair_(bound.Pair()), record_(&record) {}

InterfaceRef RecordLookup::Bound() const {
  // Raises when the object is gone. `alive` then holds it until AddRef has taken the reference
  // that Adopt passes to the caller.
  ResultRef<RefObject> alive = link_.Deref();
  pair_.metaclass->AddRef(pair_.object);
  return InterfaceRef::Adopt(pair_.object, pair_.metaclass);
}

InterfaceRef RecordLookup::GetInterface(uint32_t id) {
  if (id == kSurrogateId) return {};
  if (id == pair_.metaclass->GetId()) return Bound();
  return AnswerOneOf<InterfaceLookup, InterfaceDescription, PlainInterface>(this, id);
}

void* RecordLookup::FindInterface(uint32_t id) noexcept {
  // The bound object's own id answers that object, never a part of this one.
  if (id == kSurrogateId || id == pair_.metaclass->GetId()) return nullptr;
  return FindOneOf<InterfaceLookup, InterfaceDescription, PlainInterface>(this, id);
}

ResultRef<RemoteProxy> RecordLookup::QueryMemberById(uint32_t memberId) {
  // Bound() comes before the search, so a gone object raises its error even for an id the record
  // lacks.
  InterfaceRef bound = Bound();
  return QueryRecordMemberById(*record_, bound.Id(), &bound, memberId);
}

ResultRef<RemoteProxy> RecordLookup::QueryMemberByName(std::string_view name, bool ignoreCase) {
  InterfaceRef bound = Bound();
  return QueryRecordMemberByName(*record_, bound.Id(), &bound, name, ignoreCase);
}

InfoCursorPtr RecordLookup::ListMembers(RefObject* source) {
  const uint32_t invoker = kMethodInvokerId;
  // A source with its own list is answered before Bound() runs, so that path does not touch the
  // bound object.
  if (InfoCursorPtr own = SourceOwnList(source, &invoker, 1)) return own;
  return MakeMemberCursor(Bound(), *record_);
}

ResultRef<InterfaceDescription> MakeRecordDescription(uint32_t id, const InterfaceRecord& record) {
  return ResultRef<InterfaceDescription>::Adopt(new RecordDescription(id, record));
}

void RegisterClassMethodInterface() {
  ResultRef<InterfaceDescription> description =
      MakeRecordDescription(kClassMethodInterfaceId, kClassMethodRecord);
  ResultRef<InterfaceRegistryAccess> registry = GetInterfaceRegistry();
  registry->RegisterInterface(description.get(), nullptr, 0);
}

bool HandlerTableDispatcher::Dispatch(uint32_t memberId, const void* request, uint32_t size,
                                      KestrumTaggedBlock** reply) noexcept {
  uint32_t low = 0;
  uint32_t high = count_;
  while (low < high) {
    // Finds the first entry not below memberId. With ids 10, 20, 30, 40 and memberId 30: middle 2
    // sets high to 2, middle 0 + 2 / 2 = 1 sets low to 2, and entry 2 is the match.
    const uint32_t middle = low + (high - low) / 2;
    if (table_[middle].memberId < memberId) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  // The end test must come first: for an id above the whole table, or an empty table, low equals
  // count_ and there is no entry to read.
  if (low == count_ || table_[low].memberId != memberId) return false;
  ErrorRecordRef failure;
  try {
    // Resolved inside the try, so a gone object takes the same path as a failing handler. The
    // reference holds the object for the whole handler call.
    ResultRef<RefObject> served = served_.Deref();
    table_[low].handler(served.get(), request, size, reply);
    return true;
  } catch (const Common::Error& error) {
    failure = error.Record();
  } catch (const std::bad_alloc&) {
    failure = OutOfMemoryError();
  } catch (...) {
    failure = Processor::Error(kSharedRaiserTagA, kSharedRaiserTagB, kErrorMemberHandlerFailed,
                               "A member handler failed.")
                  .Record();
  }
  if (reply != nullptr) {
    *reply = MakeErrorBlock(kMemberCallErrorReply, failure.get());
    return true;
  }
  // Dispatch is noexcept, so an exception leaving the trace call would end the process.
  try {
    TraceMessage(4, failure);
  } catch (...) {
  }
  return false;
}

}  // namespace Processor
