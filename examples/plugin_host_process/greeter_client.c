/* A client of a hosted greeter for the host's tests (not installed): loads
 * the plug-in NAME by name through the plug-in manager, asks its object
 * for the greeter and greets, printing "greeted PID TEXT" (PID its own),
 * then holds the plug-in until its standard input ends, and lets go.
 *
 *   greeter_client NAME
 *
 * Exit codes: 0 greeted; 1 a call failed; 2 usage. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kesthub/kesthub.h"

#define GREETER_INTERFACE 0x67726565u
#define INTERFACE_REPLY 44005u
#define INVOKE_REPLY 44010u

static uint32_t Word(const uint8_t* at) {
  uint32_t value;
  memcpy(&value, at, 4);
  return value;
}

static void PutWord(uint8_t* at, uint32_t value) { memcpy(at, &value, 4); }

static uint32_t Start(uint8_t* request, uint32_t code, KestrumObjectRef target) {
  PutWord(request, code);
  PutWord(request + 8, 0);
  PutWord(request + 12, 16);
  PutWord(request + 16, KESTRUM_TAG_OBJECT_REF);
  PutWord(request + 20, target.id & KESTRUM_OBJECT_ID_KEY_MASK);
  PutWord(request + 24, target.high);
  return 28;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* name = argv[1];
  KestrumTaggedBlock* error = NULL;
  const uint32_t plugin = KestrumLoadPlugin(name, NULL, &error);
  if (plugin == 0) {
    fprintf(stderr, "greeter_client: load failed\n");
    KestrumFree(error);
    return 1;
  }
  KestrumObjectRef object = {0, 0};
  KestrumHandlerTable* table = KestrumGetObject(plugin, name, &object, &error);
  if (table == NULL) {
    fprintf(stderr, "greeter_client: no object\n");
    KestrumFree(error);
    return 1;
  }
  uint8_t request[128];
  uint32_t end = Start(request, KESTRUM_REQUEST_QUERY_INTERFACE, object);
  PutWord(request + end, 12);
  PutWord(request + end + 4, KESTRUM_TAG_INTERFACE_ID);
  PutWord(request + end + 8, GREETER_INTERFACE);
  PutWord(request + 4, end + 12);
  KestrumTaggedBlock* reply = NULL;
  table->queryInterface((const KestrumTaggedBlock*)request, &reply);
  int status = 1;
  const uint8_t* r = (const uint8_t*)reply;
  if (reply != NULL && reply->code == INTERFACE_REPLY && reply->size >= 28 &&
      Word(r + 16) == KESTRUM_TAG_OBJECT_REF) {
    KestrumObjectRef greeter = {Word(r + 20), Word(r + 24)};
    KestrumFree(reply);
    end = Start(request, KESTRUM_REQUEST_INVOKE, greeter);
    PutWord(request + end, 14);
    PutWord(request + end + 4, KESTRUM_TAG_MEMBER_NAME);
    memcpy(request + end + 8, "Greet", 6);
    PutWord(request + 4, end + 14);
    reply = NULL;
    table->invoke((const KestrumTaggedBlock*)request, &reply);
    r = (const uint8_t*)reply;
    if (reply != NULL && reply->code == INVOKE_REPLY && reply->size > 20 &&
        Word(r + 16) == KESTRUM_TAG_OBJECT_NAME && Word(r + 12) >= 9 &&
        Word(r + 12) <= reply->size - 12) {
      printf("greeted %ld %.*s\n", (long)getpid(), (int)(Word(r + 12) - 9), (const char*)(r + 20));
      fflush(stdout);
      status = 0;
    } else {
      fprintf(stderr, "greeter_client: Greet was not answered\n");
    }
    KestrumFree(reply);
    end = Start(request, KESTRUM_REQUEST_RELEASE_REFERENCE, greeter);
    PutWord(request + 4, end);
    reply = NULL;
    table->forwardRelease((const KestrumTaggedBlock*)request, &reply);
  } else {
    fprintf(stderr, "greeter_client: no greeter\n");
  }
  KestrumFree(reply);
  /* Holds the plug-in while the test looks at its host. */
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
  table->detach();
  KestrumFree(table);
  KestrumUnloadPlugin(plugin, NULL);
  return status;
}
