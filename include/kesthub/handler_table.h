/* The handler table: thirteen plain cdecl function pointers through which an
 * object of one module or process is called from another, one entry per kind
 * of request. Requests and replies are tagged blocks (tagged_block.h).
 * Included by kesthub.h. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include "kesthub/tagged_block.h"

#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Entries 0 to 9: (request, reply out). The caller owns the request and
 * presets *replyOut to null; the callee leaves it null or stores a reply
 * from KestrumAlloc there, which the caller frees with KestrumFree. The
 * request must be writable memory: handlers of the library rewrite the object
 * ids it carries in place (masking, translation for the other side) before
 * they pass it on. No entry lets an error out: a failure is an error reply
 * {reply code, size, 0} + {n + 8, 0x407000a, serialised error}. */
typedef void (*KestrumRequestHandler)(const KestrumTaggedBlock* request,
                                      KestrumTaggedBlock** replyOut);
/* Entries 11 and 12: the same, answering a bool (AddReference: whether the
 * reference was counted; ReleaseReference: true asks the caller to
 * unregister the id). */
typedef bool (*KestrumReferenceHandler)(const KestrumTaggedBlock* request,
                                        KestrumTaggedBlock** replyOut);
/* Entry 10: no arguments, no result. */
typedef void (*KestrumDetachHandler)(void);

typedef struct KestrumHandlerTable {
  KestrumRequestHandler connect;               /* 0: 43008, reply 44009 */
  KestrumRequestHandler queryClassInfo;        /* 1: 43002 and 43013, reply 44003 */
  KestrumRequestHandler queryMembers;          /* 2: 43003, reply 44004 */
  KestrumRequestHandler queryInterface;        /* 3: 43004, reply 44005 */
  KestrumRequestHandler forwardRelease;        /* 4: 43011 passed on, reply 44012 */
  KestrumRequestHandler queryMemberByName;     /* 5: 43005, reply 44006 */
  KestrumRequestHandler queryMemberInfo;       /* 6: 43006, reply 44007 */
  KestrumRequestHandler queryMethodParameters; /* 7: 43007, reply 44008 */
  KestrumRequestHandler invoke;                /* 8: 43009 (44010), fast 43010 (44011) */
  KestrumRequestHandler queryStream;           /* 9: 43012, reply 44014 */
  KestrumDetachHandler detach;                 /* 10 */
  KestrumReferenceHandler addReference;        /* 11: 43016, reply 44016 */
  KestrumReferenceHandler releaseReference;    /* 12: 43011, reply 44012 */
} KestrumHandlerTable;

#ifdef __cplusplus
}
#endif

KESTHUB_STATIC_ASSERT(sizeof(KestrumHandlerTable) == 52, "13 entries of 4 bytes");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHandlerTable, connect) == 0, "entry 0");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHandlerTable, queryClassInfo) == 4, "entry 1");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHandlerTable, queryMembers) == 8, "entry 2");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHandlerTable, queryInterface) == 12, "entry 3");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHandlerTable, forwardRelease) == 16, "entry 4");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHandlerTable, queryMemberByName) == 20, "entry 5");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHandlerTable, queryMemberInfo) == 24, "entry 6");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHandlerTable, queryMethodParameters) == 28, "entry 7");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHandlerTable, invoke) == 32, "entry 8");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHandlerTable, queryStream) == 36, "entry 9");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHandlerTable, detach) == 40, "entry 10");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHandlerTable, addReference) == 44, "entry 11");
KESTHUB_STATIC_ASSERT(offsetof(KestrumHandlerTable, releaseReference) == 48, "entry 12");

/* Request codes besides those of tagged_block.h. */
#define KESTRUM_REQUEST_QUERY_CLASS_INFO 43002u
#define KESTRUM_REQUEST_QUERY_MEMBERS 43003u
#define KESTRUM_REQUEST_QUERY_INTERFACE 43004u
#define KESTRUM_REQUEST_QUERY_MEMBER_BY_NAME 43005u
#define KESTRUM_REQUEST_QUERY_MEMBER_INFO 43006u
#define KESTRUM_REQUEST_QUERY_METHOD_PARAMETERS 43007u
#define KESTRUM_REQUEST_CONNECT 43008u
#define KESTRUM_REQUEST_INVOKE 43009u
#define KESTRUM_REQUEST_FAST_INVOKE 43010u
#define KESTRUM_REQUEST_QUERY_STREAM 43012u
#define KESTRUM_REQUEST_QUERY_CLASS_INFO_FIXED 43013u

/* The fixed layout of a fast invoke (43010) and of its reply (44011): the
 * offsets, from the block's start, that the library reads or changes. */
#define KESTRUM_FAST_REQUEST_MIN_SIZE 32u
#define KESTRUM_FAST_REQUEST_TARGET 12u    /* u32 object id of the target */
#define KESTRUM_FAST_REQUEST_ID_LIST 24u   /* u16: offset from byte 32 of the id list */
#define KESTRUM_FAST_REQUEST_ID_COUNT 27u  /* u8: 8-byte entries in the id list */
#define KESTRUM_FAST_REQUEST_FLAGS 28u     /* u8: bit 0 cleared when passed on */
#define KESTRUM_FAST_REQUEST_LIST_BASE 32u
#define KESTRUM_FAST_REPLY_MIN_SIZE 20u
#define KESTRUM_FAST_REPLY_ID_AT 12u       /* u16: offset from byte 20 of the returned id */
#define KESTRUM_FAST_REPLY_HAS_ID 15u      /* u8: not 0 when an id is returned */
#define KESTRUM_FAST_REPLY_ID_BASE 20u
/* The fixed QueryClassInfo (43013): the target's id and a second id. */
#define KESTRUM_FIXED_CLASS_INFO_TARGET 12u
#define KESTRUM_FIXED_CLASS_INFO_SECOND 20u

/* Bits of an object id: the key, and the marks of ids that cross. */
#define KESTRUM_OBJECT_ID_KEY_MASK 0x1fffffffu
#define KESTRUM_OBJECT_ID_LAST_PEER_REFERENCE 0x40000000u
#define KESTRUM_OBJECT_ID_COUNTED 0x80000000u
