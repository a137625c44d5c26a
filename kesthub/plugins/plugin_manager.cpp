/*
 * Turns a plug-in name or path into a live object that callers using the same name share. A load
 * first asks the name map. On a miss it looks for the repository's record, makes a module and
 * registers an object over it, or loads the whole family group when the record has families.
 * Objects are made before the map is asked to take them, so two threads may both make one and the
 * map decides which stays. The startup step at the end hands the bus its ways into this code.
 */
#include "plugins/plugin_manager.h"

#include <set>

#include "bus/connection_providers.h"
#include "bus/export_set.h"
#include "bus/plugin_seams.h"
#include "core/error.h"
#include "core/message_table.h"
#include "core/startup_steps.h"
#include "interfaces/interface_cast.h"
#include "plugins/exported_interfaces.h"
#include "plugins/host_launcher.h"

namespace Processor {
namespace {

constexpr uint32_t kPluginManagerTagA = 0x3c9e51d3;
constexpr uint32_t kNotFoundTagB = 0x8a04b613;
constexpr uint32_t kMessagePluginNotFound = 683;

[[noreturn]] void ThrowPluginNotFound(const std::string& name) {
  // The name that was asked for travels in the error as its token, where a caller can read it
  // back.
  throw PluginError(MakeTokenError(kPluginManagerTagA, kNotFoundTagB, kErrorPluginNotFound,
                                   MessageText(kMessagePluginNotFound), name.c_str()));
}

// The interprocess server export names its servers through this.
void RegisterServer(const std::string& name, RefObject* server) {
  PluginManager::Instance()->RegisterServer(name, server);
}

}  // namespace

// --- Plug-in objects -----------------------------------------------------------

PluginObject::PluginObject(ObjectProvider* module, PluginManager* manager)
    : ExportedObjectBase(module), manager_(this, manager) {}

// Released in the body, while this object is still whole: its members and bases are destroyed only
// afterwards.
PluginObject::~PluginObject() { manager_.ReleaseMember(); }

// --- The manager -----------------------------------------------------------------

PluginManager::PluginManager()
    : repository_(this, PluginRepository::Instance().get()), plugins_(this) {}

PluginManager::~PluginManager() { repository_.ReleaseMember(); }

InterfaceRef PluginManager::GetInterface(uint32_t id) {
  return AnswerOneOf<Kestrum::PluginManager>(this, id);
}

MetaClass* PluginManager::GetMetaClass() const { return MetaClassOf<Kestrum::PluginManager>(); }

ResultRef<PluginInformation> PluginManager::FindPluginInformation(const std::string& name) {
  ResultRef<PluginRepository> repository = repository_.Deref();
  ResultRef<Kestrum::PluginInformation> found = repository->FindPlugin(name);
  // Only a miss reloads, so a known name costs no second read, while a record written since the
  // last read is still found.
  if (!found) {
    repository->Reload();
    found = repository->FindPlugin(name);
  }
  // The cast of a null pointer is null, so a name that is still unknown comes back as an empty
  // reference and the caller decides whether that is an error.
  return ResultRef<PluginInformation>(dynamic_cast<PluginInformation*>(found.get()));
}

ResultRef<RefObject> PluginManager::LoadPlugin(const std::string& name) {
  // Asked before the repository, so a registered server answers to its name even when no record
  // exists for it.
  if (ResultRef<RefObject> live = Lookup(name)) return live;
  const ResultRef<PluginInformation> record = FindPluginInformation(name);
  if (!record) ThrowPluginNotFound(name);
  const std::vector<std::string> families = record->GetFamilies();
  if (!families.empty()) return LoadFamilyGroup(name, families);
  const ResultRef<ObjectProvider> module =
      CreateConnectionHandlerObject(record->GetPath(), record->RunInSeparateProcess(),
                                    record->AttachToExistingProcess(), record->Name());
  return GetOrCreate(name, module.get());
}

ResultRef<RefObject> PluginManager::LoadPluginByPath(const std::string& name, const String& path,
                                                     bool runInSeparateProcess,
                                                     bool attachToExistingProcess) {
  if (ResultRef<RefObject> live = Lookup(name)) return live;
  const ResultRef<PluginInformation> record = FindPluginInformation(name);
  // A missing record is no error on this route, since the call brings its own path.
  if (record && record->GetPath() == path) {
    const std::vector<std::string> families = record->GetFamilies();
    // From here the flags of each record apply, and the two passed to this call go unused.
    if (!families.empty()) return LoadFamilyGroup(name, families);
  }
  // The call's own flags: a path other than the record's is not the
  // record's plug-in.
  const ResultRef<ObjectProvider> module =
      CreateConnectionHandlerObject(path, runInSeparateProcess, attachToExistingProcess, name);
  return GetOrCreate(name, module.get());
}

ResultRef<RefObject> PluginManager::GetOrCreate(const std::string& name, ObjectProvider* module) {
  if (module == nullptr) return {};
  // Made outside the map's lock; when another thread registered the name
  // meanwhile, this one is dropped, and the module with it.
  auto made = ResultRef<PluginObject>::Adopt(new PluginObject(module, this));
  return plugins_.GetOrCreate(name, [&] { return ResultRef<RefObject>(made.get()); });
}

void PluginManager::Register(const std::string& name, RefObject* object) {
  plugins_.Register(name, object);
}

void PluginManager::RegisterServer(const std::string& name, RefObject* server) {
  Register(name, server);
  CriticalSectionGuard guard(serversLock_);
  // Folded, so that a lookup in another letter case finds the entry, and kept in a set, so that
  // naming a server twice still takes one erase.
  servers_.insert(FoldPluginName(name));
  if (!keepAlive_) keepAlive_ = ResultRef<PluginManager>(this);
}

ResultRef<RefObject> PluginManager::Lookup(const std::string& name) {
  ResultRef<RefObject> live = plugins_.Lookup(name);
  if (live) return live;
  ResultRef<PluginManager> released;  // dropped after the lock is left
  {
    CriticalSectionGuard guard(serversLock_);
    // An ordinary plug-in's name erases nothing and leaves the manager's hold on itself alone.
    // With servers "a" and "b", a lookup that finds "a" gone keeps the hold, and one that then
    // finds "b" gone ends it.
    if (servers_.erase(FoldPluginName(name)) != 0 && servers_.empty()) {
      // Moved out instead of reset here: dropping the last reference would destroy the manager,
      // and serversLock_ with it, while the guard has yet to leave that lock.
      released = std::move(keepAlive_);
    }
  }
  return live;
}

ResultRef<RefObject> PluginManager::LoadFamilyGroup(const std::string& name,
                                                    const std::vector<std::string>& families) {
  std::set<std::string> wanted(families.begin(), families.end());
  std::set<std::string> done;
  ResultRef<RefObject> result;
  const std::string requested = FoldPluginName(name);
  // The group's value source: its members keep one another alive, and
  // BindAll connects them in the order they were added.
  auto group = ResultRef<ExportSetImpl>::Adopt(new ExportSetImpl(name, this));
  ResultRef<PluginRepository> repository = repository_.Deref();
  // Passes repeat until one adds no family. With records R (y), P (x) and Q (x y) in that order
  // and x wanted, the first pass skips R, loads P and Q and adds y; the second loads R, adds
  // nothing and ends the loop.
  for (size_t before = 0; !wanted.empty() && wanted.size() != before;) {
    before = wanted.size();
    PluginRepository::Cursor records(repository);
    while (ResultRef<PluginInformation> record = records.Next()) {
      const std::string& recordName = record->Name();
      if (done.count(recordName) != 0) continue;
      const std::vector<std::string> recordFamilies = record->GetFamilies();
      bool shares = false;
      for (const std::string& family : recordFamilies) shares = shares || wanted.count(family) != 0;
      if (!shares) continue;
      // Marked before the module is made, so a record that yields no module is not tried again in
      // a later pass.
      done.insert(recordName);
      const ResultRef<ObjectProvider> module =
          CreateConnectionHandlerObject(record->GetPath(), record->RunInSeparateProcess(),
                                        record->AttachToExistingProcess(), recordName);
      if (!module) continue;
      // Added at once, so records further on in the same pass are already measured against the
      // larger set. A record without a module never gets here and brings in no families.
      wanted.insert(recordFamilies.begin(), recordFamilies.end());
      auto made = ResultRef<NamedExportObject>::Adopt(new NamedExportObject(group.get(), module.get()));
      const ResultRef<RefObject> live =
          plugins_.GetOrCreate(recordName, [&] { return ResultRef<RefObject>(made.get()); });
      // The name is compared as the repository compares it, so a request
      // in another letter case still answers its own plug-in.
      if (FoldPluginName(recordName) == requested) result = live;
      // Only an object made by this call joins the group. When the name already had a live one,
      // that object is used as it is and the new one is dropped.
      if (live.get() == static_cast<RefObject*>(made.get())) group->Add(recordName, made.get());
    }
  }
  // Waits until the passes are over, so that every member has been added before the first is
  // connected. An error raised here leaves the function in place of a result.
  group->BindAll();
  return result;
}

bool StartupPluginManager() {
  SetPluginServerRegistrar(&RegisterServer);
  SetPluginHostLauncher(&LaunchHost);
  InstallExportedInterfacesImporter();
  return true;
}

}  // namespace Processor
