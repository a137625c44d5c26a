// The process-wide catalogue of installed plug-ins, read from the registry
// key named by the resource string "plugins_key" under HKEY_LOCAL_MACHINE,
// one subkey per plug-in. The plug-in manager asks it for a plug-in by name;
// the family iterators and the reflected repository walk it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/member_ref.h"
#include "core/read_write_lock.h"
#include "core/singleton.h"
#include "interfaces/global_interface_registry.h"
#include "plugins/plugin_information.h"

namespace Kestrum {

// "Kestrum.PluginRepository", a Global. The enumerator over every record
// belongs to the reflected interface; internal callers walk the records
// with PluginRepository::Cursor.
class PluginRepository : public virtual Processor::Global {
 public:
  static constexpr uint32_t kInterfaceId = 0x58df0697;
  static constexpr const char kInterfaceName[] = "Kestrum.PluginRepository";
  using Bases = Processor::InterfaceBases<Processor::Global>;

  // The first record in key order whose name matches `name` ASCII letters
  // folded by toupper; null when none does.
  virtual Processor::ResultRef<PluginInformation> FindPlugin(const std::string& name) = 0;
  // Reads the registry again, adding the plug-ins whose names are new.
  virtual void Reload() = 0;
  // The member Plugins: every record in key order, as a new list
  // enumerator that views the record map and holds the repository.
  virtual Processor::ResultRef<Enumerator> GetPlugins() = 0;

  // Sorted by member id as unsigned numbers; Flush is Reload.
  static const Processor::StubEntry kStubTable[3];
};

}  // namespace Kestrum

namespace Processor {

// The repository: records by narrow name (byte order), each held through a
// counted member link, and an index by folded name for FindPlugin. A
// collector singleton (Get makes it and reads the registry once). Any
// thread: lookups and cursor steps hold the record lock shared, Reload
// holds it exclusively only while it inserts what it read.
class PluginRepository final : public Kestrum::PluginRepository,
                               public Singleton<PluginRepository> {
 public:
  // Raises what the first reading raises (an Id that is no number).
  static ResultRef<PluginRepository> Instance() { return Get(); }

  PluginRepository();
  ~PluginRepository() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;
  // The repository owns no interface registry.
  ResultRef<GlobalInterfaceRegistry> OwnRegistry() override { return {}; }

  ResultRef<Kestrum::PluginInformation> FindPlugin(const std::string& name) override;
  // A subkey whose Id is no number ends the reading with the Variant's
  // conversion error; the records read before it are kept.
  void Reload() override;
  ResultRef<Kestrum::Enumerator> GetPlugins() override;

  // Records in the map (tests, diagnostics).
  size_t Count();

  // Walks the records in key order. Meets the records a later Reload adds
  // after its position. Owned by its user, one thread at a time; holds the
  // repository alive.
  class Cursor {
   public:
    explicit Cursor(ResultRef<PluginRepository> repository) noexcept
        : repository_(std::move(repository)) {}
    // The next record, or null at the end (where it stays until a record
    // sorting after the last one met is added).
    ResultRef<PluginInformation> Next();

   private:
    ResultRef<PluginRepository> repository_;
    std::string last_;
    bool started_ = false;
  };

 protected:
  void Destroy() noexcept override { Singleton<PluginRepository>::Destroy(); }

 private:
  using RecordLink = MemberRefPtr<PluginInformation>;
  struct Slot {
    const std::string* name;
    RecordLink* link;
  };

  // Inserts a record unless its name is taken; caller holds lock_ exclusively.
  void Insert(PluginInformation* record);

  ReadWriteLock lock_;
  std::map<std::string, RecordLink> records_;       // lock_
  std::unordered_map<std::string, Slot> folded_;    // lock_; the first in key order per folding
};

// The name as FindPlugin compares it: every byte through toupper.
std::string FoldPluginName(const std::string& name);

}  // namespace Processor
