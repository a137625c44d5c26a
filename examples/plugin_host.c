/* A host of the greeter plug-in, from the exports only: loads it through the
 * plug-in manager by name (the plug-in repository's record, which kestreg
 * writes; see the README) or by path, connects it, fetches its object and
 * calls the object's member Greet through the handler table it is given.
 *
 *   plugin_host                 the record "Greeter"
 *   plugin_host <path> [name]   the file at path, greeting name
 *   plugin_host --family NAME   walks the family NAME of the repository,
 *                               loading each member (see examples/plugins/
 *                               family/)
 *
 * The plug-in object the manager hands out is the library's, presenting
 * the greeter's object: the host asks it for the greeter's interface and
 * calls Greet through the reference it answers, which the greeter's own
 * handler table serves.
 *
 * Exit codes: 0 greeted (or walked); 1 a call failed. */
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <uchar.h>

#include "kesthub/kesthub.h"

#define INVOKE_REPLY 44010u
#define INTERFACE_REPLY 44005u
/* The interface the greeter's object answers under. */
#define GREETER_INTERFACE 0x67726565u

static uint32_t Word(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, 4);
  return value;
}

static void PutWord(uint8_t* at, uint32_t value) { memcpy(at, &value, 4); }

/* The ASCII path as UTF-16 (enough for the example's paths), or NULL. */
static char16_t* Widen(const char* text) {
  const size_t length = strlen(text);
  char16_t* wide = calloc(length + 1, sizeof *wide);
  if (wide == NULL) return NULL;
  for (size_t i = 0; i < length; ++i) wide[i] = (unsigned char)text[i];
  return wide;
}

/* The code of the error a block carries (its element 0x407000a: a
 * version byte, then the first record's u32 code), or 0. */
static uint32_t ErrorCode(const KestrumTaggedBlock* block) {
  if (block == NULL) return 0;
  const uint8_t* b = (const uint8_t*)block;
  uint32_t at = KESTRUM_BLOCK_HEADER_SIZE;
  while (at <= block->size && block->size - at >= KESTRUM_ELEMENT_HEAD_SIZE) {
    const uint32_t length = Word(b + at);
    if (length < KESTRUM_ELEMENT_HEAD_SIZE || length > block->size - at) return 0;
    if (Word(b + at + 4) == KESTRUM_TAG_ERROR && length >= KESTRUM_ELEMENT_HEAD_SIZE + 5) {
      return Word(b + at + KESTRUM_ELEMENT_HEAD_SIZE + 1);
    }
    at += length;
  }
  return 0;
}

static int Failed(const char* call, KestrumTaggedBlock* error) {
  fprintf(stderr, "plugin_host: %s failed (error 0x%x)\n", call, (unsigned)ErrorCode(error));
  KestrumFree(error);
  return 1;
}

/* Appends {size, tag, text, NUL} at `at`; answers the new end. */
static uint32_t AddText(uint8_t* block, uint32_t at, uint32_t tag, const char* text) {
  const uint32_t length = (uint32_t)strlen(text);
  PutWord(block + at, length + 9);
  PutWord(block + at + 4, tag);
  memcpy(block + at + 8, text, length + 1);
  return at + length + 9;
}

/* {code, size, 0} + {16, 0x1080006, the id's key, its interface}: the
 * start of every request about `target`; answers the end. */
static uint32_t StartRequest(uint8_t* request, uint32_t code, KestrumObjectRef target) {
  PutWord(request, code);
  PutWord(request + 8, 0);
  PutWord(request + 12, 16);
  PutWord(request + 16, KESTRUM_TAG_OBJECT_REF);
  /* The key alone: naming the object hands no reference over. */
  PutWord(request + 20, target.id & KESTRUM_OBJECT_ID_KEY_MASK);
  PutWord(request + 24, target.high);
  return 28;
}

/* The greeter's interface of the plug-in object `object`: the reference
 * the QueryInterface reply names (it carries a reference the host gives
 * back with Release). Answers 0 or the exit code. */
static int QueryGreeter(const KestrumHandlerTable* table, KestrumObjectRef object,
                        KestrumObjectRef* greeter) {
  uint8_t request[40];
  uint32_t end = StartRequest(request, KESTRUM_REQUEST_QUERY_INTERFACE, object);
  PutWord(request + end, 12);
  PutWord(request + end + 4, KESTRUM_TAG_INTERFACE_ID);
  PutWord(request + end + 8, GREETER_INTERFACE);
  PutWord(request + 4, end + 12);
  KestrumTaggedBlock* reply = NULL;
  table->queryInterface((const KestrumTaggedBlock*)request, &reply);
  const uint8_t* r = (const uint8_t*)reply;
  if (reply != NULL && reply->code == INTERFACE_REPLY && reply->size >= 28 && Word(r + 12) == 16 &&
      Word(r + 16) == KESTRUM_TAG_OBJECT_REF) {
    greeter->id = Word(r + 20);
    greeter->high = Word(r + 24);
    KestrumFree(reply);
    return 0;
  }
  fprintf(stderr, "plugin_host: the plug-in object has no greeter (error 0x%x)\n",
          (unsigned)ErrorCode(reply));
  KestrumFree(reply);
  return 1;
}

/* Calls Greet(whom) by name on the greeter and prints its text. */
static int Greet(const KestrumHandlerTable* table, KestrumObjectRef greeter, const char* whom) {
  uint8_t request[128];
  uint32_t end = StartRequest(request, KESTRUM_REQUEST_INVOKE, greeter);
  end = AddText(request, end, KESTRUM_TAG_MEMBER_NAME, "Greet");
  end = AddText(request, end, KESTRUM_TAG_OBJECT_NAME, whom);
  PutWord(request + 4, end);
  KestrumTaggedBlock* reply = NULL;
  table->invoke((const KestrumTaggedBlock*)request, &reply);
  int status = 0;
  const uint8_t* r = (const uint8_t*)reply;
  if (reply != NULL && reply->code == INVOKE_REPLY && reply->size > 20 &&
      Word(r + 16) == KESTRUM_TAG_OBJECT_NAME && Word(r + 12) >= 9 &&
      Word(r + 12) <= reply->size - 12) {
    printf("Greet: %.*s\n", (int)(Word(r + 12) - 9), (const char*)(r + 20));
  } else {
    fprintf(stderr, "plugin_host: Greet was not answered (error 0x%x)\n",
            (unsigned)ErrorCode(reply));
    status = 1;
  }
  KestrumFree(reply);
  return status;
}

/* Gives back the reference a reply handed out (entry 4, 43011). */
static void Release(const KestrumHandlerTable* table, KestrumObjectRef target) {
  uint8_t request[28];
  PutWord(request + 4, StartRequest(request, KESTRUM_REQUEST_RELEASE_REFERENCE, target));
  KestrumTaggedBlock* reply = NULL;
  table->forwardRelease((const KestrumTaggedBlock*)request, &reply);
  KestrumFree(reply);
}

/* Loads every member of the family, printing each one's name and plug-in
 * id; a member that fails to load is reported and passed over. */
static int WalkFamily(const char* family) {
  KestrumTaggedBlock* error = NULL;
  const uint32_t walk = KestrumGetFamilyIterator(family, &error);
  if (walk == 0) return Failed("KestrumGetFamilyIterator", error);
  int status = 0;
  for (;;) {
    uint32_t plugin = 0;
    char* name = NULL;
    if (KestrumGetNextFamilyPlugin(walk, &plugin, NULL, &name, &error)) {
      printf("member %s loaded as %u\n", name, (unsigned)plugin);
      KestrumFree(name);
      KestrumUnloadPlugin(plugin, NULL);
    } else if (error != NULL) {
      status = Failed("KestrumGetNextFamilyPlugin", error);
      error = NULL;
    } else {
      break;
    }
  }
  KestrumDeleteFamilyIterator(walk);
  printf("end of the family %s\n", family);
  return status;
}

int main(int argc, char** argv) {
  setlocale(LC_ALL, "");
  if (argc == 3 && strcmp(argv[1], "--family") == 0) return WalkFamily(argv[2]);
  const char* path = argc > 1 ? argv[1] : NULL;
  const char* whom = argc > 2 ? argv[2] : "world";
  if (strlen(whom) > 48) {
    fprintf(stderr, "plugin_host: the name is too long\n");
    return 1;
  }
  KestrumTaggedBlock* error = NULL;
  uint32_t plugin = 0;
  uint64_t object = 0;
  if (path == NULL) {
    plugin = KestrumLoadPlugin("Greeter", NULL, &error);
    if (plugin == 0) return Failed("KestrumLoadPlugin", error);
    if (!KestrumGetPluginObject("Greeter", &object, &error)) {
      return Failed("KestrumGetPluginObject", error);
    }
  } else {
    char16_t* widePath = Widen(path);
    if (widePath == NULL) return 1;
    plugin = KestrumLoadPluginByPath("Greeter", widePath, 0, 0, NULL, &error);
    const int connected =
        plugin != 0 && KestrumGetPluginObjectByPath("Greeter", widePath, 0, 0, &object, &error);
    free(widePath);
    if (plugin == 0) return Failed("KestrumLoadPluginByPath", error);
    if (!connected) return Failed("KestrumGetPluginObjectByPath", error);
  }
  printf("loaded the plug-in Greeter as %u; its object is 0x%llx\n", (unsigned)plugin,
         (unsigned long long)object);

  /* The object through a table of its own. */
  KestrumObjectRef ref = {0, 0};
  KestrumHandlerTable* table = KestrumGetObject(plugin, "Greeter", &ref, &error);
  if (table == NULL) return Failed("KestrumGetObject", error);
  KestrumObjectRef greeter = {0, 0};
  int status = QueryGreeter(table, ref, &greeter);
  if (status == 0) status = Greet(table, greeter, whom);
  if (greeter.id != 0) Release(table, greeter);
  /* And the plug-in object's own reference: a host process of the plug-in
   * ends once nothing of it is held. */
  Release(table, ref);
  table->detach();
  KestrumFree(table);
  KestrumUnloadPlugin(plugin, NULL);
  return status;
}
