/* (tests) A plug-in as its author writes it, from the public headers only.
 * Built several times: OLD_CONNECT and OLD_CONNECT_WITH_TYPE pick the old
 * form's entries, BLOCK_CONNECT the block form, whose reply the test sets
 * beforehand. Every entry counts its calls for the test, which reaches the
 * counters through its own handle on the loaded file. */
#include <stdint.h>
#include <string.h>

#include "kesthub/kesthub.h"
#include "kesthub/plugin.h"

#define EXPORT __attribute__((visibility("default")))

enum { kConnect, kConnectWithType, kShutdown, kQueryInterface, kCallKinds };
static int g_calls[kCallKinds];
static uint32_t g_type = 0xffffffffu;
static char g_name[64];
static uint8_t g_request[128];
static uint8_t g_reply[256];
static uint32_t g_replySize = 0; /* 0: no reply */

EXPORT int TestPluginCalls(int kind) { return kind >= 0 && kind < kCallKinds ? g_calls[kind] : -1; }
EXPORT uint32_t TestPluginType(void) { return g_type; }
EXPORT const char* TestPluginName(void) { return g_name; }
EXPORT const uint8_t* TestPluginRequest(void) { return g_request; }
EXPORT void TestPluginSetReply(const void* reply, uint32_t size) {
  if (size > sizeof g_reply) size = 0;
  if (size != 0) memcpy(g_reply, reply, size);
  g_replySize = size;
}

__attribute__((unused)) static void QueryInterface(const KestrumTaggedBlock* request,
                                                 KestrumTaggedBlock** reply) {
  (void)request;
  (void)reply;
  ++g_calls[kQueryInterface];
}

EXPORT void Shutdown(void) { ++g_calls[kShutdown]; }

#if defined(OLD_CONNECT) || defined(OLD_CONNECT_WITH_TYPE)
static uint8_t Fill(const char* name, KestrumObjectRef* ref, KestrumPluginTable** table) {
  strncpy(g_name, name, sizeof g_name - 1);
  ref->id = 0x1234;
  ref->high = 0x5678;
  *table = (KestrumPluginTable*)KestrumAlloc(sizeof **table);
  memset(*table, 0, sizeof **table);
  (*table)->entries[3] = &QueryInterface;
  return 1;
}
#endif

#ifdef OLD_CONNECT
EXPORT uint8_t Connect(const char* name, KestrumObjectRef* ref, KestrumPluginTable** table) {
  ++g_calls[kConnect];
  return Fill(name, ref, table);
}
#endif

#ifdef OLD_CONNECT_WITH_TYPE
EXPORT uint8_t ConnectWithType(const char* name, KestrumObjectRef* ref, uint32_t type,
                               KestrumPluginTable** table) {
  ++g_calls[kConnectWithType];
  g_type = type;
  return Fill(name, ref, table);
}
#endif

#ifdef BLOCK_CONNECT
EXPORT void Connect(const KestrumTaggedBlock* request, KestrumTaggedBlock** reply) {
  ++g_calls[kConnect];
  uint32_t size;
  memcpy(&size, (const uint8_t*)request + 4, 4);
  if (size <= sizeof g_request) memcpy(g_request, request, size);
  if (g_replySize == 0) return;
  *reply = (KestrumTaggedBlock*)KestrumAlloc(g_replySize);
  memcpy(*reply, g_reply, g_replySize);
}
/* The address of the counting entry, for the handler elements of a reply. */
EXPORT uint32_t TestPluginQueryInterface(void) { return (uint32_t)(uintptr_t)&QueryInterface; }
#endif
