// The record of one registered plug-in, as the plug-in repository reads it
// from the registry: name, id, path, version, the two process flags, the
// family names and every value of the plug-in's key. The plug-in manager,
// the family iterators and the reflected repository read it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/processor_string.h"
#include "core/ref_object.h"
#include "core/variant.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_metaclass.h"

namespace Kestrum {

class Enumerator;

// "Kestrum.PluginInformation". Reached by member id only (no reflection
// record): kStubTable holds the members, plugin_interfaces.cpp their
// handlers.
class PluginInformation : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xa2c38138;
  static constexpr const char kInterfaceName[] = "Kestrum.PluginInformation";

  virtual Processor::String GetPath() const = 0;
  virtual uint32_t GetId() const = 0;
  virtual std::string GetName() const = 0;
  virtual int32_t GetMajorVersion() const = 0;
  virtual int32_t GetMinorVersion() const = 0;
  virtual bool RunInSeparateProcess() const = 0;
  virtual bool AttachToExistingProcess() const = 0;
  virtual std::vector<std::string> GetFamilies() const = 0;
  // A copy of the value stored under exactly that name; TEmpty for none.
  virtual Processor::Variant GetValue(const Processor::String& name) const = 0;
  // The member Families: the family names as a new list enumerator of
  // narrow texts, holding the record.
  virtual Processor::ResultRef<Enumerator> FamiliesEnumerator() = 0;

  // Sorted by member id as unsigned numbers.
  static const Processor::StubEntry kStubTable[9];
};

}  // namespace Kestrum

namespace Processor {

// The value names a plug-in's key is read by, from the resource strings.
struct PluginValueNames {
  String id;
  String path;
  String version;
  String runInSeparateProcess;
  String attachToExistingProcess;
  String family;
};

// One plug-in's record. Filled by the repository's reader before anyone
// else sees it and never changed afterwards, so any thread may read it
// without a lock. Counted; held by the repository through a member link
// and by whoever took a reference.
class PluginInformation final : public Kestrum::PluginInformation {
 public:
  static ResultRef<PluginInformation> Create(std::string name, uint32_t id);

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  String GetPath() const override { return path_; }
  uint32_t GetId() const override { return id_; }
  std::string GetName() const override { return name_; }
  int32_t GetMajorVersion() const override { return majorVersion_; }
  int32_t GetMinorVersion() const override { return minorVersion_; }
  bool RunInSeparateProcess() const override { return runInSeparateProcess_; }
  bool AttachToExistingProcess() const override { return attachToExistingProcess_; }
  std::vector<std::string> GetFamilies() const override { return families_; }
  Variant GetValue(const String& name) const override;
  ResultRef<Kestrum::Enumerator> FamiliesEnumerator() override;

  const std::string& Name() const noexcept { return name_; }

  // The reader's step for one value of the key: kept under its name, then
  // applied to the first field whose value name it equals exactly.
  void ReadValue(const String& name, const Variant& data, const PluginValueNames& names);

 private:
  PluginInformation(std::string name, uint32_t id) : name_(std::move(name)), id_(id) {}

  const std::string name_;
  const uint32_t id_;
  String path_;
  int32_t majorVersion_ = 0;
  int32_t minorVersion_ = 0;
  bool runInSeparateProcess_ = false;
  bool attachToExistingProcess_ = false;
  // Ordered by UTF-16 units, as UnicodeString compares.
  std::map<String, Variant> values_;
  std::vector<std::string> families_;
};

// "%d.%d" over the narrow text: whatever the scan does not reach stays 0.
void ParsePluginVersion(const std::string& text, int32_t& major, int32_t& minor) noexcept;
// The family names of a Family text, split at ' ', ',' and ';', empty names
// skipped, in their order.
std::vector<std::string> SplitPluginFamilies(const std::string& text);

}  // namespace Processor
