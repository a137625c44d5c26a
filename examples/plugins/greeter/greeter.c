/* The greeter: a plug-in of connection protocol 19, written as a plug-in
 * author writes one, from the public headers only. Its object is a storage
 * of the object bus with a handler table of the greeter's own, registered
 * through the bus's exports on the first connection and named by an id the
 * greeter draws from the process's id space; "Connect" answers that id.
 *
 * The host reaches the object through the plug-in object the manager makes
 * over it: that object presents the greeter's object but is one of the
 * library's, so the host first asks it for the greeter's interface
 * (QueryInterface), which the plug-in object asks of the greeter's table
 * (entry 3), and the answer is the greeter's own reference, served by its
 * own table. Through that reference the object answers one member, Greet,
 * by entry 8 (Invoke), and counts the references it hands out (entries 11
 * and 12). Also a plain library: examples/load_library.c calls
 * GreeterGreet.
 *
 * Connecting comes one call at a time (the plug-in manager connects a
 * module from one thread at a time); the members may be called from
 * several threads at once (a host program serves its clients side by
 * side), so the reference count changes atomically. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kesthub/kesthub.h"
#include "kesthub/plugin.h"

#define GREETER_EXPORT __attribute__((visibility("default")))

/* The interface id the greeter's object answers under. */
#define GREETER_INTERFACE 0x67726565u
#define GREETER_INVOKE_REPLY 44010u
#define GREETER_INTERFACE_REPLY 44005u
#define GREETER_REFERENCE_COUNT 0x90e0001u

/* The tags of the handler entries the greeter fills. */
#define ENTRY_QUERY_INTERFACE 0x50d000bu
#define ENTRY_INVOKE 0x512000bu
#define ENTRY_ADD_REFERENCE 0x51f000bu
#define ENTRY_RELEASE_REFERENCE 0x521000bu

static uint32_t g_storage; /* the storage's registry id; 0 before the first connection */
static uint32_t g_object;  /* the object's id, a second id of the storage */
/* References handed out and not given back yet (the object itself lives
 * until Shutdown whatever the count). */
static uint32_t g_references;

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
  if (block == NULL) return NULL;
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
  if (block == NULL) return NULL;
  PutWord(block, code);
  PutWord(block + 4, size);
  PutWord(block + 8, 0);
  PutWord(block + 12, length + 9);
  PutWord(block + 16, tag);
  memcpy(block + 20, text, length + 1);
  return (KestrumTaggedBlock*)block;
}

/* A block {code, 28, 0} + {16, 0x1080006, the object's id, its interface}
 * from KestrumAlloc, or NULL. */
static KestrumTaggedBlock* ReferenceBlock(uint32_t code) {
  uint8_t* block = (uint8_t*)KestrumAlloc(KESTRUM_BLOCK_HEADER_SIZE + 16);
  if (block == NULL) return NULL;
  PutWord(block, code);
  PutWord(block + 4, KESTRUM_BLOCK_HEADER_SIZE + 16);
  PutWord(block + 8, 0);
  PutWord(block + 12, 16);
  PutWord(block + 16, KESTRUM_TAG_OBJECT_REF);
  PutWord(block + 20, g_object);
  PutWord(block + 24, GREETER_INTERFACE);
  return (KestrumTaggedBlock*)block;
}

/* The object's id of a request (its first element 0x1080006), or 0. */
static uint32_t TargetOf(const KestrumTaggedBlock* request) {
  uint32_t size = 0;
  const uint8_t* ref = FindElement(request, KESTRUM_TAG_OBJECT_REF, &size);
  return ref != NULL && size == 8 ? Word(ref) & KESTRUM_OBJECT_ID_KEY_MASK : 0;
}

/* Entry 8: the member Greet, asked by name (0x2020007); its argument is the
 * narrow text 0x7020007 (none: "world"). */
static void Invoke(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  uint32_t size = 0;
  if (TargetOf(request) != g_object) return;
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

/* Entry 3: the object answers its own interface with its own id, which
 * carries no reference (the asker adds one through entry 11 when it keeps
 * it); any other interface, or another object, has no reply. */
static void QueryInterface(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  uint32_t size = 0;
  const uint8_t* iid = FindElement(request, KESTRUM_TAG_INTERFACE_ID, &size);
  if (TargetOf(request) != g_object || iid == NULL || size != 4) return;
  if (Word(iid) != GREETER_INTERFACE) return;
  *replyOut = ReferenceBlock(GREETER_INTERFACE_REPLY);
}

/* Entry 11: one more reference on the object. */
static bool AddReference(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  (void)replyOut;
  if (TargetOf(request) != g_object) return false;
  __atomic_add_fetch(&g_references, 1, __ATOMIC_SEQ_CST);
  return true;
}

/* Entry 12: a release of `count` references (0x90e0001; absent for 1).
 * Answers false: the object stays registered until Shutdown. */
static bool ReleaseReference(const KestrumTaggedBlock* request, KestrumTaggedBlock** replyOut) {
  (void)replyOut;
  if (TargetOf(request) != g_object) return false;
  uint32_t size = 0;
  const uint8_t* count = FindElement(request, GREETER_REFERENCE_COUNT, &size);
  const uint32_t released = count != NULL && size == 4 ? Word(count) : 1;
  uint32_t held = __atomic_load_n(&g_references, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(&g_references, &held, released < held ? held - released : 0,
                                      0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
  }
  return false;
}

/* How many references the greeter's object has handed out and not had back
 * (tests, diagnostics). */
GREETER_EXPORT uint32_t GreeterReferences(void) { return __atomic_load_n(&g_references, __ATOMIC_SEQ_CST); }

/* The object, registered once. */
static int Register(void) {
  if (g_storage != 0) return 1;
  const struct {
    uint32_t tag;
    uintptr_t entry;
  } entries[] = {
      {ENTRY_QUERY_INTERFACE, (uintptr_t)&QueryInterface},
      {ENTRY_INVOKE, (uintptr_t)&Invoke},
      {ENTRY_ADD_REFERENCE, (uintptr_t)&AddReference},
      {ENTRY_RELEASE_REFERENCE, (uintptr_t)&ReleaseReference},
  };
  enum { kEntries = sizeof entries / sizeof entries[0] };
  uint8_t params[KESTRUM_BLOCK_HEADER_SIZE + 12 * kEntries];
  PutWord(params, 0);
  PutWord(params + 4, sizeof params);
  PutWord(params + 8, 0);
  for (uint32_t i = 0; i < kEntries; ++i) {
    uint8_t* element = params + KESTRUM_BLOCK_HEADER_SIZE + 12 * i;
    PutWord(element, 12);
    PutWord(element + 4, entries[i].tag);
    PutWord(element + 8, (uint32_t)entries[i].entry);
  }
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

/* Protocol 19: the reply names the object by its id; no interface
 * registry of the greeter's own. */
GREETER_EXPORT void Connect(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
  uint32_t size = 0;
  const uint8_t* name = FindElement(request, KESTRUM_TAG_OBJECT_NAME, &size);
  if (name == NULL || size != 8 || memcmp(name, "Greeter", 8) != 0) return; /* rejected */
  if (!Register()) return;
  *reply = ReferenceBlock(KESTRUM_REPLY_ERROR);
}

GREETER_EXPORT void Shutdown(void) {
  if (g_storage == 0) return;
  KestrumUnregisterObject(0, g_object, NULL);
  KestrumUnregisterObjectStorage(g_storage, NULL);
  KestrumFreeHandles(&g_object, 1);
  g_storage = 0;
  g_object = 0;
  g_references = 0;
}
