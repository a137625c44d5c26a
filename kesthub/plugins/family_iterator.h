// Family iterators: a host's walk over the plug-ins of one family, each
// step loading the next member through the plug-in manager. The walk is
// registered in the object registry; its id is the handle the family
// exports (include/kesthub/kesthub.h) take back.
#pragma once

#include <cstdint>
#include <string>

#include "bus/object_registry.h"
#include "core/critical_section.h"
#include "core/member_ref.h"
#include "interfaces/interface_metaclass.h"
#include "plugins/plugin_repository.h"

namespace Processor {

// The internal interface of a walk over a family (no name).
class FamilyIterator : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xacb78c86;

  // The next record whose whole "Family" text is the family's name, or
  // null once the records are exhausted. The cursor moves past every record
  // it looks at, so a member that fails to load is not met again.
  virtual ResultRef<PluginInformation> NextMember() = 0;
};

// One walk. Owned by its references: the object registry's entry under the
// host's handle, and a caller in the middle of a step. Any thread; steps
// are serialised by the walk's own lock.
class FamilyIteratorObject final : public FamilyIterator {
 public:
  FamilyIteratorObject(std::string family, ResultRef<PluginRepository> repository,
                       ObjectRegistry* registry);
  ~FamilyIteratorObject() override;

  InterfaceRef GetInterface(uint32_t id) override;
  MetaClass* GetMetaClass() const override;

  ResultRef<PluginInformation> NextMember() override;

 private:
  const std::string family_;
  CriticalSection lock_;
  PluginRepository::Cursor records_;  // lock_
  MemberRefPtr<ObjectRegistry, kMemberPinned> registry_;
};

// The record's "Family" value as narrow text, or false when it has none.
bool FamilyTextOf(const PluginInformation& record, std::string& text);

// Opens a walk over `family` and answers its id in the object registry.
// 0x1b000a "Plug-in family is not found." (token = family) unless the
// repository's plug-in of that name declares exactly that Family text.
uint32_t OpenFamilyIterator(const std::string& family);

constexpr uint32_t kErrorPluginFamilyNotFound = 0x1b000a;
constexpr uint32_t kErrorPluginInvalidObject = 0x1b0005;

}  // namespace Processor
