// Interfaces and objects shared by the tests of this folder: a base and a
// derived interface, a foreign one, an object implementing both, and a fake
// interface registry. Tests only.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_registry_seam.h"

namespace Processor::testing {

class TestBase : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x11110001;
  static constexpr const char kInterfaceName[] = "Test.Base";
  virtual int BaseValue() = 0;
};

class TestDerived : public virtual TestBase {
 public:
  static constexpr uint32_t kInterfaceId = 0x11110002;
  static constexpr const char kInterfaceName[] = "Test.Derived";
  using Bases = InterfaceBases<TestBase>;
  virtual int DerivedValue() = 0;
};

class TestOther : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x11110003;
  virtual int OtherValue() = 0;
};

// Implements TestDerived (and so TestBase) and TestOther; counts its
// deletion.
class TestThing final : public TestDerived, public TestOther {
 public:
  explicit TestThing(std::atomic<int>* deleted = nullptr) noexcept : deleted_(deleted) {}
  ~TestThing() override {
    if (deleted_ != nullptr) deleted_->fetch_add(1);
  }
  InterfaceRef GetInterface(uint32_t id) override {
    InterfaceRef answer = OwnCast<TestDerived>(this, id);
    if (answer.Empty()) answer = OwnCast<TestOther>(this, id);
    return answer;
  }
  MetaClass* GetMetaClass() const override { return InterfaceMetaClass<TestDerived>::Instance(); }
  int BaseValue() override { return 1; }
  int DerivedValue() override { return 2; }
  int OtherValue() override { return 3; }

 private:
  std::atomic<int>* deleted_;
};

// "" when `object`'s FindInterface agrees with its GetInterface for every
// id of `ids`: a part it names is what GetInterface answers under that id's
// own metaclass, and (with `complete`) every such answer of GetInterface is
// named. Else the first id that disagrees, in hexadecimal.
inline std::string FindAgreement(RefObject* object, const std::vector<uint32_t>& ids,
                                 bool complete) {
  for (uint32_t id : ids) {
    void* part = object->FindInterface(id);
    InterfaceRef answer = object->GetInterface(id);
    const bool ownPart = !answer.Empty() && answer.Id() == id &&
                         answer.Meta()->GetRefObject(answer.Object()) == object;
    const bool agrees = part == nullptr ? !(complete && ownPart) : ownPart && answer.Object() == part;
    if (!agrees) {
      char text[16];
      std::snprintf(text, sizeof text, "%08x", id);
      return text;
    }
  }
  return "";
}

// A registry that answers from a table of {id, parent} -> answer and counts
// its queries.
class FakeRegistry final : public InterfaceRegistryAccess {
 public:
  struct Entry {
    uint32_t id;
    uint32_t parent;
    InterfaceRef answer;
  };
  InterfaceRef QueryInterface(uint32_t id, uint32_t parent, RefObject* object) override {
    queries++;
    lastObject = object;
    for (auto& e : entries) {
      if (e.id == id && e.parent == parent) return e.answer;
    }
    return {};
  }
  void RegisterInterface(InterfaceDescription* description, const uint32_t*,
                         uint32_t count) override {
    registered.push_back(ResultRef<InterfaceDescription>(description));
    registeredBaseCounts.push_back(count);
  }
  std::vector<Entry> entries;
  std::vector<ResultRef<InterfaceDescription>> registered;
  std::vector<uint32_t> registeredBaseCounts;
  int queries = 0;
  RefObject* lastObject = nullptr;
};

// Installs a fake registry for the life of the guard.
class FakeRegistryScope {
 public:
  FakeRegistryScope() : registry_(ResultRef<FakeRegistry>::Adopt(new FakeRegistry())) {
    current_ = registry_.get();
    SetInterfaceRegistryProvider(&Provide);
  }
  ~FakeRegistryScope() {
    SetInterfaceRegistryProvider(nullptr);
    current_ = nullptr;
  }
  FakeRegistry& operator*() const { return *registry_; }
  FakeRegistry* operator->() const { return registry_.get(); }

 private:
  static ResultRef<InterfaceRegistryAccess> Provide() {
    return ResultRef<InterfaceRegistryAccess>(current_);
  }
  ResultRef<FakeRegistry> registry_;
  static inline FakeRegistry* current_ = nullptr;
};

}  // namespace Processor::testing
