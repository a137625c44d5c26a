/*
 * Answers two kinds of tagged-block request about bus objects and builds the block that hands out
 * both entry points. A query request is read element by element until a name, or a reference
 * together with an interface id, yields an object, which is registered so that its id can go into
 * the reply. An import request turns an exported object into an interface registry and replies
 * with the registry's id. Errors thrown while answering pass through AnswerErrors, and an id whose
 * reply cannot be copied out is destroyed again.
 */
#include "bus/storage_services.h"

#include <cstdio>
#include <string>
#include <vector>

#include "boundary/block_readers.h"
#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "bus/object_registry.h"
#include "bus/plugin_seams.h"
#include "bus/request_adapters.h"
#include "core/trace.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_registry.h"

using Processor::InterfaceRef;
using Processor::ResultRef;

namespace {

constexpr uint32_t kStorageSourceTag = 0x64fce83a;
constexpr uint32_t kQueryAbsentSite = 0xaf5e4140;
constexpr uint32_t kImportAbsentSite = 0xaf5e41c3;
constexpr uint32_t kNotFoundSite = 0xaf5e41ac;
// Both codes go to AnswerErrors; the query code also heads successful query replies, while a
// successful import reply uses kRequestImportInterfaces instead.
constexpr uint32_t kQueryInterfaceReply = 44005;
constexpr uint32_t kImportReply = 44012;

void TraceAbsentRequest(uint32_t site) noexcept {
  TraceMessage(4, MakeErrorWithText(site, kStorageSourceTag, 0x12001b,
                                    u"Mandatory input packet is absent."));
}

// The reply under construction and the ids registered for it, which the
// caller owns once the reply reaches it and which are given back otherwise.
class QueryReply {
 public:
  QueryReply() : block_(kQueryInterfaceReply) {}
  ~QueryReply() {
    // Deliver empties this list on success, so ids are left here only when no reply went out. The
    // catch sits inside the loop so that one failing id does not keep the others registered, and
    // because an exception leaving a destructor would end the process.
    for (KestrumObjectRef& id : registered_) {
      try {
        DestroyObjectId(id);
      } catch (const Common::Error& error) {
        TraceMessage(4, error.Record());
      }
    }
  }
  void Add(const InterfaceRef& object) {
    const KestrumObjectRef id = RegisterObjectId(object);
    // Recorded before the block is extended, so that an exception from AddObjectRef still leaves
    // the id to the destructor.
    registered_.push_back(id);
    block_.AddObjectRef(id);
  }
  void Deliver(KestrumTaggedBlock** replyOut) {
    // A block no larger than its header holds no object: *replyOut is then left as it was, and the
    // caller sees no reply.
    if (replyOut == nullptr || block_.Size() <= kBlockHeaderSize) return;
    KestrumTaggedBlock* copy = block_.CopyOut();
    if (copy == nullptr) ThrowError(0xfff2, u"Not enough memory.");
    *replyOut = copy;
    // Ownership passes only after the copy is stored; clearing earlier would lose the ids if
    // CopyOut returned null.
    registered_.clear();
  }

 private:
  TaggedBlockWriter block_;
  std::vector<KestrumObjectRef> registered_;
};

// A QueryInterface request carries a counted reference (bit 31) that a
// description or dispatcher request does not use: it is given back.
void ReleaseCarriedReference(KestrumObjectRef ref) {
  const uint32_t key = ref.id & KESTRUM_OBJECT_ID_KEY_MASK;
  // Without the counted bit the request brought no reference to give back, and a zero key names no
  // entry to look up.
  if ((ref.id & KESTRUM_OBJECT_ID_COUNTED) == 0 || key == 0) return;
  const ResultRef<RegistryEntry> entry = ObjectRegistry::LookupEntry(key);
  ReleaseRegisteredObject(entry->GetHandlerTable(), {key, ref.high});
}

[[noreturn]] void ThrowInterfaceNotFound(KestrumObjectRef ref, uint32_t requested) {
  char suffix[48];
  // At most 33 characters plus the terminator, three 32-bit values of up to eight hex digits each,
  // so 48 bytes always hold it. Id 0x5, high 0x10 and request 0x20 give "0x5:0x10->0x20".
  std::snprintf(suffix, sizeof suffix, "0x%x:0x%x->0x%x", ref.id, ref.high, requested);
  throw Common::Error(MakeModuleError(kNotFoundSite, kStorageSourceTag, kErrorInterfaceNotFound,
                                      u"Interface not found", nullptr, suffix));
}

// True when the walk ends.
bool AnswerByName(const std::string& name, QueryReply& reply) {
  ResultRef<Processor::GlobalInterfaceRegistry> registry = Processor::GetProcessInterfaceRegistry();
  if (!registry) ThrowNullReference();
  ResultRef<Processor::InterfaceDescription> description = registry->GetDescriptionByName(name);
  // An unknown name is not an error: nothing is added and the caller reads on.
  if (!description) return false;
  reply.Add(Processor::MakeInterfaceRef<Processor::InterfaceDescription>(description.get()));
  return true;
}

// Two requested ids are handled without resolving the object, since the answer does not depend on
// it; any other id needs the live object and ends in an added cast or an exception.
bool AnswerById(KestrumObjectRef ref, uint32_t requested, QueryReply& reply) {
  if (requested == Processor::kInterfaceDescriptionId) {
    ReleaseCarriedReference(ref);
    ResultRef<Processor::GlobalInterfaceRegistry> registry =
        Processor::GetProcessInterfaceRegistry();
    if (!registry) ThrowNullReference();
    // The high half of the reference serves as the interface id to describe, so the object itself
    // is not consulted.
    ResultRef<Processor::InterfaceDescription> description = registry->GetDescription(ref.high);
    if (!description) return false;
    reply.Add(Processor::MakeInterfaceRef<Processor::InterfaceDescription>(description.get()));
    return true;
  }
  if (requested == Processor::kMemberDispatcherId) {
    ReleaseCarriedReference(ref);
    return false;
  }
  const InterfaceRef object = ResolveObjectId(ref);
  const ResultRef<Processor::RefObject> target = InterfaceRef::ToRefObject(object);
  InterfaceRef cast;
  if (target) {
    // The object's own answer first; the registry adds descriptions and
    // sub-interfaces made for it.
    cast = target->GetInterface(requested);
    if (cast.Empty()) {
      cast = Processor::GetInterfaceRegistry()->QueryInterface(requested, ref.high, target.get());
    }
  }
  // Also reached when the reference resolved to no object, as cast is then still empty.
  if (cast.Empty()) ThrowInterfaceNotFound(ref, requested);
  reply.Add(cast);
  return true;
}

}  // namespace

KestrumTaggedBlock* MakeStorageServicesReply() {
  // The block is written under the KESTRUM_REPLY_ERROR code although it carries two function
  // pointers and no error element.
  TaggedBlockWriter reply(KESTRUM_REPLY_ERROR);
  reply.AddFunctionPointer(kHandlerEntryTags[kEntryQueryInterface],
                           reinterpret_cast<uintptr_t>(&StorageQueryInterface));
  // The import service takes the invoke slot of the handler table, next to the query service in
  // its own slot.
  reply.AddFunctionPointer(kHandlerEntryTags[kEntryInvoke],
                           reinterpret_cast<uintptr_t>(&StorageImportInterfaces));
  KestrumTaggedBlock* copy = reply.CopyOut();
  if (copy == nullptr) ThrowError(0xfff2, u"Not enough memory.");
  return copy;
}

void StorageQueryInterface(const KestrumTaggedBlock* request,
                           KestrumTaggedBlock** replyOut) noexcept {
  if (request == nullptr) {
    TraceAbsentRequest(kQueryAbsentSite);
    return;
  }
  // Other request codes are ignored without a trace, and *replyOut stays untouched.
  if (request->code != KESTRUM_REQUEST_QUERY_INTERFACE) return;
  AnswerErrors(kQueryInterfaceReply, replyOut, [&] {
    // Lives inside the lambda, so when an exception leaves it the registered ids are given back
    // before AnswerErrors deals with the error.
    QueryReply reply;
    KestrumObjectRef ref{0, 0};
    uint32_t requested = 0;
    bool sawInterface = false;
    std::string name;
    bool sawName = false;
    bool done = false;
    TaggedBlockReader reader(request);
    if (reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
    TaggedElementView e;
    while (!done && reader.Next(e)) {
      switch (e.tag) {
        case KESTRUM_TAG_ERROR: ThrowCarriedError(e);
        case KESTRUM_TAG_OBJECT_REF: ref = {e.PayloadU32(0), e.PayloadU32(4)}; break;
        case KESTRUM_TAG_INTERFACE_ID:
          requested = e.PayloadU32();
          sawInterface = true;
          break;
        case KESTRUM_TAG_INTERFACE_NAME:
          name.assign(reinterpret_cast<const char*>(e.Payload()));
          sawName = true;
          break;
        default: break;
      }
      // Tested after every element, so the reference and the interface id may come in either
      // order. A name takes precedence over both once it has been read, and a reference with id 0
      // counts as not yet seen.
      if (sawName) {
        done = AnswerByName(name, reply);
      } else if (ref.id != 0 && sawInterface) {
        done = AnswerById(ref, requested, reply);
      }
    }
    // Next returns false both at the end and on a bad element, and only Fault tells them apart.
    // After an answer the rest of the block is not read, so it is not checked either.
    if (!done && reader.Fault() != BlockFault::kNone) ThrowMalformedBlock(reader.Fault());
    reply.Deliver(replyOut);
  });
}

void StorageImportInterfaces(const KestrumTaggedBlock* request,
                             KestrumTaggedBlock** replyOut) noexcept {
  if (request == nullptr || replyOut == nullptr) {
    TraceAbsentRequest(kImportAbsentSite);
    return;
  }
  if (request->code != kRequestImportInterfaces) return;
  AnswerErrors(kImportReply, replyOut, [&] {
    KestrumObjectRef ref{};
    // This and the early returns below leave *replyOut unset: a missing reference, object, export
    // face or registry gives no reply rather than an error.
    if (!FindObjectRef(request, ref)) return;
    const InterfaceRef object = ResolveObjectId(ref);
    const ResultRef<Processor::RefObject> target = InterfaceRef::ToRefObject(object);
    if (!target) return;
    const InterfaceRef exported = target->GetInterface(kKestrumExportId);
    if (exported.Empty()) return;
    const ResultRef<Processor::RefObject> imported = ImportExportedInterfaces(exported);
    const ResultRef<Processor::InterfaceRegistry> registry =
        Processor::QueryObject<Processor::InterfaceRegistry>(imported.get());
    if (!registry) return;
    const KestrumObjectRef id =
        RegisterObjectId(Processor::MakeInterfaceRef<Processor::InterfaceRegistry>(registry.get()));
    TaggedBlockWriter reply(kRequestImportInterfaces);
    reply.AddObjectRef(id);
    KestrumTaggedBlock* copy = reply.CopyOut();
    if (copy == nullptr) {
      // The caller will never learn this id, so it has to be destroyed before the throw. The copy
      // is there because id is const and DestroyObjectId takes an object it may change.
      KestrumObjectRef back = id;
      DestroyObjectId(back);
      ThrowError(0xfff2, u"Not enough memory.");
    }
    *replyOut = copy;
  });
}
