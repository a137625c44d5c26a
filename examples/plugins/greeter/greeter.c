/* The greeter: a plug-in of connection protocol 19, written as a plug-in
 * author writes one, from the public headers only. Its object is a storage
 * of the object bus with a handler table of the greeter's own, registered
 * through the bus's exports on the first connection and named by an id the
 * greeter draws from the process's id space; "Connect" answers that id. The
 * object answers one member, Greet, through entry 8 of its table (Invoke).
 * Also a plain library: examples/load_library.c calls GreeterGreet.
 *
 * Calls come one at a time (the plug-in manager connects a module from one
 * thread at a time), so the state below takes no lock. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kesthub/kesthub.h"
#include "kesthub/plugin.h"

#define GREETER_EXPORT __attribute__((visibility("default")))

/* The process's id space, from libmemhost.so (kesthub.h declares only its
 * heap): the greeter's object id is one nobody else holds. */
uint32_t KestrumAllocHandles(uint32_t* out, uint32_t count);
void KestrumFreeHandles(const uint32_t* ids, uint32_t count);

/* The interface id the greeter's object answers under. */
#define GREETER_INTERFACE 0x67726565u
#define GREETER_INVOKE_REPLY 44010u

static uint32_t g_storage; /* the storage's registry id; 0 before the first connection */
static uint32_t g_object;  /* the object's id, a second id of the storage */

/* Writes a greeting for `name` into buffer (at most size bytes with the
 * NUL) and answers the length it needed. */
GREETER_EXPORT int GreeterGreet(const char* name, char* buffer, unsigned size) {
  return snprintf(buffer, size, "Hello, %s, from the greeter.", name != NULL ? name : "stranger");
}

static uint32_t Word(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, 4);
  return value;
}

static void PutWord(uint8_t* at, uint32_t value) { memcpy(at, &value, 4); }

/* The payload of the first element tagged `tag`, or NULL. Every size is
 * checked against the block: a request comes from another module. */
static const uint8_t* FindElement(const KestrumTaggedBlock* block, uint32_t tag, uint32_t* size) {
  const uint8_t* bytes = (const uint8_t*)block;
  const uint32_t total = Word(bytes + 4);
  uint32_t at = KESTRUM_BLOCK_HEADER_SIZE;
  while (at <= total && total - at >= KESTRUM_ELEMENT_HEAD_SIZE) {
    const uint32_t length = Word(bytes + at);
    if (length < KESTRUM_ELEMENT_HEAD_SIZE || length > total - at) return NULL;
    if (Word(bytes + at + 4) == tag) {
      *size = length - KESTRUM_ELEMENT_HEAD_SIZE;
      return bytes + at + KESTRUM_ELEMENT_HEAD_SIZE;
    }
    at += length;
  }
  return NULL;
}

/* A block {code, size, 0} + {n + 9, tag, text, NUL} from KestrumAlloc. */
static KestrumTaggedBlock* TextBlock(uint32_t code, uint32_t tag, const char* text) {
  const uint32_t length = (uint32_t)strlen(text);
  const uint32_t size = KESTRUM_BLOCK_HEADER_SIZE + KESTRUM_ELEMENT_HEAD_SIZE + length + 1;
  uint8_t* block = (uint8_t*)KestrumAlloc(size);
  PutWord(block, code);
  PutWord(block + 4, size);
  PutWord(block + 8, 0);
  PutWord(block + 12, length + 9);
  PutWord(block + 16, tag);
  memcpy(block + 20, text, length + 1);
  return (KestrumTaggedBlock*)block;
}

/* Entry 8: the member Greet, asked by name (0x2020007); its argument is the
 * narrow text 0x7020007 (none: "world"). */
static void Invoke(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  uint32_t size = 0;
  const uint8_t* member = FindElement(request, KESTRUM_TAG_MEMBER_NAME, &size);
  if (member == NULL || size != 6 || memcmp(member, "Greet", 6) != 0) return;
  char name[64] = "world";
  const uint8_t* argument = FindElement(request, KESTRUM_TAG_OBJECT_NAME, &size);
  if (argument != NULL && size > 0) {
    const uint32_t n = size - 1 < sizeof name - 1 ? size - 1 : (uint32_t)sizeof name - 1;
    memcpy(name, argument, n);
    name[n] = 0;
  }
  char greeting[128];
  GreeterGreet(name, greeting, sizeof greeting);
  *replyOut = TextBlock(GREETER_INVOKE_REPLY, KESTRUM_TAG_OBJECT_NAME, greeting);
}

/* The object, registered once. */
static int Register(void) {
  if (g_storage != 0) return 1;
  uint8_t params[KESTRUM_BLOCK_HEADER_SIZE + 12];
  PutWord(params, 0);
  PutWord(params + 4, sizeof params);
  PutWord(params + 8, 0);
  PutWord(params + 12, 12);
  PutWord(params + 16, KESTRUM_TAG_HANDLER_FIRST + (8u << 16)); /* entry 8 */
  PutWord(params + 20, (uint32_t)(uintptr_t)&Invoke);
  const uint32_t storage =
      KestrumRegisterObjectStorage((const KestrumTaggedBlock*)params, NULL);
  if (storage == 0) return 0;
  uint32_t object = 0;
  if (KestrumAllocHandles(&object, 1) != 1 || !KestrumRegisterObject(storage, object, NULL)) {
    KestrumUnregisterObjectStorage(storage, NULL);
    return 0;
  }
  g_storage = storage;
  g_object = object;
  return 1;
}

/* Protocol 19: the reply names the object by its id; no interface
 * registry of the greeter's own. */
GREETER_EXPORT void Connect(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
  uint32_t size = 0;
  const uint8_t* name = FindElement(request, KESTRUM_TAG_OBJECT_NAME, &size);
  if (name == NULL || size != 8 || memcmp(name, "Greeter", 8) != 0) return; /* rejected */
  if (!Register()) return;
  uint8_t* block = (uint8_t*)KestrumAlloc(KESTRUM_BLOCK_HEADER_SIZE + 16);
  PutWord(block, KESTRUM_REPLY_ERROR);
  PutWord(block + 4, KESTRUM_BLOCK_HEADER_SIZE + 16);
  PutWord(block + 8, 0);
  PutWord(block + 12, 16);
  PutWord(block + 16, KESTRUM_TAG_OBJECT_REF);
  PutWord(block + 20, g_object);
  PutWord(block + 24, GREETER_INTERFACE);
  *reply = (KestrumTaggedBlock*)block;
}

GREETER_EXPORT void Shutdown(void) {
  if (g_storage == 0) return;
  KestrumUnregisterObject(0, g_object, NULL);
  KestrumUnregisterObjectStorage(g_storage, NULL);
  KestrumFreeHandles(&g_object, 1);
  g_storage = 0;
  g_object = 0;
}
