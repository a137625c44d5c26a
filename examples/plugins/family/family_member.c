/* A member of the example family "Toolbox": a plug-in of connection
 * protocol 19, built once per member with MEMBER_NAME set to the name its
 * record has (a family group connects each member under its record's
 * name). Its object is a storage of the object bus that answers no member;
 * "Connect" answers its id. examples/plugin_host.c walks the family.
 *
 * Calls come one at a time (the plug-in manager connects a module from one
 * thread at a time), so the state below takes no lock. */
#include <stdint.h>
#include <string.h>

#include "kesthub/kesthub.h"
#include "kesthub/plugin.h"

#define MEMBER_EXPORT __attribute__((visibility("default")))
#define MEMBER_INTERFACE 0x746f6f6cu

static uint32_t g_storage;
static uint32_t g_object;

static uint32_t Word(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, 4);
  return value;
}

static void PutWord(uint8_t* at, uint32_t value) { memcpy(at, &value, 4); }

/* The payload of the first element tagged `tag`, or NULL; every size is
 * checked against the block. */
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

/* Entry 8: the object has no members, so every call goes unanswered. */
static void Invoke(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  (void)request;
  (void)replyOut;
}

static int Register(void) {
  if (g_storage != 0) return 1;
  uint8_t params[KESTRUM_BLOCK_HEADER_SIZE + 12];
  PutWord(params, 0);
  PutWord(params + 4, sizeof params);
  PutWord(params + 8, 0);
  PutWord(params + 12, 12);
  PutWord(params + 16, KESTRUM_TAG_HANDLER_FIRST + (8u << 16)); /* entry 8 */
  PutWord(params + 20, (uint32_t)(uintptr_t)&Invoke);
  const uint32_t storage = KestrumRegisterObjectStorage((const KestrumTaggedBlock*)params, NULL);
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

MEMBER_EXPORT void Connect(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
  uint32_t size = 0;
  const uint8_t* name = FindElement(request, KESTRUM_TAG_OBJECT_NAME, &size);
  if (name == NULL || size != sizeof MEMBER_NAME || memcmp(name, MEMBER_NAME, size) != 0) return;
  if (!Register()) return;
  uint8_t* block = (uint8_t*)KestrumAlloc(KESTRUM_BLOCK_HEADER_SIZE + 16);
  if (block == NULL) return;
  PutWord(block, KESTRUM_REPLY_ERROR);
  PutWord(block + 4, KESTRUM_BLOCK_HEADER_SIZE + 16);
  PutWord(block + 8, 0);
  PutWord(block + 12, 16);
  PutWord(block + 16, KESTRUM_TAG_OBJECT_REF);
  PutWord(block + 20, g_object);
  PutWord(block + 24, MEMBER_INTERFACE);
  *reply = (KestrumTaggedBlock*)block;
}

MEMBER_EXPORT void Shutdown(void) {
  if (g_storage == 0) return;
  KestrumUnregisterObject(0, g_object, NULL);
  KestrumUnregisterObjectStorage(g_storage, NULL);
  KestrumFreeHandles(&g_object, 1);
  g_storage = 0;
  g_object = 0;
}
