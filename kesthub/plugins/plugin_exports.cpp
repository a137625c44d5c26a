// The plug-in exports (include/kesthub/kesthub.h) over the plug-in manager.
// No error leaves them: every failure becomes an error block {44002} in
// *errorOut (or the trace) and a 0 or false result.
#include "boundary/error_block.h"
#include "bus/object_registry.h"
#include "bus/plugin_object_provider.h"
#include "bus/request_adapters.h"
#include "core/error.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "plugins/deferred_library_unloader.h"
#include "plugins/plugin_manager.h"

namespace Processor {
namespace {

constexpr uint64_t kPluginExportsLineTag = 0x2d6b0f4e91c37a06;

// Throws on null, which the AnswerErrors around the call turns into the caller's error block, so
// each export runs this before it uses the pointer. Only null is refused: an empty name passes and
// is left to the plug-in manager.
void RequireArgument(const void* argument) {
  if (argument != nullptr) return;
  throw Common::Error(kPluginExportsLineTag, kErrorInvalidParameterValue,
                      u"Invalid parameter value.");
}

// The plug-in object's provider face; no object is the null-reference
// error (a family group that answered none of its members under the name).
ResultRef<ObjectProvider> ProviderOf(const ResultRef<RefObject>& object) {
  ResultRef<ObjectProvider> provider = QueryObject<ObjectProvider>(object.get());
  if (!provider) ThrowNullReference();
  return provider;
}

// ProviderOf runs first, so an object without a provider face throws before anything is
// registered. The mode pointer is handed on as it came.
uint32_t RegisterPlugin(const ResultRef<RefObject>& object, const uint32_t* mode) {
  return RegisterForeignObject(ProviderOf(object).get(), mode);
}

// Packs the reference into one number, id in the low 32 bits and high in the upper 32: id 5 with
// high 2 gives 0x0000000200000005. The widening to uint64_t has to come before the shift, since
// shifting a 32-bit value by 32 is undefined.
uint64_t ObjectIdOf(const ResultRef<RefObject>& object, const char* name) {
  const KestrumObjectRef ref = ProviderOf(object)->GetObject(name);
  return uint64_t{ref.id} | (uint64_t{ref.high} << 32);
}

// Makes no null check of its own; both callers run RequireArgument on the path first.
String PathOf(const char16_t* path) { return String(path); }

}  // namespace
}  // namespace Processor

using Processor::PluginManager;
using Processor::RequireArgument;

KESTHUB_API uint32_t KestrumLoadPlugin(const char* name, const uint32_t* mode,
                                       KestrumTaggedBlock** errorOut) {
  // Stays 0 unless the lambda reaches its assignment, so a throw at any step before that answers
  // 0.
  uint32_t id = 0;
  AnswerErrors(KESTRUM_REPLY_ERROR, errorOut, [&] {
    RequireArgument(name);
    // The reference LoadPlugin returns lives until the end of this statement, so the object is
    // held while it is being registered.
    id = Processor::RegisterPlugin(PluginManager::Instance()->LoadPlugin(name), mode);
  });
  return id;
}

KESTHUB_API uint32_t KestrumLoadPluginByPath(const char* name, const char16_t* path,
                                             uint8_t runInSeparateProcess,
                                             uint8_t attachToExistingProcess,
                                             const uint32_t* mode, KestrumTaggedBlock** errorOut) {
  uint32_t id = 0;
  AnswerErrors(KESTRUM_REPLY_ERROR, errorOut, [&] {
    RequireArgument(name);
    RequireArgument(path);
    // The process flags arrive as bytes and any non-zero value counts as true, so 2 means the same
    // as 1.
    id = Processor::RegisterPlugin(
        PluginManager::Instance()->LoadPluginByPath(name, Processor::PathOf(path),
                                                    runInSeparateProcess != 0,
                                                    attachToExistingProcess != 0),
        mode);
  });
  return id;
}

KESTHUB_API void KestrumUnloadPlugin(uint32_t id, KestrumTaggedBlock** errorOut) {
  // The outcome of AnswerErrors is dropped, as the export returns nothing: a caller learns of a
  // failure from errorOut alone.
  AnswerErrors(KESTRUM_REPLY_ERROR, errorOut, [&] { ObjectRegistry::Instance()->Remove(id); });
  // Kept after the removal, because the reference has to be let go before collecting, and outside
  // the lambda, so it also runs when Remove failed. The address passed is the one this export
  // returns to, a place in its caller's code, so the call must stay directly in the export.
  Processor::DeferredLibraryUnloader::CollectAfterRelease(__builtin_return_address(0));
}

// The name serves twice, to load the plug-in and to ask its provider for the object. Unlike
// KestrumLoadPlugin, this answers with the provider's own object reference and does not register
// the plug-in object.
KESTHUB_API bool KestrumGetPluginObject(const char* name, uint64_t* objectOut,
                                        KestrumTaggedBlock** errorOut) {
  return AnswerErrors(KESTRUM_REPLY_ERROR, errorOut, [&] {
    // Checked before the load, so a call with nowhere to put the result loads no plug-in. On a
    // failure *objectOut is not written and keeps what the caller had there.
    RequireArgument(objectOut);
    RequireArgument(name);
    *objectOut = Processor::ObjectIdOf(PluginManager::Instance()->LoadPlugin(name), name);
  });
}

KESTHUB_API bool KestrumGetPluginObjectByPath(const char* name, const char16_t* path,
                                              uint8_t runInSeparateProcess,
                                              uint8_t attachToExistingProcess,
                                              uint64_t* objectOut, KestrumTaggedBlock** errorOut) {
  return AnswerErrors(KESTRUM_REPLY_ERROR, errorOut, [&] {
    RequireArgument(objectOut);
    RequireArgument(name);
    RequireArgument(path);
    *objectOut = Processor::ObjectIdOf(
        PluginManager::Instance()->LoadPluginByPath(name, Processor::PathOf(path),
                                                    runInSeparateProcess != 0,
                                                    attachToExistingProcess != 0),
        name);
  });
}

KESTHUB_API void KestrumCleanPlugins(void) {}

KESTHUB_API bool KestrumLoadRemotePlugin(const KestrumHandlerTable*, void*, uint32_t,
                                         const KestrumRemoteObjectClass*, KestrumObjectRef*) {
  return false;
}

KESTHUB_API bool KestrumLoadRemotePluginEx(const KestrumHandlerTable*, void*, uint32_t,
                                           const KestrumRemoteObjectClass*, KestrumObjectRef*) {
  return false;
}
