// reflink: the reference-graph collector. It holds the reference-counted
// objects of the process, the member links between them and the links that
// root them, decides when an object whose count fell to 0 may be deleted,
// and reclaims cycles of counted members that nothing outside holds.
// One collector per process (a shared library); every entry point may be
// called from any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#define REFLINK_API extern "C" __attribute__((visibility("default")))
#else
#define REFLINK_API __attribute__((visibility("default")))
#endif

// Handles of the collector, its objects, members, links and events: opaque
// nonzero 32-bit values; 0 means none.
typedef uint32_t GCHandle;

// Member kinds. Counted kinds hold one reference on their target, taken by
// the binder. When it looks for unreachable cycles the collector subtracts
// the references of kinds 1, 3, 5 and 6 from their targets' counts.
#define GC_KIND_PINNED 0u     // counted, and never broken by the collector:
                              // the owner keeps the target for holders the
                              // collector cannot see (self links of stubs
                              // whose handler tables other modules hold)
#define GC_KIND_INTERFACE 1u  // counted, holding an interface pair
#define GC_KIND_STRONG 3u     // counted
#define GC_KIND_COUNTED 5u    // counted: the usual member
#define GC_KIND_EXPORT_SET 6u // counted: a face's link to its export set
#define GC_KIND_WEAK 7u       // holds no reference; cleared when the target dies
// Any other kind is treated as counted but opaque: it is resolved and reset
// like a counted member, and its reference is never subtracted, so the
// collector never reclaims what it holds.

// Operations of a member callback, called as callback(cell, operation,
// argument); the cell is the owner's {member handle, typed pointer}.
#define GC_OP_STORE 1u  // argument null: pointer = 0; else the owner's
                        // {new pointer, its object, out previous object}
#define GC_OP_DROP 2u   // argument null: the owner resets the member to
                        // nothing (GCResetMember) and releases what it held
#define GC_OP_COPY 3u   // argument: the owner's counted slot, which receives
                        // the target with one more reference (weak members:
                        // only while the target's count is above 0); what the
                        // slot held is released. The cell's pointer may be
                        // null here when the member was cleared meanwhile.
// Store and copy run with the member's lock held, so store must release
// nothing (the caller releases what came out); a release made by copy may
// reach code that resolves or resets the same member again on this thread,
// which is allowed. Drop runs with no lock held.
typedef void (*GCMemberCallback)(void* cell, uint32_t operation, void* argument);
// The callback of a collector event: called with the event's context.
typedef void (*GCEventCallback)(uint32_t context);

// --- The collector ---------------------------------------------------------
// Answers the process's collector handle (the same for every caller), and
// counts the attachment; `reserved` is not read.
REFLINK_API GCHandle GCAttach(uint32_t reserved);
// Runs one collection: reclaims every cycle of counted members that nothing
// outside the cycle holds, then raises the collection events. Deletion of a
// released object is never deferred (GCReleaseObject answers true at once),
// so after GCCleanup every object whose last reference went is finished.
// Called on a thread that is already collecting, or while another thread
// collects, it returns at once (after yielding, in the second case): the
// running collection does the work, and waiting could deadlock a caller that
// holds a lock a reclaimed object's destructor needs.
REFLINK_API void GCCleanup(void);
// Ends an attachment. Registered objects stay valid: their destructors may
// still call in after the last detach.
REFLINK_API void GCDetach(GCHandle collector);

// --- Objects ---------------------------------------------------------------
// Memory of reference-counted objects and of separately allocated member
// cells. Null only when the system has no memory left; a size of 0 gives a
// distinct freeable block.
REFLINK_API void* GCRefObjectAlloc(uint32_t size);
REFLINK_API void GCRefObjectFree(void* block);
REFLINK_API void* GCMemberRefAlloc(uint32_t size);
REFLINK_API void GCMemberRefFree(void* cell);

// Registers an object; `count` is the address of its reference count, which
// the object changes by locked increments and decrements only, and which the
// collector reads. Answers 0 when count is null.
REFLINK_API GCHandle GCAddObjectDebug(GCHandle collector, volatile uint32_t* count, void* object);
// flag 0: the object's count reached 0. Clears every weak member that
// targets it (waiting for a resolve of such a member in progress) and
// answers nonzero: the caller deletes (or pools) the object now.
// flag 1: from the object's destructor: the same clearing, then the handle
// is void. Answers nonzero also for handle 0.
REFLINK_API int GCReleaseObject(GCHandle object, uint32_t flag);
// An object taken again from a free pool after GCReleaseObject(h, 0).
REFLINK_API void GCReuseObject(GCHandle object);

// --- Members ---------------------------------------------------------------
// Binds a member from `owner` (0: unowned; its reference then counts as held
// from outside) to `target` (0: empty). For counted kinds the binder has
// already added the target's reference. Answers the member handle, which the
// owner keeps in the cell's first word; 0 when callback or cell is null.
REFLINK_API GCHandle GCAddMember(GCHandle collector, GCHandle owner, GCHandle target, uint32_t kind,
                                 void* cell, GCMemberCallback callback);
// Re-points the member; the callback's store operation has run with
// `argument` before the return. Target 0 with a null argument clears it.
REFLINK_API void GCResetMember(GCHandle member, GCHandle target, void* argument);
// The callback's copy operation has run with `out` before the return.
// Resolves, resets and releases of one member are serialised by a lock of
// that member alone; nothing else is locked.
REFLINK_API void GCResolveMember(GCHandle member, void* out);
// After a reset to nothing; the handle is then void.
REFLINK_API void GCReleaseMember(GCHandle member);

// --- Links -----------------------------------------------------------------
// A link roots its owner under a 32-bit key of the caller's: while its key
// is nonzero the owner is held from outside and never reclaimed with a
// cycle. `member` names the owner's member the link belongs to. Released
// before that member.
REFLINK_API GCHandle GCAddLink(GCHandle collector, uint32_t key, GCHandle owner, GCHandle member);
// Changes the key; 0 un-roots the owner.
REFLINK_API void GCResetLink(GCHandle link, uint32_t key);
REFLINK_API void GCReleaseLink(GCHandle link);

// --- Events ----------------------------------------------------------------
// Kind 0, the only kind: the callback is called with `context` at the end of
// every collection (GCCleanup), after the reclaimed objects are gone, while
// the event exists and `member` (the owner's link, usually to itself) is
// still bound. Answers 0 for another kind or a null callback.
REFLINK_API GCHandle GCCreateEvent(uint32_t kind, GCHandle member, GCEventCallback callback,
                                   uint32_t context);
// Ends the event. May be called from the event's own callback; from another
// thread while the callback runs, it waits for the callback to return.
REFLINK_API void GCReleaseEvent(GCHandle event);
