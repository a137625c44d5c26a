// KestrumGetObject: a plug-in fetches an object by name through the provider
// registered for it and receives a fresh handler table bound to a new stub.
#include "boundary/error_block.h"
#include "bus/object_provider.h"
#include "bus/object_registry.h"
#include "bus/request_adapters.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "siblings/memhost/memhost.h"

using Processor::ResultRef;

namespace {

constexpr uint32_t kErrorInvalidParameter = 0x1006b;

// The table being filled, freed unless it reaches the caller.
struct TableBlock {
  HandlerTable* table = nullptr;
  ~TableBlock() { KestrumFree(table); }
  HandlerTable* Release() { return std::exchange(table, nullptr); }
};

}  // namespace

KESTHUB_API KestrumHandlerTable* KestrumGetObject(uint32_t ownerId, const char* name,
                                                 KestrumObjectRef* refOut,
                                                 KestrumTaggedBlock** errorOut) {
  HandlerTable* result = nullptr;
  AnswerErrors(KESTRUM_REPLY_ERROR, errorOut, [&] {
    if (refOut == nullptr) ThrowError(kErrorInvalidParameter, u"Invalid parameter value.");
    ResultRef<ObjectRegistry> registry = ObjectRegistry::Instance();
    ResultRef<NamedObjectProvider> provider =
        Processor::InterfaceCast<NamedObjectProvider>(registry->Find(ownerId));
    if (!provider) ThrowNullReference();
    ResultRef<ObjectProvider> resolver = provider->GetResolver();
    if (!resolver) ThrowNullReference();
    *refOut = resolver->GetObject(name != nullptr ? name : "");

    TableBlock block;
    block.table = static_cast<HandlerTable*>(KestrumAlloc(sizeof(HandlerTable)));
    if (block.table == nullptr) ThrowError(0xfff2, u"Not enough memory.");
    FillDefaultHandlers(*block.table);
    // The named object must be a registration requests can reach.
    ObjectRegistry::Lookup(kResolveObjectLineTag, refOut->id);
    provider->FillHandlerTable(*block.table);
    result = block.Release();
  });
  return result;
}
