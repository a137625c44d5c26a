/*
 * Decides how one marshalling pass starts and keeps the installed seam. BeginMarshalling checks
 * the reader's request block, then either writes the header for its own kind or hands the source
 * to a converting marshaller of the wanted type. The kind table serves both directions of the
 * mapping between element types and stream kinds. The seam pointer is the one piece of shared
 * state, swapped and read atomically.
 */
#include "enumerators/marshal_seam.h"

#include <atomic>

#include "core/error.h"
#include "enumerators/typed_enumerators.h"
#include "enumerators/typed_marshaller.h"

namespace Kestrum {

namespace {

std::atomic<const MarshalSeam*> g_seam{nullptr};

// Stream kinds by element type, TDate .. TVariant.
constexpr uint8_t kKindOfType[12] = {1, 2, 0, 15, 3, 4, 14, 5, 10, 6, 7, 9};

template <typename E>
Processor::ResultRef<EnumeratorMarshaller> ConvertingOver(Enumerator* source) {
  // This reference ends when the function returns, so the marshaller has to hold the typed
  // enumerator itself.
  Processor::ResultRef<TypedEnumeratorBase<E>> typed = CreateEnumeratorObject<E>(source);
  return CreateEnumeratorMarshaller<E>(typed.get());
}

[[noreturn]] void ThrowCorruptedClientData() {
  ThrowError(kErrorCorruptedClientData, u"Internal error: Corrupted client data is retrieved.");
}

}  // namespace

uint8_t StreamKindOf(uint32_t elementType) noexcept {
  return elementType < 12 ? kKindOfType[elementType] : kNoStreamKind;
}

uint32_t ElementTypeOfKind(uint8_t kind) noexcept {
  for (uint32_t type = 0; type < 12; type++) {
    if (kKindOfType[type] == kind) return type;
  }
  // A kind outside the table ends as the unsupported marshaller error, because
  // CreateConvertingMarshaller has no case for TEmpty.
  return Processor::TEmpty;
}

Processor::BinaryRef MakeClientData(uint32_t elementType) {
  const uint8_t bytes[kClientDataSize] = {1, kStreamMarshallerType, StreamKindOf(elementType)};
  return Processor::BinaryBuffer::Copy(bytes, kClientDataSize);
}

const MarshalSeam* SetMarshalSeam(const MarshalSeam* seam) noexcept { return g_seam.exchange(seam); }

const MarshalSeam& RequireMarshalSeam() {
  // Loaded once, so the null check and the use see the same seam even if another thread swaps it
  // in between.
  const MarshalSeam* seam = g_seam.load();
  if (seam == nullptr) ThrowInvalidStream();
  return *seam;
}

HANDLE ReceiverGone(Processor::RefObject* receiver) noexcept {
  const MarshalSeam* seam = g_seam.load();
  if (seam == nullptr || seam->receiverGone == nullptr) return nullptr;
  try {
    return seam->receiverGone(receiver);
  } catch (...) {
    // A null handle already means that the state of the receiver cannot be told, so a failed
    // lookup gives the same answer and the function can stay noexcept.
    return nullptr;
  }
}

uint8_t WantedStreamKind(const Processor::BinaryRef& clientData) {
  const uint32_t size = clientData ? clientData->Size() : 0;
  const uint8_t* bytes = clientData ? clientData->Data() : nullptr;
  // A null block counts as size 0. The type is checked before the full size: two bytes with a
  // foreign type report the unsupported type, two bytes with the right type report corrupted data.
  if (size < 2) ThrowCorruptedClientData();
  if (bytes[1] != kStreamMarshallerType) {
    ThrowError(kErrorUnsupportedMarshallerType,
               u"Internal error: Unsupported enumerator marshaller type.");
  }
  if (size < kClientDataSize) ThrowCorruptedClientData();
  return bytes[2];
}

Processor::ResultRef<EnumeratorMarshaller> BeginMarshalling(const Processor::BinaryRef& clientData,
                                                            const Processor::InterfaceRef& ostream,
                                                            uint8_t kind, Enumerator* source) {
  const uint8_t wanted = WantedStreamKind(clientData);
  if (wanted == kind) {
    RequireMarshalSeam().writeHeader(ostream, kind);
    // The empty result tells the caller to write the items itself; the header is already on the
    // stream.
    return {};
  }
  return CreateConvertingMarshaller(ElementTypeOfKind(wanted), source);
}

Processor::ResultRef<EnumeratorMarshaller> CreateConvertingMarshaller(uint32_t elementType,
                                                                      Enumerator* source) {
  using namespace Processor;
  // Turns the runtime tag into a template argument, as each element type has its own enumerator
  // and marshaller class.
  switch (elementType) {
    case TDate:
      return ConvertingOver<Elements<TDate>>(source);
    case TDouble:
      return ConvertingOver<Elements<TDouble>>(source);
    case TLong:
      return ConvertingOver<Elements<TLong>>(source);
    case TULong:
      return ConvertingOver<Elements<TULong>>(source);
    case TString:
      return ConvertingOver<Elements<TString>>(source);
    case TLong64:
      return ConvertingOver<Elements<TLong64>>(source);
    case TULong64:
      return ConvertingOver<Elements<TULong64>>(source);
    case TInterface:
      return ConvertingOver<ObjectElements<AnyObject>>(source);
    case TBinary:
      return ConvertingOver<Elements<TBinary>>(source);
    case TIdentifier:
      return ConvertingOver<Elements<TIdentifier>>(source);
    case TBool:
      return ConvertingOver<Elements<TBool>>(source);
    case TVariant:
      return ConvertingOver<Elements<TVariant>>(source);
    default:
      ThrowError(kErrorUnsupportedMarshallerType,
                 u"Internal error: Unsupported enumerator marshaller type.");
  }
}

}  // namespace Kestrum
