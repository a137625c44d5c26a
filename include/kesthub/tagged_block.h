/* The boundary format: tagged blocks (parameter and error blocks of the
 * exported functions, handler-table requests and replies, object-protocol
 * packets) and the 16-byte value record. Plain C structs, little-endian, for
 * every module that builds or reads them; included by kesthub.h. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef __cplusplus
#include <uchar.h>
#define KESTHUB_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#else
#define KESTHUB_STATIC_ASSERT(cond, text) static_assert(cond, text)
#endif

/* The 12-byte header of every block; elements follow it back to back, with
 * no padding, so an element or a payload may start at any byte offset. */
typedef struct KestrumTaggedBlock {
  uint32_t code;     /* request code, reply code or status */
  uint32_t size;     /* total size in bytes, header included (12 when empty) */
  uint32_t reserved; /* 0 as built; a connection may carry its request id here */
} KestrumTaggedBlock;

/* The 8-byte head of an element; the payload follows it. */
typedef struct KestrumTaggedElement {
  uint32_t size; /* element size in bytes, these 8 included */
  uint32_t tag;  /* group << 24 | field << 16 | wire type */
} KestrumTaggedElement;

/* A 64-bit object reference as it travels: the object id and a high word. */
typedef struct KestrumObjectRef {
  uint32_t id;
  uint32_t high;
} KestrumObjectRef;

/* One value that crosses the boundary outside a block. Its kinds are its own
 * (KestrumValueKind), not the Variant's tags. Texts, binaries and error data
 * are owned KestrumAlloc copies, freed by the record's release. */
typedef struct KestrumValueRecord {
  uint32_t kind;
  uint32_t unused; /* written as 0, ignored by every reader */
  union {
    int32_t asLong;
    uint32_t asULong;
    double asDouble; /* date (milliseconds) and double */
    int64_t asLong64;
    uint64_t asULong64;
    uint8_t asBool;
    char16_t* text;   /* kind 3: NUL-terminated UTF-16, or null */
    char* identifier; /* kind 6: NUL-terminated narrow text, or null */
    KestrumObjectRef objectId;
    struct {
      void* data; /* null when count is 0 */
      uint32_t count;
    } bytes; /* kinds 10 and 13 */
    uint8_t raw[8];
  } value;
} KestrumValueRecord;

KESTHUB_STATIC_ASSERT(sizeof(KestrumTaggedBlock) == 12, "block header");
KESTHUB_STATIC_ASSERT(offsetof(KestrumTaggedBlock, code) == 0, "block code");
KESTHUB_STATIC_ASSERT(offsetof(KestrumTaggedBlock, size) == 4, "block size");
KESTHUB_STATIC_ASSERT(offsetof(KestrumTaggedBlock, reserved) == 8, "block third word");
KESTHUB_STATIC_ASSERT(sizeof(KestrumTaggedElement) == 8, "element head");
KESTHUB_STATIC_ASSERT(offsetof(KestrumTaggedElement, size) == 0, "element size");
KESTHUB_STATIC_ASSERT(offsetof(KestrumTaggedElement, tag) == 4, "element tag");
KESTHUB_STATIC_ASSERT(sizeof(KestrumObjectRef) == 8, "object reference");
KESTHUB_STATIC_ASSERT(sizeof(KestrumValueRecord) == 16, "value record");
KESTHUB_STATIC_ASSERT(offsetof(KestrumValueRecord, kind) == 0, "value kind");
KESTHUB_STATIC_ASSERT(offsetof(KestrumValueRecord, unused) == 4, "value padding");
KESTHUB_STATIC_ASSERT(offsetof(KestrumValueRecord, value) == 8, "value at offset 8");
KESTHUB_STATIC_ASSERT(sizeof(((KestrumValueRecord*)0)->value) == 8, "8-byte value");

/* Wire types: the low 16 bits of a tag; readers convert by the low 8. */
enum KestrumWireType {
  KestrumWireBase = 0,        /* a base tag: a value's wire type is ORed in */
  KestrumWireU32 = 1,         /* u32 */
  KestrumWireDate = 2,        /* IEEE double */
  KestrumWireDouble = 3,      /* IEEE double */
  KestrumWireWideText = 4,    /* UTF-16 units and a 16-bit NUL */
  KestrumWireLong64 = 5,      /* signed 64-bit, low word first */
  KestrumWireObjectRef = 6,   /* u32 object id, u32 high word */
  KestrumWireNarrowText = 7,  /* bytes and a NUL */
  KestrumWireBool = 8,        /* one byte */
  KestrumWireFlag = 9,        /* no payload */
  KestrumWireBinary = 10,     /* bytes; also the serialised error of 0x407000a */
  KestrumWireFunction = 11,   /* u32 function pointer */
  KestrumWireErrorData = 12,  /* a serialised error chain */
  KestrumWireEmpty = 13,      /* no payload */
  KestrumWireULong64 = 14,    /* unsigned 64-bit */
  KestrumWireLong = 15        /* signed 32-bit */
};

/* Kinds of a KestrumValueRecord. No constructor makes 9, 11 or 12. */
enum KestrumValueKind {
  KestrumValueLong = 0,
  KestrumValueDate = 1,
  KestrumValueDouble = 2,
  KestrumValueWideText = 3,
  KestrumValueLong64 = 4,
  KestrumValueObjectId = 5,
  KestrumValueIdentifier = 6,
  KestrumValueBool = 7,
  KestrumValueEmpty = 8,
  KestrumValueVariant = 9, /* only in the type maps */
  KestrumValueBinary = 10,
  KestrumValueErrorData = 13,
  KestrumValueULong64 = 14,
  KestrumValueULong = 15
};

/* Element tags of the object bus. */
#define KESTRUM_TAG_INTERFACE_ID 0x1010001u     /* u32, QueryInterface request */
#define KESTRUM_TAG_INTERFACE_NAME 0x1020007u   /* narrow text, QueryInterface request */
#define KESTRUM_TAG_OBJECT_REF 0x1080006u       /* the object a block names */
#define KESTRUM_TAG_MEMBER_NAME 0x2020007u      /* narrow text, QueryMemberByName */
#define KESTRUM_TAG_OBJECT_ID 0x2090006u        /* object id, high word read as 0 */
#define KESTRUM_TAG_ERROR 0x407000au            /* serialised error chain: an error reply */
#define KESTRUM_TAG_HANDLER_FIRST 0x50a000bu    /* entries of a serialised handler table */
#define KESTRUM_TAG_HANDLER_LAST 0x521000bu
#define KESTRUM_TAG_STORAGE_NAME 0x7020004u     /* UTF-16 name of a storage */
#define KESTRUM_TAG_OBJECT_NAME 0x7020007u      /* narrow name (interprocess server) */
#define KESTRUM_TAG_SERVER_MODE 0x7040001u      /* u32 mode (interprocess server) */
/* Fields of a transport descriptor. */
#define KESTRUM_TAG_DESCRIPTOR_NAME 0x8020007u  /* narrow name */
#define KESTRUM_TAG_DESCRIPTOR_KIND 0x8040001u
#define KESTRUM_TAG_DESCRIPTOR_READ_ENTRY 0x813000bu  /* word1 of kind 2 */
#define KESTRUM_TAG_DESCRIPTOR_WRITE_ENTRY 0x814000bu /* word2 of kind 2 */
#define KESTRUM_TAG_DESCRIPTOR_WORD2 0x8150001u
#define KESTRUM_TAG_DESCRIPTOR_WORD4 0x8160001u
#define KESTRUM_TAG_DESCRIPTOR_WORD3 0x8170001u
#define KESTRUM_TAG_DESCRIPTOR_WORD5 0x8180001u
#define KESTRUM_TAG_DESCRIPTOR_LOCAL_WORD1 0x8190001u /* word1 of kind 4 */
#define KESTRUM_TAG_DESCRIPTOR_WORD1 0x8200001u       /* word1 of kinds 8 and 16 */
#define KESTRUM_TAG_REFERENCE_COUNT 0x90e0001u  /* u32, ReleaseReference; absent for 1 */

/* Request and reply codes of the object protocol. */
#define KESTRUM_REQUEST_FIRST 43001u
#define KESTRUM_REQUEST_ADD_REFERENCE 43016u
#define KESTRUM_REQUEST_RELEASE_REFERENCE 43011u
#define KESTRUM_REPLY_ERROR 44002u /* also the status of the exports' error blocks */
#define KESTRUM_REPLY_FAST 44011u  /* the fixed-layout reply of a fast invoke */

/* Sizes of the fixed blocks. */
#define KESTRUM_BLOCK_HEADER_SIZE 12u
#define KESTRUM_ELEMENT_HEAD_SIZE 8u
#define KESTRUM_FAST_REPLY_SIZE 40u
