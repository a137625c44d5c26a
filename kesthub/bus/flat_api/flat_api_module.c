/* A foreign module as plug-ins are written: C, only the public headers of
 * include/kesthub/, the library reached through dlopen. BusFlatModuleRun
 * goes through registration, resolution, calls through the resolved table
 * and unregistration, and writes the first failure into `failure`. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "kesthub/kesthub.h"

/* These types must match the exports' declarations in the public header by hand: dlsym returns an
   untyped pointer, so the compiler cannot notice a difference. */
typedef bool (*RegisterFn)(uint32_t, uint32_t, KestrumTaggedBlock**);
typedef const KestrumHandlerTable* (*ResolveFn)(uint32_t, uint32_t*, KestrumTaggedBlock**);
typedef bool (*UnregisterFn)(uint32_t, uint32_t, KestrumTaggedBlock**);
typedef void (*FreeFn)(void*);

/* Leaves the enclosing function with 0 at the first failed condition, so it works just where
   `failure` and `size` are in scope and 0 means failure. */
#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      snprintf(failure, size, "line %d: %s", __LINE__, #cond);                 \
      return 0;                                                                \
    }                                                                          \
  } while (0)

/* Copies instead of dereferencing, because some words lie at unaligned offsets such as 21, behind
   the marker byte of an error. */
static uint32_t Word(const void* at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return v;
}

/* The exact error block of an unregistered id: {44002, size, 0} + {n + 8,
 * 0x407000a, 0x01, code, line tag, text, "token" 'A' "[module]0x<id>", end}. */
static size_t ExpectedUnknownIdBlock(uint8_t* out, const char* module, uint32_t id) {
  static const char kText[] = "Object handle is not registered.";
  char token[256];
  const int tokenLength = snprintf(token, sizeof token, "[%s]0x%x", module, id);
  /* The body is written first, from offset 20 on; the five words before it hold sizes that are
     known only once the body has ended. */
  uint8_t* p = out + 20;
  const uint32_t head[] = {0x120023u, 0x6ff6aa68u, 0xbd830256u};
  *p++ = 0x01;
  memcpy(p, head, sizeof head);
  p += sizeof head;
  /* sizeof counts the terminating zero, which is part of the block; the 6 bytes of "token" and the
     + 1 for the token text include theirs too. */
  memcpy(p, kText, sizeof kText);
  p += sizeof kText;
  memcpy(p, "token", 6);
  p += 6;
  *p++ = 'A';
  memcpy(p, token, (size_t)tokenLength + 1);
  p += tokenLength + 1;
  *p++ = 0;
  const uint32_t total = (uint32_t)(p - out);
  /* total - 12 counts what follows the first three words: the n body bytes from 20 on plus the 8
     bytes of the two words before them. */
  const uint32_t words[] = {KESTRUM_REPLY_ERROR, total, 0, total - 12, KESTRUM_TAG_ERROR};
  memcpy(out, words, sizeof words);
  return total;
}

__attribute__((visibility("default"))) int BusFlatModuleRun(void* library, const char* moduleName,
                                                            uint32_t owner, uint32_t newId,
                                                            char* failure, size_t size) {
  RegisterFn registerObject = (RegisterFn)dlsym(library, "KestrumRegisterObject");
  ResolveFn resolve = (ResolveFn)dlsym(library, "KestrumResolveObject");
  UnregisterFn unregisterObject = (UnregisterFn)dlsym(library, "KestrumUnregisterObject");
  FreeFn release = (FreeFn)dlsym(library, "KestrumFree");
  /* When the library handle yields no KestrumFree, the default search order of the process is
     tried, since blocks from the exports must go back through that function. */
  if (release == NULL) release = (FreeFn)dlsym(RTLD_DEFAULT, "KestrumFree");
  CHECK(registerObject != NULL && resolve != NULL && unregisterObject != NULL && release != NULL);

  /* An owner id names no entry: the exact error block. */
  KestrumTaggedBlock* error = NULL;
  uint32_t context = 0;
  CHECK(resolve(owner, &context, &error) == NULL);
  CHECK(error != NULL);
  uint8_t expected[512];
  const size_t expectedSize = ExpectedUnknownIdBlock(expected, moduleName, owner);
  CHECK(error->size == expectedSize);
  CHECK(memcmp(error, expected, expectedSize) == 0);
  release(error);

  /* Register, resolve, call through the thunks. */
  error = NULL;
  const bool registered = registerObject(owner, newId, &error);
  if (!registered && error != NULL) {
    /* The error code starts at 21: 20 bytes of header words, then the marker byte 0x01. */
    snprintf(failure, size, "registration failed with 0x%x", Word((const uint8_t*)error + 21));
    release(error);
    return 0;
  }
  CHECK(registered && error == NULL);
  const KestrumHandlerTable* table = resolve(newId, &context, &error);
  CHECK(table != NULL && error == NULL);
  /* The context is the value the object was made with; the calling program passes 5, and another
     value there would fail here. */
  CHECK(context == 5);
  /* Both outputs may be null, and a second lookup must give the same table. With the counted flag
     set in the id, the lookup must find nothing: the export does not strip the flag. */
  CHECK(resolve(newId, NULL, NULL) == table);
  CHECK(resolve(newId | KESTRUM_OBJECT_ID_COUNTED, NULL, NULL) == NULL);

  uint8_t fast[40] = {0};
  /* The target id is at 12 and the two arguments at 32 and 36. The probe object adds them, so 2 +
     40 must come back as 42 at offset 20. */
  const uint32_t fastWords[] = {KESTRUM_REQUEST_FAST_INVOKE, 40, 0, newId, 0, 0, 0, 0, 2, 40};
  memcpy(fast, fastWords, sizeof fastWords);
  KestrumTaggedBlock* reply = NULL;
  table->invoke((const KestrumTaggedBlock*)fast, &reply);
  CHECK(reply != NULL);
  CHECK(reply->code == KESTRUM_REPLY_FAST);
  CHECK(Word((const uint8_t*)reply + 20) == 42);
  release(reply);

  uint8_t members[28];
  /* The probe object replaces just the invoke and addReference entries, so this request reaches a
     default handler, which is expected to answer with an error under the reply code for member
     queries. */
  const uint32_t memberWords[] = {KESTRUM_REQUEST_QUERY_MEMBERS, 28, 0, 16, KESTRUM_TAG_OBJECT_REF,
                                  newId, 0};
  memcpy(members, memberWords, sizeof memberWords);
  reply = NULL;
  table->queryMembers((const KestrumTaggedBlock*)members, &reply);
  CHECK(reply != NULL && reply->code == 44004);
  CHECK(Word((const uint8_t*)reply + 16) == KESTRUM_TAG_ERROR);
  CHECK(Word((const uint8_t*)reply + 21) == 0x120024u);
  release(reply);

  reply = NULL;
  /* The member query can be passed again here because the probe object's AddReference ignores its
     request and answers true without a reply. */
  CHECK(table->addReference((const KestrumTaggedBlock*)members, &reply));
  CHECK(reply == NULL);

  /* Unregister: once true, then false without an error. */
  CHECK(unregisterObject(0, newId, &error));
  CHECK(!unregisterObject(0, newId, &error));
  CHECK(error == NULL);
  /* Resolving the removed id must raise an error block, unlike unregistering it a second time,
     which fails silently. */
  CHECK(resolve(newId, NULL, &error) == NULL);
  CHECK(error != NULL && error->code == KESTRUM_REPLY_ERROR);
  release(error);
  return 1;
}
