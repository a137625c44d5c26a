// The family exports (include/kesthub/kesthub.h): KestrumGetFamilyIterator,
// KestrumGetNextFamilyPlugin and KestrumDeleteFamilyIterator, over family
// iterators registered in the object registry. No error leaves them: every
// failure becomes an error block {44002} in *errorOut (or the trace).
#include <cstring>

#include "boundary/error_block.h"
#include "bus/object_registry.h"
#include "bus/plugin_object_provider.h"
#include "bus/request_adapters.h"
#include "core/error.h"
#include "core/message_table.h"
#include "core/trace.h"
#include "interfaces/interface_cast.h"
#include "kesthub/kesthub.h"
#include "plugins/family_iterator.h"
#include "plugins/plugin_manager.h"
#include "siblings/memhost/memhost.h"

namespace Processor {
namespace {

constexpr uint64_t kFamilyExportsLineTag = 0x2d6b0f4e91c37a07;
constexpr uint32_t kFamilyExportsTagA = 0x5e17c2aa;
constexpr uint32_t kInvalidObjectTagB = 0x71d0e35c;
constexpr uint32_t kMessageInvalidObject = 680;

void RequireArgument(const void* argument) {
  if (argument != nullptr) return;
  throw Common::Error(kFamilyExportsLineTag, kErrorInvalidParameterValue);
}

void RequireIteratorId(uint32_t id) {
  if (id != 0) return;
  throw PluginError(MakeTokenError(kFamilyExportsTagA, kInvalidObjectTagB, kErrorPluginInvalidObject,
                                   MessageText(kMessageInvalidObject), nullptr));
}

// The iterator registered under the id; the null-reference error when the
// id is unknown or names something else.
ResultRef<FamilyIterator> IteratorOf(uint32_t id) {
  ResultRef<FamilyIterator> iterator =
      QueryInterface<FamilyIterator>(ObjectRegistry::Instance()->Find(id));
  if (!iterator) ThrowNullReference();
  return iterator;
}

char* NarrowCopy(const std::string& text) {
  auto* copy = static_cast<char*>(KestrumAlloc(text.size() + 1));
  if (copy == nullptr) throw Common::Error(OutOfMemoryError());
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace
}  // namespace Processor

KESTHUB_API uint32_t KestrumGetFamilyIterator(const char* family, KestrumTaggedBlock** errorOut) {
  uint32_t id = 0;
  AnswerErrors(KESTRUM_REPLY_ERROR, errorOut, [&] {
    // A host may pass no name; it is a bad argument, not a crash.
    Processor::RequireArgument(family);
    id = Processor::OpenFamilyIterator(family);
  });
  return id;
}

KESTHUB_API bool KestrumGetNextFamilyPlugin(uint32_t iteratorId, uint32_t* objectIdOut,
                                            uint32_t* modeOut, char** nameOut,
                                            KestrumTaggedBlock** errorOut) {
  bool handedOut = false;
  AnswerErrors(KESTRUM_REPLY_ERROR, errorOut, [&] {
    using namespace Processor;
    // Checked before the cursor moves, so a bad call leaves the walk where
    // it was.
    RequireIteratorId(iteratorId);
    RequireArgument(objectIdOut);
    RequireArgument(nameOut);
    const ResultRef<FamilyIterator> iterator = IteratorOf(iteratorId);
    const ResultRef<PluginInformation> member = iterator->NextMember();
    if (!member) return;
    if (modeOut != nullptr) *modeOut = 0;
    const std::string name = member->GetName();
    const ResultRef<RefObject> object = PluginManager::Instance()->LoadPluginByPath(
        name, member->GetPath(), member->RunInSeparateProcess(),
        member->AttachToExistingProcess());
    const ResultRef<ObjectProvider> provider = QueryObject<ObjectProvider>(object.get());
    if (!provider) ThrowNullReference();
    const uint32_t id = RegisterForeignObject(provider.get(), modeOut);
    char* copy = nullptr;
    try {
      copy = NarrowCopy(name);
    } catch (...) {
      // The host never learns the id, so nothing else would end it.
      ObjectRegistry::Instance()->Remove(id);
      throw;
    }
    *objectIdOut = id;
    *nameOut = copy;
    handedOut = true;
  });
  return handedOut;
}

KESTHUB_API void KestrumDeleteFamilyIterator(uint32_t iteratorId) {
  try {
    ObjectRegistry::Instance()->Remove(iteratorId);
  } catch (const Common::Error& error) {
    TraceMessage(kTraceDebug, error.Record());
  } catch (...) {
    TraceMessage(kTraceDebug, CurrentForeignError());
  }
}
