// The local RPC library's client calls as libkesthub.so makes them: stubs
// under the same names that bind libcallwire.so at the first call (see
// plugins/delay_load.h), so the library loads without it; a load failure
// is raised from the first call, RPCClientInit, which Open catches. Built
// into the shared library alone; everything else made of the objects links
// libcallwire.so itself. The declarations repeat the library's header,
// whose own would export these names from this library.
#include <cstdint>

#include "plugins/delay_load.h"

namespace {

Processor::LazyLibrary callwire("callwire.dll", u"libcallwire.so");

struct Callbacks;

constexpr char kInit[] = "RPCClientInit";
constexpr char kConnect[] = "RPCClientConnect";
constexpr char kSend[] = "RPCClientSend";
constexpr char kCancel[] = "RPCClientCancel";
constexpr char kFree[] = "RPCFree";

template <const char* kName, typename Fn>
using Callwire = Processor::LazyEntry<callwire, kName, Fn>;

}  // namespace

#define KESTHUB_STUB extern "C" __attribute__((visibility("hidden")))

KESTHUB_STUB uint32_t RPCClientInit(void) { return Callwire<kInit, uint32_t (*)()>::Call(); }

KESTHUB_STUB uint32_t RPCClientConnect(void* binding, const Callbacks* callbacks) {
  return Callwire<kConnect, uint32_t (*)(void*, const Callbacks*)>::Call(binding, callbacks);
}

KESTHUB_STUB uint32_t RPCClientSend(void* binding, uint32_t key, uint32_t size, const void* bytes) {
  return Callwire<kSend, uint32_t (*)(void*, uint32_t, uint32_t, const void*)>::Call(binding, key, size,
                                                                                     bytes);
}

KESTHUB_STUB void RPCClientCancel(void* binding) { Callwire<kCancel, void (*)(void*)>::Call(binding); }

KESTHUB_STUB void RPCFree(void* bytes) { Callwire<kFree, void (*)(void*)>::Call(bytes); }
