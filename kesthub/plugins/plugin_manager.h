// The plug-in manager: the process-wide object that turns a plug-in name or
// file into a plug-in object, an object of the bus that stands for one
// loaded plug-in and hands out its named objects. It finds plug-ins in the
// repository, makes the module that loads and connects the library lazily,
// keeps at most one live plug-in object per name (names folded as the
// repository folds them) and loads the members of a plug-in family group
// together. The exports (include/kesthub/kesthub.h) reach it; the bus's
// interprocess server reaches Register through its seam.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bus/bound_object_face.h"
#include "bus/object_provider.h"
#include "core/critical_section.h"
#include "core/member_ref.h"
#include "core/processor_string.h"
#include "core/singleton.h"
#include "plugins/plugin_name_map.h"
#include "plugins/plugin_repository.h"

namespace Kestrum {

// The manager's own interface. Results are counted references to the
// plug-in object, null when there is none.
class PluginManager : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x8ce74826;

  // The plug-in file at `path` under `name`, with the two given flags.
  virtual Processor::ResultRef<Processor::RefObject> LoadPluginByPath(
      const std::string& name, const Processor::String& path, bool runInSeparateProcess,
      bool attachToExistingProcess) = 0;
  // The plug-in the repository knows under `name`; 0x1b0003 when it knows
  // none, after one reload.
  virtual Processor::ResultRef<Processor::RefObject> LoadPlugin(const std::string& name) = 0;
  // Makes `object` the live plug-in object of `name`.
  virtual void Register(const std::string& name, Processor::RefObject* object) = 0;
};

}  // namespace Kestrum

namespace Processor {

class PluginManager;

// The plug-in object of a single plug-in: an exported object over the
// plug-in's module (which it owns alone), keeping the manager alive. Owned
// by its holders (registry ids, callers); any thread, as its base.
class PluginObject final : public ExportedObjectBase {
 public:
  PluginObject(ObjectProvider* module, PluginManager* manager);
  ~PluginObject() override;

 private:
  MemberRefPtr<PluginManager> manager_;
};

// The collector singleton. Any thread: the name map has its own lock;
// modules and plug-in objects are made, and libraries loaded, outside it.
class PluginManager final : public Kestrum::PluginManager, public Singleton<PluginManager> {
 public:
  // Raises what reading the repository raises when the manager is made.
  static ResultRef<PluginManager> Instance() { return Get(); }

  PluginManager();
  ~PluginManager() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  ResultRef<RefObject> LoadPluginByPath(const std::string& name, const String& path,
                                        bool runInSeparateProcess,
                                        bool attachToExistingProcess) override;
  ResultRef<RefObject> LoadPlugin(const std::string& name) override;
  void Register(const std::string& name, RefObject* object) override;

  // The live plug-in object of `name`, or null (a stale entry is erased).
  ResultRef<RefObject> Lookup(const std::string& name);
  // Register for the bus's interprocess servers. The map holds its objects
  // weakly and nothing else need hold the manager, so the manager holds
  // itself while a server it named may be alive: until a lookup of each
  // such name finds it gone. Else the name would be forgotten at once.
  void RegisterServer(const std::string& name, RefObject* server);
  // The name the live object matching `name` was registered under (tests,
  // diagnostics); empty for none.
  std::string RegisteredName(const std::string& name) { return plugins_.RegisteredName(name); }
  // The live object of `name`, or a new PluginObject over `module`
  // registered under `name`; null for a null module.
  ResultRef<RefObject> GetOrCreate(const std::string& name, ObjectProvider* module);
  // Loads every plug-in sharing a family with the group, transitively, and
  // answers the plug-in object of `name` (null when the group has none).
  // Connects the group's objects before it answers: their load errors
  // pass out.
  ResultRef<RefObject> LoadFamilyGroup(const std::string& name,
                                       const std::vector<std::string>& families);

 protected:
  void Destroy() noexcept override { Singleton<PluginManager>::Destroy(); }

 private:
  // The record of `name`, reloading the repository once when it has none.
  ResultRef<PluginInformation> FindPluginInformation(const std::string& name);

  MemberRefPtr<PluginRepository> repository_;
  PluginNameMap plugins_;
  CriticalSection serversLock_;
  std::set<std::string> servers_;        // folded names; serversLock_
  ResultRef<PluginManager> keepAlive_;   // while servers_ is not empty; serversLock_
};

// Error codes of the manager.
constexpr uint32_t kErrorPluginNotFound = 0x1b0003;
constexpr uint32_t kErrorInvalidParameterValue = 0x1006b;

}  // namespace Processor
