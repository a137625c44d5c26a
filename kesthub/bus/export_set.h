// Export sets: the plug-in manager's list of the named faces of one loaded
// plug-in, which answers interface requests on behalf of all of them and
// hands out a combined interface lookup (ExportSetLookup), a snapshot of the
// members at the time it was made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bus/bound_object_face.h"
#include "core/critical_section.h"
#include "core/member_ref.h"
#include "interfaces/interface_description.h"

class ExportSet : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x9e474826;
};

class ExportSetLookup;

// Owned by its references (its faces hold it through their set link).
// Thread-safe: the lock guards the member list and is released around every
// call into a member.
class ExportSetImpl final : public ExportSet {
 public:
  ExportSetImpl(std::string name, Processor::RefObject* owner);
  ~ExportSetImpl() override;

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

  // A null object is ignored.
  void Add(const std::string& name, NamedExportObject* object);
  Processor::ResultRef<ExportSetLookup> Snapshot();
  // Binds every member in list order; a member that is gone is the
  // null-reference error.
  void BindAll();
  const std::string& Name() const noexcept { return name_; }

 private:
  struct Member {
    Member(Processor::RefObject* owner, NamedExportObject* object, std::string name)
        : link(owner, object), name(std::move(name)) {}
    Processor::MemberRefPtr<NamedExportObject> link;
    std::string name;
  };
  // The members as counted references with their names, copied under the
  // lock so that the calls into them run without it.
  std::vector<std::pair<Processor::ResultRef<NamedExportObject>, std::string>> Members() const;

  Processor::ProtectedObject lock_;
  std::vector<std::unique_ptr<Member>> members_;
  std::string name_;
  Processor::MemberRefPtr<Processor::RefObject, Processor::kMemberPinned> owner_;
};

// The combined lookup of a set: each member's own lookup (taken from the
// bound object on first use) is asked in list order. Thread-safe: entries
// are fixed after construction; their lookups are filled under the lock.
class ExportSetLookup final : public virtual Processor::InterfaceLookup {
 public:
  explicit ExportSetLookup(std::string name);
  ~ExportSetLookup() override;

  Processor::InterfaceRef GetInterface(uint32_t id) override;
  Processor::MetaClass* GetMetaClass() const override;

  std::string GetName() override { return name_; }
  uint32_t GetId() override { return 0; }
  Processor::ResultRef<Processor::RemoteProxy> QueryMemberById(uint32_t memberId) override;
  Processor::ResultRef<Processor::RemoteProxy> QueryMemberByName(std::string_view name,
                                                                 bool ignoreCase) override;
  Processor::ResultRef<Processor::InterfaceLookup> BindToObject(Processor::RefObject*) override {
    return Processor::ResultRef<Processor::InterfaceLookup>(this);
  }
  Processor::InfoCursorPtr ListMembers(Processor::RefObject*) override { return nullptr; }

  // A member that no longer resolves is added as null.
  void AddMember(NamedExportObject* member);
  size_t Size() const;

 private:
  struct Entry {
    Entry(Processor::RefObject* owner, NamedExportObject* member)
        : member(owner, member), lookup(owner) {}
    Processor::MemberRefPtr<NamedExportObject> member;
    Processor::MemberRefPtr<Processor::InterfaceLookup> lookup;
  };
  std::vector<Processor::ResultRef<Processor::InterfaceLookup>> Lookups();

  Processor::ProtectedObject lock_;
  std::string name_;
  std::vector<std::unique_ptr<Entry>> entries_;
};
