// callwire: the in-house local RPC library. Whole packets travel between
// two processes of one user over a Unix stream socket per connection, in
// frames {u32 length, bytes}. The client half runs over a binding of the
// RPC runtime's "ncalrpc" calls (win32/rpc.h); the server half is for host
// programs that serve an endpoint.
// Thread-safe: every entry point may be called from any thread.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#define CALLWIRE_API extern "C" __attribute__((visibility("default")))
#else
#define CALLWIRE_API __attribute__((visibility("default")))
#endif

// The largest frame either side takes: the bus's block limit. A frame of 0
// bytes or above it ends the connection.
#define CALLWIRE_MAX_FRAME (64u << 20)

// The longest a connect waits for the server's key once its socket is
// connected; a server that withholds it longer has refused the client.
#define CALLWIRE_KEY_WAIT_MS 30000u

// Results of the client calls besides 0 (done).
#define CALLWIRE_NOT_CONNECTED 1u
#define CALLWIRE_BAD_BINDING 1702u
#define CALLWIRE_REFUSED 5u

typedef void* CallwireBinding;  // an RPC_BINDING_HANDLE

// Called once, on the connecting thread, when the server has sent the
// connection's key.
typedef void (*CallwireContextCallback)(uint32_t key);
// One received packet; the bytes are the caller's until it hands them back
// with RPCFree.
typedef void (*CallwireReceiveCallback)(uint32_t key, uint32_t size, void* bytes);
typedef struct CallwireCallbacks {
  CallwireContextCallback context;
  CallwireReceiveCallback receive;
} CallwireCallbacks;

// Prepares the library; 0.
CALLWIRE_API uint32_t RPCClientInit(void);
// Connects to the binding's endpoint and serves the connection on the
// calling thread until it ends: the context callback once the key came,
// then the receive callback per packet. 0 when a connection was made and
// has ended; non-zero when none was made (no server, a server of another
// user, no key within the key wait, a cancel before the key, an unsafe
// socket folder).
CALLWIRE_API uint32_t RPCClientConnect(CallwireBinding binding, const CallwireCallbacks* callbacks);
// Sets the key wait of this process's later connects in milliseconds; 0
// restores CALLWIRE_KEY_WAIT_MS.
CALLWIRE_API void RPCClientSetKeyWait(uint32_t milliseconds);
// Sends one packet of `size` bytes on the binding's connection; 0 = sent.
CALLWIRE_API uint32_t RPCClientSend(CallwireBinding binding, uint32_t key, uint32_t size,
                                    const void* bytes);
// Leading: a thread that waits for an answer reads the connection itself
// while no other thread does, so the answer needs no hand-over between
// threads. The calling thread reads whole frames and hands each to
// receive(context, size, bytes) (the bytes are the callee's until RPCFree;
// a non-zero answer ends the lead after that frame) until done(context)
// answers non-zero, which it asks before every read. 0 when it read until
// done; CALLWIRE_BUSY when another thread reads now, the connection is not
// made, or done answered at once (nothing was read);
// CALLWIRE_NOT_CONNECTED when the connection ended meanwhile (the thread of
// RPCClientConnect ends it as usual). The thread of RPCClientConnect reads
// whenever no caller leads.
#define CALLWIRE_BUSY 2u
typedef int (*CallwireLeadDone)(void* context);
typedef int (*CallwireLeadReceive)(void* context, uint32_t size, void* bytes);
CALLWIRE_API uint32_t RPCClientLead(CallwireBinding binding, CallwireLeadDone done,
                                    CallwireLeadReceive receive, void* context);
// Ends the binding's connection, or the connect in progress, at once.
CALLWIRE_API void RPCClientCancel(CallwireBinding binding);
// Hands back the bytes of a receive callback; null does nothing.
CALLWIRE_API void RPCFree(void* bytes);

// The server half. Callbacks run on the server's threads, one reader
// thread per connection; `context` is passed through.
typedef struct CallwireServerCallbacks {
  // A client of this user connected under `key`; non-zero sends the key
  // (the client's connect completes), 0 withholds it.
  int (*accepted)(void* context, uint32_t key);
  // One packet; the bytes are valid during the call only.
  void (*receive)(void* context, uint32_t key, uint32_t size, const void* bytes);
  // The connection of `key` has ended.
  void (*closed)(void* context, uint32_t key);
} CallwireServerCallbacks;

// Listens on the endpoint; a server handle (non-zero), or 0 when the
// endpoint cannot be served (unsafe folder, name too long, in use).
CALLWIRE_API uint32_t CallwireServerListen(const char* endpoint, const CallwireServerCallbacks* callbacks,
                                           void* context);
// Sends one packet to the connection of `key`; 0 = sent.
CALLWIRE_API uint32_t CallwireServerSend(uint32_t server, uint32_t key, uint32_t size, const void* bytes);
// Ends the connection of `key`.
CALLWIRE_API void CallwireServerDrop(uint32_t server, uint32_t key);
// Ends every connection, stops listening and removes the socket; the
// callbacks are not called after it returns.
CALLWIRE_API void CallwireServerClose(uint32_t server);
