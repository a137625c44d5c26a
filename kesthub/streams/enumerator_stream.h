// The bytes of a marshalled enumerator stream: the request block a reader
// sends (clientData: 01, format, wanted kind), the 7-byte header (EF FE AC
// 01, 01, format, kind), the element kinds and their unit widths, the escape
// byte 0xFE and the end mark 0xFF, and the errors of these steps. The item
// writers and readers are in stream_items.h. The stream crosses modules and
// processes: every byte read here comes from outside.
#pragma once

#include <cstdint>

#include "bus/raw_stream.h"
#include "core/ref_object.h"

namespace Kestrum {

constexpr uint32_t kErrorInvalidStream = 0x470007;
constexpr uint32_t kErrorStreamCorrupted = 0x470008;
constexpr uint32_t kErrorUnsupportedMarshallerType = 0x470009;
constexpr uint32_t kErrorCorruptedClientData = 0x47000a;
constexpr uint32_t kErrorStreamInitFailed = 0x47000b;

// The "marshaller type" byte of the request block and of the header: a
// format number, always 1. It is not the marshaller type a reference
// reports (HasMarshallerType below), although both carry that name.
constexpr uint8_t kStreamFormat = 1;
constexpr uint32_t kStreamHeaderSize = 7;
constexpr uint8_t kStreamEscape = 0xFE;
constexpr uint8_t kStreamEndMark = 0xFF;

// Element kinds (value-record kinds, not Variant tags).
constexpr uint8_t kKindLong = 0;
constexpr uint8_t kKindDate = 1;
constexpr uint8_t kKindDouble = 2;
constexpr uint8_t kKindString = 3;
constexpr uint8_t kKindLong64 = 4;
constexpr uint8_t kKindObject = 5;
constexpr uint8_t kKindIdentifier = 6;
constexpr uint8_t kKindBool = 7;
constexpr uint8_t kKindEmpty = 8;
constexpr uint8_t kKindVariant = 9;
constexpr uint8_t kKindBinary = 10;
constexpr uint8_t kKindError = 13;
constexpr uint8_t kKindULong64 = 14;
constexpr uint8_t kKindULong = 15;

// The width of a kind's item unit (and of its end mark); 0 for the kinds
// without an item form (8, 11, 12, 13, above 15).
uint8_t StreamUnitWidth(uint8_t kind) noexcept;

// 0x470007 "Internal error: Invalid stream." and the others of the family.
[[noreturn]] void ThrowInvalidStream();
[[noreturn]] void ThrowStreamCorrupted(uint32_t site);
[[noreturn]] void ThrowUnsupportedMarshallerType();
[[noreturn]] void ThrowStreamInitFailed();

// Writes the 7 header bytes for `kind` in one Write of exactly 7; a stream
// that takes fewer (or none given) raises 0x470007.
void WriteStreamHeader(Processor::RawOutputStream* stream, uint8_t kind);

// Reads and checks the header: no stream 0x470007; nothing at all to read
// false (an empty stream, no error); 1 to 5 bytes and then the end, or a
// first byte other than 0xEF, 0x470008 with none of the bytes used; a
// format other than `format` 0x470009; a kind other than `kind` (or none)
// 0x470008. Bytes 1 to 4 are not compared. True when the items follow.
bool ReadStreamHeader(Processor::RawInputStream* stream, uint8_t format, uint8_t kind);

// Whether `object` stands for one held elsewhere whose bound face reports
// marshaller type `type` (0: another module of this process, 1 and 2: other
// processes); false for a null or local object.
bool HasMarshallerType(Processor::RefObject* object, uint32_t type);
// HasMarshallerType(object, 1) or 0x47000b.
void RequireMarshallerType(Processor::RefObject* object);

}  // namespace Kestrum
