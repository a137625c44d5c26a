/* The exported functions of libkesthub.so and the types they share with the
 * programs and plug-ins that call them. C linkage, cdecl; UTF-16 text is
 * char16_t. Every fixed layout here is pinned with static_assert. */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include "kesthub/handler_table.h"
#include "kesthub/tagged_block.h"

#if !defined(__i386__)
#error "libkesthub.so is a 32-bit x86 library; build callers with -m32"
#endif

#ifdef __cplusplus
#define KESTHUB_EXTERN_C extern "C"
#else
#define KESTHUB_EXTERN_C
#endif

#define KESTHUB_API KESTHUB_EXTERN_C __attribute__((visibility("default")))

#ifndef __cplusplus
#include <uchar.h>
#endif

/* The process heap of memory that crosses module boundaries: a block from
 * any module may be freed by any other. Exported by libmemhost.so, which
 * libkesthub.so needs: link it too (the kesthub package and kesthub.pc do).
 * KestrumAlloc never answers null (a request that cannot be met ends the
 * process); a size of 0 gives a freeable block. KestrumFree accepts null. */
KESTHUB_API void* KestrumAlloc(size_t size);
KESTHUB_API void KestrumFree(void* block);

/* The process's object ids, from libmemhost.so as the heap above: a module
 * names the objects it registers (KestrumRegisterObject) with ids drawn
 * here, which nobody else holds. Writes `count` fresh ids (nonzero, below
 * 2^29) to out and answers how many were written: fewer only when every id
 * is in use, 0 for a null out or a count of 0. An id stays taken until
 * KestrumFreeHandles gives it back; ids of 0 or never handed out are
 * ignored there. Any thread. */
KESTHUB_API uint32_t KestrumAllocHandles(uint32_t* out, uint32_t count);
KESTHUB_API void KestrumFreeHandles(const uint32_t* ids, uint32_t count);

/* Copies of NUL-terminated texts in memory from KestrumAlloc, for texts
 * handed to callers, who free them with KestrumFree. Null gives null; the
 * empty text gives a block holding only the NUL. */
KESTHUB_API char16_t* KestrumWideDup(const char16_t* text);
KESTHUB_API char* KestrumNarrowDup(const char* text);

/* The thread starter with which the library starts every thread of its own,
 * with the signature and meaning of the runtime's _beginthreadex: answers a
 * waitable thread handle, or 0 when no thread was started, and writes the
 * new thread's id through threadId. */
typedef uintptr_t (*KestrumBeginThreadFunction)(void* security, unsigned stackSize,
                                                unsigned (*start)(void* argument),
                                                void* argument, unsigned flags,
                                                unsigned* threadId);
/* Replaces the begin-thread function (null included: the library then
 * starts no thread) and answers fn. Threads started afterwards use it; set
 * it before the library starts any thread. */
KESTHUB_API KestrumBeginThreadFunction KestrumSetBeginThreadFunction(KestrumBeginThreadFunction fn);
KESTHUB_API KestrumBeginThreadFunction KestrumGetBeginThreadFunction(void);

/* The process GUID text that names this process to others (endpoint names,
 * host processes). Set: any text is taken as it stands (null counts as the
 * empty text); the empty text makes the next get generate a fresh GUID. Get:
 * the text, generated on first use as 36 characters in groups of 8, 4, 4, 4
 * and 12 hexadecimal digits, as a copy the caller frees with KestrumFree;
 * null only when no copy could be made. Any thread. */
KESTHUB_API void KestrumSetCurrentProcessGuid(const char16_t* text);
KESTHUB_API char16_t* KestrumGetCurrentProcessGuid(void);

/* Object ids. An id names an object of this process for other modules: the
 * low 29 bits are the key; bit 31 marks an id that carries a counted
 * reference across the boundary. None of these functions masks an id. A
 * failure answers false or null and stores an error block {44002, size, 0} +
 * {n + 8, 0x407000a, serialised error} in *errorOut, which the caller frees
 * with KestrumFree; with a null errorOut the error goes to the trace. Any
 * thread. */

/* Registers newId as a second id of the exported object registered under
 * existingId (an object storage, a stub); requests can then be addressed to
 * newId. An existingId that is unknown or names no exported object is an
 * error. The same newId may be registered more than once: the newest
 * registration is found first. */
KESTHUB_API bool KestrumRegisterObject(uint32_t existingId, uint32_t newId,
                                       KestrumTaggedBlock** errorOut);
/* The handler table of the object registered under id by
 * KestrumRegisterObject; with a non-null contextOut also the object's
 * context value (0 for a storage of this process). An id without such a
 * registration is error 0x120023, one whose object has no table 0x120024;
 * both answer null. The table is valid while the registration lives. */
KESTHUB_API const KestrumHandlerTable* KestrumResolveObject(uint32_t id, uint32_t* contextOut,
                                                            KestrumTaggedBlock** errorOut);
/* Removes the newest registration of id: true when there was one, false
 * (and no error) when not. The first argument is not read; pass 0. */
KESTHUB_API bool KestrumUnregisterObject(uint32_t reserved, uint32_t id,
                                         KestrumTaggedBlock** errorOut);

/* Object storages: a module's handler table registered under a fresh object
 * id. The parameter block (may be null: every entry at its default, no name)
 * holds the storage's UTF-16 name {0x7020004} and handler entries
 * {12, 0x50a000b + entry << 16, function}; an entry 12 left null or at its
 * default passes releases on to entry 4 of the released id's table. Answers
 * the id, 0 on failure. With a non-null replyOut the caller receives the
 * 36-byte block {44002, 36, 0} + {12, 0x50d000b, QueryInterface service} +
 * {12, 0x512000b, import service} (or the error block), which it frees with
 * KestrumFree; the two services stay valid while the library is loaded. */
KESTHUB_API uint32_t KestrumRegisterObjectStorage(const KestrumTaggedBlock* params,
                                                  KestrumTaggedBlock** replyOut);
/* Removes a storage's id: true when it was registered. */
KESTHUB_API bool KestrumUnregisterObjectStorage(uint32_t id, KestrumTaggedBlock** errorOut);
/* A storage of default handlers, for handles (0 on failure, traced). */
KESTHUB_API uint32_t KestrumRegisterHandleStorage(void);
KESTHUB_API bool KestrumUnregisterHandleStorage(uint32_t id);

/* The handler table of the object a plug-in provides under `name`, fetched
 * through the provider registered as ownerId; *refOut receives the object's
 * reference {id, interface id}. The table is the caller's (free it with
 * KestrumFree); its entries stay valid while the provider lives or until
 * entry 10 (Detach) is called. Null on error, reported through errorOut. */
KESTHUB_API KestrumHandlerTable* KestrumGetObject(uint32_t ownerId, const char* name,
                                                 KestrumObjectRef* refOut,
                                                 KestrumTaggedBlock** errorOut);
/* A server that answers another process's requests for an object of this
 * process. Parameters: {16, 0x1080006, served reference} (none: no served
 * object), {n, 0x7020007, name} (registered with the plug-in manager),
 * {12, 0x7040001, mode} (3: the default server; 1 when absent). The reply
 * {44002, 168, 0} + the 13 serialised entries goes to *replyOut (freed by the
 * caller with KestrumFree). The server lives until its entry 10 is called. */
KESTHUB_API bool KestrumCreateInterprocessServer(const KestrumTaggedBlock* params,
                                                 KestrumTaggedBlock** replyOut);

/* Plug-ins. A plug-in is found by name in the plug-in repository (the
 * registry key of installed plug-ins; names match whatever their letter
 * case) or given by its file, and stands as one plug-in object per name
 * while something holds it. Loading makes the object; its library is
 * loaded and connected when an object is first asked of it. A flag is a
 * byte, any non-zero value true. Failures answer 0 (false) with an error
 * block in *errorOut as for the object ids above; a null name, path or
 * result pointer is error 0x1006b, and nothing is loaded then. Any
 * thread. */
/* The plug-in object of `name` registered under a fresh object id, which
 * the caller ends with KestrumUnloadPlugin. mode (may be null) picks how it
 * is registered: null or 0 a binder per KestrumGetObject table, 3 the
 * default server, any other value the server. An unknown name is error
 * 0x1b0003 "Plug-in is not found."; a name that yields no object 0x10001. */
KESTHUB_API uint32_t KestrumLoadPlugin(const char* name, const uint32_t* mode,
                                       KestrumTaggedBlock** errorOut);
/* The same for the plug-in file at path (UTF-16) under `name`, run as the
 * two flags say. */
KESTHUB_API uint32_t KestrumLoadPluginByPath(const char* name, const char16_t* path,
                                             uint8_t runInSeparateProcess,
                                             uint8_t attachToExistingProcess,
                                             const uint32_t* mode, KestrumTaggedBlock** errorOut);
/* Ends an id of KestrumLoadPlugin; an unknown id is no error. */
KESTHUB_API void KestrumUnloadPlugin(uint32_t id, KestrumTaggedBlock** errorOut);
/* Loads the plug-in `name`, connects it for its object of the same name and
 * stores the 64-bit id {object id, interface id} of the plug-in object in
 * *objectOut. True when it was stored. Errors of loading and connecting the
 * library come back here ("Unable to connect." 0x1b0004, "Connection was
 * rejected." 0x1b0006, the plug-in's own). */
KESTHUB_API bool KestrumGetPluginObject(const char* name, uint64_t* objectOut,
                                        KestrumTaggedBlock** errorOut);
KESTHUB_API bool KestrumGetPluginObjectByPath(const char* name, const char16_t* path,
                                              uint8_t runInSeparateProcess,
                                              uint8_t attachToExistingProcess,
                                              uint64_t* objectOut, KestrumTaggedBlock** errorOut);
/* The plug-in `name` on another computer: computerId names a
 * "Kestrum.ComputerIdentifier" object, logonId (may be null) a
 * "Kestrum.Logon" object, by their 64-bit ids. Stores the 64-bit id of the
 * host's plug-in object in *objectOut; true when its low word is not 0. A
 * null name, computerId or objectOut is error 0x1006b, an id that names no
 * computer 0x10001, a computer that speaks no object protocol 0x1b0007, no
 * way to its agent 0x1b0004 "Unable to connect." (so far every call: the
 * agent's binders are not in this library yet). */
KESTHUB_API bool KestrumGetRemotePluginObject(const char* name, const uint64_t* computerId,
                                              const uint64_t* logonId, uint64_t* objectOut,
                                              KestrumTaggedBlock** errorOut);
/* Does nothing. */
KESTHUB_API void KestrumCleanPlugins(void);
/* The hook the object protocol calls when a remote object answers an
 * interface query with no reply at all: no remote plug-ins are loaded in
 * its place, so both answer false, read no argument and write nothing. */
typedef struct KestrumRemoteObjectClass {
  KestrumObjectRef object;
  uint32_t classId;
} KestrumRemoteObjectClass;
KESTHUB_STATIC_ASSERT(sizeof(KestrumRemoteObjectClass) == 12, "reference and class id");
KESTHUB_API bool KestrumLoadRemotePlugin(const KestrumHandlerTable* sender, void* objectTable,
                                         uint32_t interfaceId,
                                         const KestrumRemoteObjectClass* object,
                                         KestrumObjectRef* objectOut);
KESTHUB_API bool KestrumLoadRemotePluginEx(const KestrumHandlerTable* sender, void* objectTable,
                                           uint32_t interfaceId,
                                           const KestrumRemoteObjectClass* object,
                                           KestrumObjectRef* objectOut);

/* Plug-in families: the plug-ins whose "Family" value is exactly a name
 * (the whole text: a plug-in of "A;B" is no member of "A"), walked in the
 * repository's order, each step loading the next member. Failures answer
 * 0 (false) with an error block in *errorOut as for the object ids above.
 * Any thread; one walk's steps are taken one at a time. */
/* Opens a walk over `family` and answers its id, which the caller ends with
 * KestrumDeleteFamilyIterator. The family must be declared: the plug-in
 * named `family` (names match whatever their letter case) has exactly that
 * "Family" text; otherwise error 0x1b000a "Plug-in family is not found."
 * with the name as its "token". A null name is error 0x1006b. */
KESTHUB_API uint32_t KestrumGetFamilyIterator(const char* family, KestrumTaggedBlock** errorOut);
/* Loads the next member, registers its plug-in object under a fresh object
 * id (as KestrumLoadPlugin does with mode; modeOut may be null, else 0 is
 * stored in it) in *objectIdOut and its name, a copy the caller frees with
 * KestrumFree, in *nameOut. False without an error block when no member is
 * left (and every later call). A member whose load fails answers its error
 * and is passed over by the next call. Iterator id 0 is error 0x1b0005
 * "Invalid object.", a null objectIdOut or nameOut 0x1006b (the walk does
 * not move then), an id that names no walk 0x10001. */
KESTHUB_API bool KestrumGetNextFamilyPlugin(uint32_t iteratorId, uint32_t* objectIdOut,
                                            uint32_t* modeOut, char** nameOut,
                                            KestrumTaggedBlock** errorOut);
/* Ends the walk's id; an unknown id is no error. The plug-in objects it
 * handed out keep their own ids. */
KESTHUB_API void KestrumDeleteFamilyIterator(uint32_t iteratorId);

/* Libraries. A plain shared library (no plug-in) loaded through the object
 * manager and named by an object id. The module is not unloaded with its
 * id: it stays until the collector's next collection after its object is
 * gone. Failures answer 0 (null) with an error block in *errorOut as for the
 * object ids above; a null path or symbol name is error 0x1006b. Any
 * thread. */
/* Loads the library at path (UTF-16; a relative path is taken from the
 * current folder) and answers its id. A library that cannot be loaded is
 * error 1 "Cannot load dynamic library." with the path as its "token" and
 * the system's reason as its sub-error. */
KESTHUB_API uint32_t KestrumLoadLibrary(const char16_t* path, KestrumTaggedBlock** errorOut);
/* Ends the id; an unknown id is no error. */
KESTHUB_API void KestrumFreeLibrary(uint32_t libraryId, KestrumTaggedBlock** errorOut);
/* The address of the library's exported symbol of that name; null without
 * an error block when it exports none. An id that names no library is error
 * 0x10001 "Attempt to use null reference.". */
KESTHUB_API void* KestrumGetSymbolAddress(uint32_t libraryId, const char* name,
                                          KestrumTaggedBlock** errorOut);
/* The library's whole real path as a copy the caller frees with
 * KestrumFree; errors as KestrumGetSymbolAddress. */
KESTHUB_API char16_t* KestrumGetLibraryPath(uint32_t libraryId, KestrumTaggedBlock** errorOut);

/* Handles. A handle is a 32-bit value of the caller's choosing made an
 * alias of an exported object (its owner, named by ownerId): requests
 * addressed to the handle reach the owner. Handles a thread registers are
 * attached to the object that thread next hands to another module. An
 * ownerId that names no exported object, or a handle that is already the id
 * of another registration (not a handle), is refused. None of these lets an
 * error out: a failure answers false and goes to the trace. Any thread. */

/* Registers handle as an alias of the owner. */
KESTHUB_API bool KestrumRegisterHandle(uint32_t ownerId, uint32_t handle);
/* The same for a handle derived from original, which
 * KestrumGetOriginalHandle gives back. */
KESTHUB_API bool KestrumRegisterDependentHandle(uint32_t ownerId, uint32_t handle,
                                                uint32_t original);
/* Removes the newest registration of (ownerId, handle) and its alias: true
 * when there was one; false, changing nothing, when not. */
KESTHUB_API bool KestrumUnregisterHandle(uint32_t ownerId, uint32_t handle);
/* The handle that ownerId registered for which handle stands: itself, its
 * original, or found through handles other owners derived from it. False
 * leaves *originalOut alone; originalOut may be null. */
KESTHUB_API bool KestrumGetOriginalHandle(uint32_t ownerId, uint32_t handle,
                                          uint32_t* originalOut);
