/* What a plug-in library exports for the object manager to connect to it:
 * plain C functions, cdecl, looked up by name. Which form of "Connect" the
 * manager calls depends on the protocol number in the library's module
 * descriptor (the member "ifx_module.xml" of the ZIP archive appended to the
 * file): below 17 the old form, 17 and above the block form. Blocks, tables
 * and replies the plug-in hands over come from KestrumAlloc (libmemhost.so,
 * the process's one heap) and are freed by the manager. */
#pragma once

#include <stdint.h>
#include "kesthub/handler_table.h"
#include "kesthub/tagged_block.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Block form. `request` is {43001, total size, 0} with, when a name is
 * wanted, {name length + 9, 0x7020007, name, NUL}, then the mode element
 * {12, 0x7040001 (KESTRUM_TAG_SERVER_MODE), 0}. The plug-in stores a reply block from KestrumAlloc in
 * *reply ({code, total size, 0} and elements {size, tag, payload}); leaving
 * it null rejects the connection. Protocols 17 and 18 answer the object
 * reference (0x1080006) and the handler entries (0x50a000b ... 0x521000b);
 * 19 and above the object id and, in a second 0x1080006, the id of the
 * plug-in's interface registry. An error element (0x407000a) fails the
 * connection with its error. */
typedef void (*KestrumPluginConnectBlockFn)(const KestrumTaggedBlock* request,
                                            KestrumTaggedBlock** reply);

/* Old form: entries 0 to 9 of the object's handler table, as a block from
 * KestrumAlloc that the manager frees after copying it. */
typedef struct KestrumPluginTable {
  KestrumRequestHandler entries[10];
} KestrumPluginTable;

/* Old form: fill *ref and *table for the object `name`; non-zero for
 * success. "ConnectWithType" is preferred when both are exported; its type
 * is always 0. */
typedef uint8_t (*KestrumPluginConnectFn)(const char* name, KestrumObjectRef* ref,
                                          KestrumPluginTable** table);
typedef uint8_t (*KestrumPluginConnectWithTypeFn)(const char* name, KestrumObjectRef* ref,
                                                  uint32_t type, KestrumPluginTable** table);

/* Called once, with no arguments, before the manager lets the library go. */
typedef void (*KestrumPluginShutdownFn)(void);

#define KESTRUM_PLUGIN_CONNECT_REQUEST 43001u

#ifdef __cplusplus
}
#endif

KESTHUB_STATIC_ASSERT(sizeof(KestrumPluginTable) == 40, "10 entries of 4 bytes");
