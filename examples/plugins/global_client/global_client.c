/* A client of the Global object and of the plug-in repository, written as
 * any module of the process writes it: it sees only the public headers and
 * reaches the object manager through its exported functions.
 *
 * No export hands a module the Global object or the repository: a plug-in
 * is handed their object ids by its host (remote callers reach them through
 * the object protocol). With such an id the module finds the object's
 * handler table with KestrumResolveObject and calls the object's members:
 *   - by fast invoke (entry 8, request 43010): a member id and its fixed
 *     arguments, answered by a fixed-layout reply (44011);
 *   - by name (entry 8, request 43009): an object, a member name and value
 *     elements, answered by one result element (44010); the enumerators'
 *     members are called this way;
 *   - QueryInterface (entry 3, 43004) for another interface of an object.
 * Every object a reply hands out carries a reference the module owns; it
 * gives it back with ReleaseReference (entry 4, 43011). Blocks the module
 * receives are freed with KestrumFree.
 *
 * GlobalClientMajorOf123 makes a file version through the Global object's
 * service "Kestrum.GlobalCreateFileVersion"; GlobalClientPluginName and
 * GlobalClientPrintPlugins read the repository "Kestrum.PluginRepository":
 * one record found by name, and every record through the Plugins
 * enumerator. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "kesthub/kesthub.h"

#define CLIENT_EXPORT __attribute__((visibility("default")))

#define GLOBAL_CREATE_FILE_VERSION 0x2e4db87cu
#define CREATE_FILE_VERSION 0xb4a5a333u
#define FILE_VERSION_MAJOR 0xc7c92932u
#define REPOSITORY_FIND_PLUGIN 0x7bb7fdfdu
#define REPOSITORY_PLUGINS 0xbe60b725u
#define PLUGIN_NAME 0xa3ada48fu
#define ENUMERATOR_INTERFACE 0x2253ff6cu

#define REPLY_INTERFACE 44005u
#define REPLY_INVOKE 44010u
/* A result element: 0x6060000 | its wire type. */
#define RESULT_ELEMENT 0x6060000u
#define WIRE_OBJECT_REF 6u
#define WIRE_BOOL 8u

/* The longest name the module asks the repository for. */
#define MAX_PLUGIN_NAME 200u

/* What the repository functions answer. */
enum {
  CLIENT_DONE = 0,
  CLIENT_NO_TABLE = 1,    /* the id names no object of the bus */
  CLIENT_ERROR_REPLY = 2, /* the object answered an error; its code in *errorOut */
  CLIENT_NOT_FOUND = 3,   /* FindPlugin answered no record */
  CLIENT_BAD_REPLY = 4,   /* a reply of another form, or none */
  CLIENT_TOO_LONG = 5     /* a name longer than the caller's buffer or MAX_PLUGIN_NAME */
};

static uint32_t Word(const uint8_t* at) {
  uint32_t v;
  memcpy(&v, at, 4);
  return v;
}

static void PutWord(uint8_t* at, uint32_t v) { memcpy(at, &v, 4); }

/* The payload of the first element of `block` whose tag `match` accepts, its
 * tag and size; NULL when none. Every size is checked against the block's,
 * which comes from another module. */
static const uint8_t* FindElement(const KestrumTaggedBlock* block, int (*match)(uint32_t tag),
                                  uint32_t* tag, uint32_t* size) {
  const uint8_t* b = (const uint8_t*)block;
  const uint32_t total = block->size;
  uint32_t at = KESTRUM_BLOCK_HEADER_SIZE;
  while (at <= total && total - at >= KESTRUM_ELEMENT_HEAD_SIZE) {
    const uint32_t length = Word(b + at);
    if (length < KESTRUM_ELEMENT_HEAD_SIZE || length > total - at) return NULL;
    if (match(Word(b + at + 4))) {
      *tag = Word(b + at + 4);
      *size = length - KESTRUM_ELEMENT_HEAD_SIZE;
      return b + at + KESTRUM_ELEMENT_HEAD_SIZE;
    }
    at += length;
  }
  return NULL;
}

static int IsError(uint32_t tag) { return tag == KESTRUM_TAG_ERROR; }
static int IsObjectRef(uint32_t tag) { return tag == KESTRUM_TAG_OBJECT_REF; }
static int IsResult(uint32_t tag) { return (tag & 0xffff0000u) == RESULT_ELEMENT; }
static int IsServiceEntry(uint32_t tag) { return tag == 0x50d000bu; }

/* The code of the error a reply carries (a version byte, then the first
 * record's u32 code), or 0 for none. */
static uint32_t ErrorCode(const KestrumTaggedBlock* reply) {
  uint32_t tag = 0, size = 0;
  if (reply == NULL || reply->size < KESTRUM_BLOCK_HEADER_SIZE) return 0;
  const uint8_t* error = FindElement(reply, IsError, &tag, &size);
  return error != NULL && size >= 5 ? Word(error + 1) : 0;
}

/* The object reference a reply names; {0, 0} when none. */
static KestrumObjectRef ReferenceOf(const KestrumTaggedBlock* reply) {
  KestrumObjectRef ref = {0, 0};
  uint32_t tag = 0, size = 0;
  const uint8_t* at = FindElement(reply, IsObjectRef, &tag, &size);
  if (at != NULL && size == 8) {
    ref.id = Word(at);
    ref.high = Word(at + 4);
  }
  return ref;
}

/* The bus's QueryInterface service, from the reply of a storage
 * registration (the storage itself is not needed afterwards). */
static KestrumRequestHandler QueryInterfaceService(void) {
  KestrumTaggedBlock* reply = NULL;
  const uint32_t storage = KestrumRegisterObjectStorage(NULL, &reply);
  KestrumRequestHandler service = NULL;
  if (reply != NULL) {
    uint32_t tag = 0, size = 0;
    const uint8_t* entry = FindElement(reply, IsServiceEntry, &tag, &size);
    if (entry != NULL && size == 4) {
      uintptr_t address = Word(entry);
      memcpy(&service, &address, sizeof service);
    }
    KestrumFree(reply);
  }
  if (storage != 0) KestrumUnregisterObjectStorage(storage, NULL);
  return service;
}

static const KestrumHandlerTable* TableOf(KestrumObjectRef target) {
  return KestrumResolveObject(target.id & KESTRUM_OBJECT_ID_KEY_MASK, NULL, NULL);
}

/* {43004, 40, 0, {16, reference}, {12, interface id}}: asks for another
 * interface of `target`. */
static void QueryInterfaceRequest(uint8_t* query, KestrumObjectRef target, uint32_t iid) {
  PutWord(query, KESTRUM_REQUEST_QUERY_INTERFACE);
  PutWord(query + 4, 40);
  PutWord(query + 8, 0);
  PutWord(query + 12, 16);
  PutWord(query + 16, KESTRUM_TAG_OBJECT_REF);
  PutWord(query + 20, target.id & KESTRUM_OBJECT_ID_KEY_MASK);
  PutWord(query + 24, target.high);
  PutWord(query + 28, 12);
  PutWord(query + 32, KESTRUM_TAG_INTERFACE_ID);
  PutWord(query + 36, iid);
}

/* A fast invoke of `member` on `target` whose body (after the 32-byte head)
 * is `body`, its first `fixed` bytes the fixed data; the reply or null. */
static KestrumTaggedBlock* FastInvoke(KestrumObjectRef target, uint32_t member, const void* body,
                                      uint32_t bodySize, uint16_t fixed) {
  const KestrumHandlerTable* table = TableOf(target);
  if (table == NULL) return NULL;
  uint8_t request[32 + 4 + MAX_PLUGIN_NAME];
  if (bodySize > sizeof request - 32) return NULL;
  memset(request, 0, sizeof request);
  PutWord(request, KESTRUM_REQUEST_FAST_INVOKE);
  PutWord(request + 4, 32 + bodySize);
  /* The key alone: naming the target hands no reference over. */
  PutWord(request + KESTRUM_FAST_REQUEST_TARGET, target.id & KESTRUM_OBJECT_ID_KEY_MASK);
  PutWord(request + 16, target.high);
  PutWord(request + 20, member);
  memcpy(request + 24, &fixed, 2);
  if (bodySize != 0) memcpy(request + 32, body, bodySize);
  KestrumTaggedBlock* reply = NULL;
  table->invoke((const KestrumTaggedBlock*)request, &reply);
  return reply;
}

/* A call by name without arguments: {43009, size, 0, {16, reference},
 * {n + 9, member name}}; the reply or null. */
static KestrumTaggedBlock* InvokeByName(KestrumObjectRef target, const char* member) {
  const KestrumHandlerTable* table = TableOf(target);
  if (table == NULL) return NULL;
  uint8_t request[64];
  const uint32_t length = (uint32_t)strlen(member);
  if (length + 1 > sizeof request - 36) return NULL;
  PutWord(request, KESTRUM_REQUEST_INVOKE);
  PutWord(request + 4, 36 + length + 1);
  PutWord(request + 8, 0);
  PutWord(request + 12, 16);
  PutWord(request + 16, KESTRUM_TAG_OBJECT_REF);
  PutWord(request + 20, target.id & KESTRUM_OBJECT_ID_KEY_MASK);
  PutWord(request + 24, target.high);
  PutWord(request + 28, length + 9);
  PutWord(request + 32, KESTRUM_TAG_MEMBER_NAME);
  memcpy(request + 36, member, length + 1);
  KestrumTaggedBlock* reply = NULL;
  table->invoke((const KestrumTaggedBlock*)request, &reply);
  return reply;
}

/* Gives back the reference a reply handed out with `ref`. */
static void Release(KestrumObjectRef ref) {
  if ((ref.id & KESTRUM_OBJECT_ID_KEY_MASK) == 0) return;
  const KestrumHandlerTable* table = TableOf(ref);
  if (table == NULL) return;
  uint8_t request[28];
  PutWord(request, KESTRUM_REQUEST_RELEASE_REFERENCE);
  PutWord(request + 4, sizeof request);
  PutWord(request + 8, 0);
  PutWord(request + 12, 16);
  PutWord(request + 16, KESTRUM_TAG_OBJECT_REF);
  PutWord(request + 20, ref.id & KESTRUM_OBJECT_ID_KEY_MASK);
  PutWord(request + 24, ref.high);
  KestrumTaggedBlock* reply = NULL;
  table->forwardRelease((const KestrumTaggedBlock*)request, &reply);
  KestrumFree(reply);
}

/* Reads a reply and frees it: an error's code goes to *errorOut. */
static int Failure(KestrumTaggedBlock* reply, uint32_t* errorOut) {
  const uint32_t code = ErrorCode(reply);
  KestrumFree(reply);
  if (code == 0) return CLIENT_BAD_REPLY;
  if (errorOut != NULL) *errorOut = code;
  return CLIENT_ERROR_REPLY;
}

/* The object of a fast object reply (29 bytes, or 21 for none) into *ref;
 * frees the reply. */
static int FastObject(KestrumTaggedBlock* reply, KestrumObjectRef* ref, uint32_t* errorOut) {
  if (reply == NULL) return CLIENT_BAD_REPLY;
  const uint8_t* r = (const uint8_t*)reply;
  if (reply->code != KESTRUM_REPLY_FAST) return Failure(reply, errorOut);
  if (reply->size == 21 && r[20] == 1) {
    KestrumFree(reply);
    return CLIENT_NOT_FOUND;
  }
  if (reply->size != 29 || r[20] != 0) {
    KestrumFree(reply);
    return CLIENT_BAD_REPLY;
  }
  ref->id = Word(r + 21);
  ref->high = Word(r + 25);
  KestrumFree(reply);
  return CLIENT_DONE;
}

/* The Name of a plug-in record (a fast narrow-text reply: the length at
 * +20, the bytes at +24) into out, with its NUL. */
static int RecordName(KestrumObjectRef record, char* out, unsigned size, uint32_t* errorOut) {
  KestrumTaggedBlock* reply = FastInvoke(record, PLUGIN_NAME, NULL, 0, 0);
  if (reply == NULL) return CLIENT_BAD_REPLY;
  if (reply->code != KESTRUM_REPLY_FAST) return Failure(reply, errorOut);
  const uint8_t* r = (const uint8_t*)reply;
  const uint32_t total = reply->size;
  const uint32_t length = total >= 24 ? Word(r + 20) : 0;
  int status = CLIENT_DONE;
  if (total < 24 || length > total - 24) {
    status = CLIENT_BAD_REPLY;
  } else if (length >= size) {
    status = CLIENT_TOO_LONG;
  } else {
    memcpy(out, r + 24, length);
    out[length] = '\0';
  }
  KestrumFree(reply);
  return status;
}

/* The result element of a call by name: its wire type, payload and size. */
static const uint8_t* ResultOf(const KestrumTaggedBlock* reply, uint32_t* wire, uint32_t* size) {
  uint32_t tag = 0;
  const uint8_t* value = FindElement(reply, IsResult, &tag, size);
  if (value != NULL) *wire = tag & 0xffffu;
  return value;
}

/* Writes the Major of version "1.2.3", made through the Global object
 * whose reference is {globalId, globalInterface}, into out (narrow, with
 * its NUL). Answers 0, or the number of the step that failed. */
CLIENT_EXPORT int GlobalClientMajorOf123(uint32_t globalId, uint32_t globalInterface, char* out,
                                         unsigned size) {
  KestrumRequestHandler queryInterface = QueryInterfaceService();
  if (queryInterface == NULL) return 1;

  uint8_t query[40];
  const KestrumObjectRef global = {globalId, globalInterface};
  QueryInterfaceRequest(query, global, GLOBAL_CREATE_FILE_VERSION);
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
  KestrumObjectRef version = {0, 0};
  if (FastObject(FastInvoke(service, CREATE_FILE_VERSION, argument, 9, 4), &version, NULL) !=
      CLIENT_DONE) {
    return 5;
  }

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

/* Finds the plug-in `plugin` in the repository whose reference is
 * {repositoryId, repositoryInterface} (FindPlugin matches the name without
 * regard to ASCII case) and writes the record's Name into out, with its
 * NUL. Answers a CLIENT_ status; an error reply's code goes to *errorOut. */
CLIENT_EXPORT int GlobalClientPluginName(uint32_t repositoryId, uint32_t repositoryInterface,
                                         const char* plugin, char* out, unsigned size,
                                         uint32_t* errorOut) {
  const KestrumObjectRef repository = {repositoryId, repositoryInterface};
  if (TableOf(repository) == NULL) return CLIENT_NO_TABLE;
  /* FindPlugin(name): {u32 byte length} then the narrow text. */
  uint8_t argument[4 + MAX_PLUGIN_NAME];
  const uint32_t length = (uint32_t)strlen(plugin);
  if (length > MAX_PLUGIN_NAME) return CLIENT_TOO_LONG;
  PutWord(argument, length);
  memcpy(argument + 4, plugin, length);
  KestrumObjectRef record = {0, 0};
  const int found = FastObject(
      FastInvoke(repository, REPOSITORY_FIND_PLUGIN, argument, 4 + length, 4), &record, errorOut);
  if (found != CLIENT_DONE) return found;
  const int named = RecordName(record, out, size, errorOut);
  Release(record);
  return named;
}

/* One step of a walk by name: IsValid (a bool result, wire type 8). */
static int IsValid(KestrumObjectRef enumerator, int* valid, uint32_t* errorOut) {
  KestrumTaggedBlock* reply = InvokeByName(enumerator, "IsValid");
  if (reply == NULL) return CLIENT_BAD_REPLY;
  uint32_t wire = 0, size = 0;
  const uint8_t* value = reply->code == REPLY_INVOKE ? ResultOf(reply, &wire, &size) : NULL;
  if (value == NULL || wire != WIRE_BOOL || size != 1) return Failure(reply, errorOut);
  *valid = value[0] != 0;
  KestrumFree(reply);
  return CLIENT_DONE;
}

/* Value as a record: an object result (wire type 6, the 8-byte id). */
static int CurrentRecord(KestrumObjectRef enumerator, KestrumObjectRef* record,
                         uint32_t* errorOut) {
  KestrumTaggedBlock* reply = InvokeByName(enumerator, "Value");
  if (reply == NULL) return CLIENT_BAD_REPLY;
  uint32_t wire = 0, size = 0;
  const uint8_t* value = reply->code == REPLY_INVOKE ? ResultOf(reply, &wire, &size) : NULL;
  if (value == NULL || wire != WIRE_OBJECT_REF || size != 8) return Failure(reply, errorOut);
  record->id = Word(value);
  record->high = Word(value + 4);
  KestrumFree(reply);
  return CLIENT_DONE;
}

/* Next answers nothing; an error reply is a failure. */
static int Next(KestrumObjectRef enumerator, uint32_t* errorOut) {
  KestrumTaggedBlock* reply = InvokeByName(enumerator, "Next");
  if (reply == NULL) return CLIENT_DONE;
  return Failure(reply, errorOut);
}

/* Walks the enumerator, printing "plug-in NAME" for each record. */
static int PrintRecords(KestrumObjectRef enumerator, uint32_t* errorOut) {
  for (;;) {
    int valid = 0;
    int status = IsValid(enumerator, &valid, errorOut);
    if (status != CLIENT_DONE || !valid) return status;
    KestrumObjectRef record = {0, 0};
    status = CurrentRecord(enumerator, &record, errorOut);
    if (status != CLIENT_DONE) return status;
    char name[MAX_PLUGIN_NAME + 1];
    status = RecordName(record, name, sizeof name, errorOut);
    Release(record);
    if (status != CLIENT_DONE) return status;
    printf("plug-in %s\n", name);
    status = Next(enumerator, errorOut);
    if (status != CLIENT_DONE) return status;
  }
}

/* Prints "plug-in NAME" for every record of the repository whose reference
 * is {repositoryId, repositoryInterface}, in the repository's order, then
 * "end of the plug-ins". Plugins hands out the enumerator (or its
 * marshaller); its "Kestrum.Enumerator" interface is walked by name.
 * Answers a CLIENT_ status; an error reply's code goes to *errorOut. */
CLIENT_EXPORT int GlobalClientPrintPlugins(uint32_t repositoryId, uint32_t repositoryInterface,
                                           uint32_t* errorOut) {
  const KestrumObjectRef repository = {repositoryId, repositoryInterface};
  if (TableOf(repository) == NULL) return CLIENT_NO_TABLE;
  KestrumObjectRef handed = {0, 0};
  int status =
      FastObject(FastInvoke(repository, REPOSITORY_PLUGINS, NULL, 0, 0), &handed, errorOut);
  if (status != CLIENT_DONE) return status == CLIENT_NOT_FOUND ? CLIENT_BAD_REPLY : status;

  uint8_t query[40];
  QueryInterfaceRequest(query, handed, ENUMERATOR_INTERFACE);
  KestrumTaggedBlock* answer = NULL;
  const KestrumHandlerTable* table = TableOf(handed);
  if (table != NULL) table->queryInterface((const KestrumTaggedBlock*)query, &answer);
  const KestrumObjectRef enumerator = answer != NULL && answer->code == REPLY_INTERFACE
                                          ? ReferenceOf(answer)
                                          : (KestrumObjectRef){0, 0};
  if ((enumerator.id & KESTRUM_OBJECT_ID_KEY_MASK) == 0) {
    status = answer != NULL ? Failure(answer, errorOut) : CLIENT_BAD_REPLY;
  } else {
    KestrumFree(answer);
    status = PrintRecords(enumerator, errorOut);
    if (status == CLIENT_DONE) printf("end of the plug-ins\n");
    Release(enumerator);
  }
  Release(handed);
  fflush(stdout);
  return status;
}
