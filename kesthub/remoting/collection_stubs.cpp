// The fast-invoke stubs of the collection interfaces ("Kestrum.Collection"
// with its read-only part, "Kestrum.KeyEnumerator", "Kestrum.Pair" and
// "Kestrum.CollectionAccessor"): the constant tables the collections'
// member dispatchers serve. Each stub decodes its arguments straight from
// the request (FastArguments), calls the member on the served object and
// writes the FastReply. Interface results are registered in the serving
// table. Run under the served object's lock (the dispatcher's); no state.
#include <cstring>

#include "boundary/fast_reply.h"
#include "boundary/object_ids.h"
#include "collections/collection_accessor.h"
#include "collections/collection_impl.h"
#include "collections/collection_interfaces.h"
#include "collections/entry_list_enumerator.h"
#include "collections/pair_impl.h"
#include "core/error.h"
#include "interfaces/served_face.h"
#include "remoting/collection_stubs.h"
#include "interfaces/fast_arguments.h"
#include "interfaces/fast_members.h"
#include "siblings/memhost/memhost.h"

namespace Processor::Protocol {

namespace {

using Kestrum::Collection;
using Kestrum::CollectionAccessor;
using Kestrum::KeyEnumerator;
using Kestrum::Pair;

// The class each interface is served by most often; other classes of the
// interface take the dynamic cast.
Collection* ServedCollection(RefObject* o) { return Served<Collection, Kestrum::CollectionImpl>(o); }
KeyEnumerator* ServedKeys(RefObject* o) {
  return Served<KeyEnumerator, Kestrum::EntryListEnumerator>(o);
}
Pair* ServedPair(RefObject* o) { return Served<Pair, Kestrum::PairImpl>(o); }

using Fast::WriteBoolResult;
using Fast::WriteULongResult;
using Fast::WriteValueResult;

template <typename I>
void WriteInterface(const ResultRef<I>& result, KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  Fast::WriteObjectResult(MakeInterfaceRef<I>(result.get()), reply);
}

Variant OneValue(const void* request, uint32_t size) {
  FastArguments arguments(request, size, 16);
  return arguments.ValueAt(0);
}

// --- Collection ------------------------------------------------------------------

void ValueStub(RefObject* o, const void* request, uint32_t size, KestrumTaggedBlock** reply) {
  const Variant key = OneValue(request, size);
  const Variant value = ServedCollection(o)->Value(key);
  WriteValueResult(value, reply);
}
void ContainsStub(RefObject* o, const void* request, uint32_t size, KestrumTaggedBlock** reply) {
  const Variant value = OneValue(request, size);
  const bool found = ServedCollection(o)->Contains(value);
  WriteBoolResult(found, reply);
}
void RemoveByKeyStub(RefObject* o, const void* request, uint32_t size, KestrumTaggedBlock**) {
  const Variant key = OneValue(request, size);
  ServedCollection(o)->RemoveByKey(key);
}
void EnumeratorStub(RefObject* o, const void*, uint32_t, KestrumTaggedBlock** reply) {
  WriteInterface(ServedCollection(o)->Enumerator(), reply);
}
void ClearStub(RefObject* o, const void*, uint32_t, KestrumTaggedBlock**) {
  ServedCollection(o)->Clear();
}
// The value first, then the key (absent when the byte after the value's
// record is not 0): the order the proxies send.
void AddStub(RefObject* o, const void* request, uint32_t size, KestrumTaggedBlock**) {
  FastArguments arguments(request, size, 17);
  const Variant value = arguments.ValueAt(0);
  const Variant key = arguments.ByteAt(16) == 0 ? arguments.NextInlineValue() : Variant();
  ServedCollection(o)->Add(value, key);
}
void CountStub(RefObject* o, const void*, uint32_t, KestrumTaggedBlock** reply) {
  WriteULongResult(ServedCollection(o)->Count(), reply);
}
void GetEnumeratorStub(RefObject* o, const void*, uint32_t, KestrumTaggedBlock** reply) {
  WriteInterface(ServedCollection(o)->GetEnumerator(), reply);
}
void GetPairsEnumeratorStub(RefObject* o, const void*, uint32_t, KestrumTaggedBlock** reply) {
  WriteFastEnumeratorReply(ServedCollection(o)->GetPairsEnumerator(), reply);
}
void RemoveStub(RefObject* o, const void* request, uint32_t size, KestrumTaggedBlock**) {
  const Variant value = OneValue(request, size);
  ServedCollection(o)->Remove(value);
}

// --- KeyEnumerator ---------------------------------------------------------------

void KeyStub(RefObject* o, const void*, uint32_t, KestrumTaggedBlock** reply) {
  const Variant key = ServedKeys(o)->Key();
  WriteValueResult(key, reply);
}
void ResetStub(RefObject* o, const void*, uint32_t, KestrumTaggedBlock**) {
  ServedKeys(o)->Reset();
}
void IsValidStub(RefObject* o, const void*, uint32_t, KestrumTaggedBlock** reply) {
  WriteBoolResult(ServedKeys(o)->IsValid(), reply);
}
void NextStub(RefObject* o, const void*, uint32_t, KestrumTaggedBlock**) {
  ServedKeys(o)->Next();
}
void EnumValueStub(RefObject* o, const void*, uint32_t, KestrumTaggedBlock** reply) {
  const Variant value = ServedKeys(o)->Value();
  WriteValueResult(value, reply);
}

// --- Pair ------------------------------------------------------------------------

void PairKeyStub(RefObject* o, const void*, uint32_t, KestrumTaggedBlock** reply) {
  const Variant key = ServedPair(o)->Key();
  WriteValueResult(key, reply);
}
void PairValueStub(RefObject* o, const void*, uint32_t, KestrumTaggedBlock** reply) {
  const Variant value = ServedPair(o)->Value();
  WriteValueResult(value, reply);
}

// --- CollectionAccessor ----------------------------------------------------------

void CreateCollectionStub(RefObject* o, const void*, uint32_t, KestrumTaggedBlock** reply) {
  WriteInterface(Served<CollectionAccessor, Kestrum::CollectionAccessorImpl>(o)->CreateCollection(), reply);
}

}  // namespace

void WriteFastEnumeratorReply(const ResultRef<Kestrum::Enumerator>& result,
                              KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  if (result) {
    const InterfaceRef marshaller = result->GetInterface(Kestrum::EnumeratorMarshaller::kInterfaceId);
    Fast::WriteObjectResult(
        marshaller.Empty() ? MakeInterfaceRef<Kestrum::Enumerator>(result.get()) : marshaller,
        reply);
    return;
  }
  Fast::WriteObjectResult({}, reply);
}

}  // namespace Processor::Protocol

namespace Kestrum {

using namespace Processor::Protocol;

// Sorted by member id.
const Processor::StubEntry Collection::kStubTable[10] = {
    {0x292da70c, &GetPairsEnumeratorStub},
    {0x622888da, &ValueStub},       {0x6994e6b8, &ContainsStub},  {0x6a0b75a8, &RemoveByKeyStub},
    {0x74f123a5, &EnumeratorStub},  {0x820d870c, &ClearStub},     {0x8467fd44, &AddStub},
    {0x8a8b248f, &CountStub},       {0xb6204908, &GetEnumeratorStub}, {0xf17ee54e, &RemoveStub},
};
const Processor::StubEntry KeyEnumerator::kStubTable[5] = {
    {0x26663772, &KeyStub},  {0x3721c947, &ResetStub},     {0x40fb2fea, &IsValidStub},
    {0x6513d6a7, &NextStub}, {0x86023779, &EnumValueStub},
};
const Processor::StubEntry Pair::kStubTable[2] = {
    {0x26663772, &PairKeyStub},
    {0x86023779, &PairValueStub},
};
const Processor::StubEntry CollectionAccessor::kStubTable[1] = {
    {0x362a4201, &CreateCollectionStub},
};

}  // namespace Kestrum
