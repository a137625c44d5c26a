/*
 * Writes and checks the short header that opens a marshalled enumerator stream, and raises the
 * errors shared by the steps around it. WriteStreamHeader sends signature, format and element kind
 * in one piece; ReadStreamHeader takes them back and leaves the stream at its first item. The
 * marshaller checks do not touch the bytes: they ask an object's bound interface what type it
 * reports. No state is kept between calls.
 */
#include "streams/enumerator_stream.h"

#include "core/error.h"
#include "interfaces/bound_metaclass.h"

namespace Kestrum {

namespace {

constexpr uint32_t kStreamTagA = 0xfd5017ac;
constexpr uint8_t kSignature[4] = {0xEF, 0xFE, 0xAC, 0x01};

}  // namespace

uint8_t StreamUnitWidth(uint8_t kind) noexcept {
  switch (kind) {
    case kKindLong:
    case kKindString:
    case kKindIdentifier:
    case kKindBinary:
    case kKindULong:
      return 4;
    case kKindDate:
    case kKindDouble:
    case kKindLong64:
    case kKindObject:
    case kKindULong64:
      return 8;
    case kKindBool:
      return 1;
    case kKindVariant:
      return 16;
    default:
      return 0;
  }
}

void ThrowInvalidStream() { ThrowError(kErrorInvalidStream, u"Internal error: Invalid stream."); }

void ThrowStreamCorrupted(uint32_t site) {
  // Corrupted-stream errors share one code and text, so `site` is what tells the raising spots
  // apart.
  throw Common::Error(kStreamTagA, site, kErrorStreamCorrupted, u"Data stream is corrupted.");
}

void ThrowUnsupportedMarshallerType() {
  ThrowError(kErrorUnsupportedMarshallerType,
             u"Internal error: Unsupported enumerator marshaller type.");
}

void ThrowStreamInitFailed() {
  ThrowError(kErrorStreamInitFailed, u"Internal error: Failed to initialize enumerator stream.");
}

void WriteStreamHeader(Processor::RawOutputStream* stream, uint8_t kind) {
  if (stream == nullptr) ThrowInvalidStream();
  const uint8_t header[kStreamHeaderSize] = {kSignature[0], kSignature[1], kSignature[2],
                                             kSignature[3], 0x01,          kStreamFormat,
                                             kind};
  if (stream->Write(header, kStreamHeaderSize, kStreamHeaderSize) != kStreamHeaderSize) {
    ThrowInvalidStream();
  }
}

bool ReadStreamHeader(Processor::RawInputStream* stream, uint8_t format, uint8_t kind) {
  if (stream == nullptr) ThrowInvalidStream();
  uint8_t head[6] = {};
  const uint64_t got = stream->Read(head, sizeof head, sizeof head);
  if (got == 0) return false;
  // A header cut short is no empty stream: what came was not a stream.
  if (got < sizeof head || head[0] != kSignature[0]) ThrowStreamCorrupted(0xb8b917a6);
  // The format is judged before the kind byte is read, so a foreign format is reported as such
  // even when the stream ends here: with `format` 1, the bytes EF FE AC 01 01 02 raise 0x470009,
  // not 0x470008.
  if (head[5] != format) ThrowUnsupportedMarshallerType();
  uint8_t wanted = 0;
  if (stream->Read(&wanted, 1, 1) != 1 || wanted != kind) ThrowStreamCorrupted(0xb8b917b5);
  return true;
}

bool HasMarshallerType(Processor::RefObject* object, uint32_t type) {
  if (object == nullptr) return false;
  Processor::InterfaceRef bound = object->GetInterface(Processor::kSurrogateId);
  // The id is compared before the cast below: under another id the pointer would not be a
  // Surrogate's.
  if (bound.Empty() || bound.Object() == nullptr || bound.Id() != Processor::kSurrogateId) {
    return false;
  }
  return static_cast<Processor::Surrogate*>(bound.Object())->GetContext() == type;
}

void RequireMarshallerType(Processor::RefObject* object) {
  if (!HasMarshallerType(object, 1)) ThrowStreamInitFailed();
}

}  // namespace Kestrum
