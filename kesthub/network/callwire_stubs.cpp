// The local RPC library's calls as libkesthub.so makes them (the client's,
// and the server half's for the host face of include/kesthub/host.h): stubs
// under the same names that bind libcallwire.so at the first call (see
// platform/delay_load.h), so the library loads without it; a load failure
// is raised from the first call, RPCClientInit, which Open catches. Built
// into the shared library alone; everything else made of the objects links
// libcallwire.so itself. The declarations repeat the library's header,
// whose own would export these names from this library.
#include <cstdint>

#include "platform/delay_load.h"

namespace {

Processor::LazyLibrary callwire("callwire.dll", u"libcallwire.so");

struct Callbacks;
struct ServerCallbacks;

}  // namespace

KESTHUB_LAZY_STUB(callwire, uint32_t, RPCClientInit, (void), ())
KESTHUB_LAZY_STUB(callwire, uint32_t, RPCClientConnect, (void* binding, const Callbacks* callbacks),
                  (binding, callbacks))
KESTHUB_LAZY_STUB(callwire, uint32_t, RPCClientSend,
                  (void* binding, uint32_t key, uint32_t size, const void* bytes),
                  (binding, key, size, bytes))
KESTHUB_LAZY_STUB(callwire, void, RPCClientCancel, (void* binding), (binding))
KESTHUB_LAZY_STUB(callwire, void, RPCFree, (void* bytes), (bytes))
KESTHUB_LAZY_STUB(callwire, uint32_t, RPCClientLead,
                  (void* binding, int (*done)(void*), int (*receive)(void*, uint32_t, void*), void* context),
                  (binding, done, receive, context))
KESTHUB_LAZY_STUB(callwire, uint32_t, CallwireServerListen,
                  (const char* endpoint, const ServerCallbacks* callbacks, void* context),
                  (endpoint, callbacks, context))
KESTHUB_LAZY_STUB(callwire, uint32_t, CallwireServerSend,
                  (uint32_t server, uint32_t key, uint32_t size, const void* bytes),
                  (server, key, size, bytes))
KESTHUB_LAZY_STUB(callwire, void, CallwireServerDrop, (uint32_t server, uint32_t key), (server, key))
KESTHUB_LAZY_STUB(callwire, void, CallwireServerClose, (uint32_t server), (server))
