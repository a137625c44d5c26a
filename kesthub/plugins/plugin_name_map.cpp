/*
 * Maps a plug-in name to its live object. Each public method takes the lock once and leaves the
 * work to the Locked helpers, which expect it held and key the entries by the folded name.
 */
#include "plugins/plugin_name_map.h"

#include "plugins/plugin_repository.h"

namespace Processor {

ResultRef<RefObject> PluginNameMap::Lookup(const std::string& name) {
  CriticalSectionGuard guard(lock_);
  return LookupLocked(name);
}

void PluginNameMap::Register(const std::string& name, RefObject* object) {
  CriticalSectionGuard guard(lock_);
  RegisterLocked(name, object);
}

std::string PluginNameMap::RegisteredName(const std::string& name) {
  CriticalSectionGuard guard(lock_);
  // LookupLocked has just erased a stale entry, so past this check the find must hit.
  if (!LookupLocked(name)) return {};
  return entries_.find(FoldPluginName(name))->second.name;
}

ResultRef<RefObject> PluginNameMap::LookupLocked(const std::string& name) {
  const auto found = entries_.find(FoldPluginName(name));
  if (found == entries_.end()) return {};
  ResultRef<RefObject> live = found->second.holder->Resolve();
  if (!live) entries_.erase(found);
  return live;
}

void PluginNameMap::RegisterLocked(const std::string& name, RefObject* object) {
  Entry entry{name, std::unique_ptr<WeakObjectHolder, Dropper>(new WeakObjectHolder(owner_, object))};
  // Replaces the spelling as well as the object.
  entries_.insert_or_assign(FoldPluginName(name), std::move(entry));
}

}  // namespace Processor
