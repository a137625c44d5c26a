/* A plug-in as a foreign module writes it: it sees only the public headers
 * and reaches the library through its exported functions. The boundary test
 * loads it and runs BoundaryPluginRun, which answers 0 or the number of the
 * first step that went wrong. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "kesthub/kesthub.h"

void* KestrumAlloc(size_t size);
void KestrumFree(void* block);

static uint32_t Word(const void* at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return v;
}

__attribute__((visibility("default"))) int BoundaryPluginRun(uint32_t ownerId,
                                                             uint32_t objectId,
                                                             uint32_t expectedMarker) {
  /* A storage of defaults, and the two services the bus hands back. */
  KestrumTaggedBlock* reply = NULL;
  const uint32_t storage = KestrumRegisterObjectStorage(NULL, &reply);
  if (storage == 0 || reply == NULL) return 1;
  const uint8_t* r = (const uint8_t*)reply;
  if (Word(r) != 44002 || Word(r + 4) != 36 || Word(r + 8) != 0) return 2;
  if (Word(r + 12) != 12 || Word(r + 16) != 0x50d000b || Word(r + 20) == 0) return 3;
  if (Word(r + 24) != 12 || Word(r + 28) != 0x512000b || Word(r + 32) == 0) return 4;
  KestrumFree(reply);
  if (!KestrumUnregisterObjectStorage(storage, NULL)) return 5;

  /* The provided object through a fresh 52-byte table. */
  KestrumObjectRef ref = {0, 0};
  KestrumTaggedBlock* error = NULL;
  KestrumHandlerTable* table = KestrumGetObject(ownerId, "sample", &ref, &error);
  if (table == NULL) return 6;
  if ((ref.id & 0x1fffffffu) != objectId) return 7;
  uint8_t request[28];
  const uint32_t words[7] = {43002, 28, 0, 16, 0x1080006, ref.id, ref.high};
  memcpy(request, words, sizeof words);
  KestrumTaggedBlock* answer = NULL;
  table->queryClassInfo((const KestrumTaggedBlock*)request, &answer);
  if (answer == NULL) return 8;
  const uint8_t* a = (const uint8_t*)answer;
  if (Word(a) != 44003 || Word(a + 4) != 24 || Word(a + 16) != 0x1010001) return 9;
  if (Word(a + 20) != expectedMarker) return 10;
  KestrumFree(answer);
  table->detach();
  KestrumFree(table);
  return 0;
}
