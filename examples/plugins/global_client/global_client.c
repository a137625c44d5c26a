/* A client of the Global object, written as any module of the process
 * writes it: it sees only the public headers and reaches the object
 * manager through its exported functions.
 *
 * No export hands a module the Global object: a plug-in is handed the
 * Global object's object id by its host (remote callers reach it through
 * the object protocol). With that id the plug-in
 *   1. asks the bus's QueryInterface service (the reply of
 *      KestrumRegisterObjectStorage names it) for the service interface it
 *      needs, here "Kestrum.GlobalCreateFileVersion" (0x2e4db87c), and
 *      receives the service object's id;
 *   2. finds that object's handler table with KestrumResolveObject and
 *      calls its members by fast invoke (entry 8, request 43010): here
 *      CreateFileVersion("1.2.3"), whose reply carries the new
 *      "Kestrum.FileVersion" object's id, and then Major of that object.
 * Blocks the module receives are freed with KestrumFree. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kesthub/kesthub.h"

#define GLOBAL_CREATE_FILE_VERSION 0x2e4db87cu
#define CREATE_FILE_VERSION 0xb4a5a333u
#define FILE_VERSION_MAJOR 0xc7c92932u

static uint32_t Word(const uint8_t* at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return v;
}

static void PutWord(uint8_t* at, uint32_t v) { memcpy(at, &v, 4); }

/* The bus's QueryInterface service, from the reply of a storage
 * registration (the storage itself is not needed afterwards). */
static KestrumRequestHandler QueryInterfaceService(void) {
  KestrumTaggedBlock* reply = NULL;
  const uint32_t storage = KestrumRegisterObjectStorage(NULL, &reply);
  KestrumRequestHandler service = NULL;
  if (reply != NULL) {
    const uint8_t* r = (const uint8_t*)reply;
    const uint32_t size = Word(r + 4);
    uint32_t at = 12;
    while (at + 12 <= size) {
      const uint32_t element = Word(r + at);
      if (element < 8 || element > size - at) break;
      if (Word(r + at + 4) == 0x50d000bu && element == 12) {
        uintptr_t entry = Word(r + at + 8);
        memcpy(&service, &entry, sizeof service);
      }
      at += element;
    }
    KestrumFree(reply);
  }
  if (storage != 0) KestrumUnregisterObjectStorage(storage, NULL);
  return service;
}

/* The object reference of a QueryInterface reply; {0, 0} when none. */
static KestrumObjectRef ReferenceOf(const KestrumTaggedBlock* reply) {
  KestrumObjectRef ref = {0, 0};
  const uint8_t* r = (const uint8_t*)reply;
  const uint32_t size = Word(r + 4);
  uint32_t at = 12;
  while (at + 16 <= size) {
    const uint32_t element = Word(r + at);
    if (element < 8 || element > size - at) break;
    if (Word(r + at + 4) == KESTRUM_TAG_OBJECT_REF && element == 16) {
      ref.id = Word(r + at + 8);
      ref.high = Word(r + at + 12);
    }
    at += element;
  }
  return ref;
}

/* A fast invoke of `member` on `target` whose body (after the 32-byte head)
 * is `body`, its first `fixed` bytes the fixed data; the reply or null. */
static KestrumTaggedBlock* FastInvoke(KestrumObjectRef target, uint32_t member, const void* body,
                                      uint32_t bodySize, uint16_t fixed) {
  const uint32_t key = target.id & KESTRUM_OBJECT_ID_KEY_MASK;
  const KestrumHandlerTable* table = KestrumResolveObject(key, NULL, NULL);
  if (table == NULL) return NULL;
  uint8_t request[64];
  if (bodySize > sizeof request - 32) return NULL;
  memset(request, 0, sizeof request);
  PutWord(request, KESTRUM_REQUEST_FAST_INVOKE);
  PutWord(request + 4, 32 + bodySize);
  PutWord(request + KESTRUM_FAST_REQUEST_TARGET, key); /* no reference handed over */
  PutWord(request + 16, target.high);
  PutWord(request + 20, member);
  memcpy(request + 24, &fixed, 2);
  if (bodySize != 0) memcpy(request + 32, body, bodySize);
  KestrumTaggedBlock* reply = NULL;
  table->invoke((const KestrumTaggedBlock*)request, &reply);
  return reply;
}

/* Writes the Major of version "1.2.3", made through the Global object
 * whose reference is {globalId, globalInterface}, into out (narrow, with
 * its NUL). Answers 0, or the number of the step that failed. */
__attribute__((visibility("default"))) int GlobalClientMajorOf123(uint32_t globalId,
                                                                 uint32_t globalInterface,
                                                                 char* out, unsigned size) {
  KestrumRequestHandler queryInterface = QueryInterfaceService();
  if (queryInterface == NULL) return 1;

  uint8_t query[40];
  PutWord(query, KESTRUM_REQUEST_QUERY_INTERFACE);
  PutWord(query + 4, sizeof query);
  PutWord(query + 8, 0);
  PutWord(query + 12, 16);
  PutWord(query + 16, KESTRUM_TAG_OBJECT_REF);
  PutWord(query + 20, globalId & KESTRUM_OBJECT_ID_KEY_MASK);
  PutWord(query + 24, globalInterface);
  PutWord(query + 28, 12);
  PutWord(query + 32, KESTRUM_TAG_INTERFACE_ID);
  PutWord(query + 36, GLOBAL_CREATE_FILE_VERSION);
  KestrumTaggedBlock* answer = NULL;
  queryInterface((const KestrumTaggedBlock*)query, &answer);
  if (answer == NULL) return 2;
  const KestrumObjectRef service = ReferenceOf(answer);
  KestrumFree(answer);
  if ((service.id & KESTRUM_OBJECT_ID_KEY_MASK) == 0) return 3;

  /* CreateFileVersion(version): {u32 byte length} then the text. */
  uint8_t argument[9];
  PutWord(argument, 5);
  memcpy(argument + 4, "1.2.3", 5);
  KestrumTaggedBlock* created = FastInvoke(service, CREATE_FILE_VERSION, argument, 9, 4);
  if (created == NULL) return 4;
  const uint8_t* c = (const uint8_t*)created;
  if (Word(c) != KESTRUM_REPLY_FAST || Word(c + 4) != 29 || c[20] != 0) {
    KestrumFree(created);
    return 5;
  }
  KestrumObjectRef version;
  version.id = Word(c + 21);
  version.high = Word(c + 25);
  KestrumFree(created);

  KestrumTaggedBlock* major = FastInvoke(version, FILE_VERSION_MAJOR, NULL, 0, 0);
  if (major == NULL) return 6;
  const uint8_t* m = (const uint8_t*)major;
  const uint32_t total = Word(m + 4);
  const uint32_t length = total >= 24 ? Word(m + 20) : 0;
  if (Word(m) != KESTRUM_REPLY_FAST || total < 24 || length > (total - 24) / 2 || length >= size) {
    KestrumFree(major);
    return 7;
  }
  for (uint32_t i = 0; i < length; i++) {
    uint16_t unit;
    memcpy(&unit, m + 24 + 2 * i, 2);
    out[i] = unit < 0x80 ? (char)unit : '?';
  }
  out[length] = '\0';
  KestrumFree(major);
  return 0;
}
