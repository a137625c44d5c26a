// Shared pieces of the registry tests: descriptions over the test records,
// a sub-interface object and a factory that counts what it made, and a
// scope that gives each test a fresh process-wide registry. Tests only.
#pragma once

#include <atomic>
#include <cstdint>

#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_description.h"
#include "interfaces/interface_test_support.h"
#include "interfaces/test_records.h"

namespace Processor::testing {

inline ResultRef<InterfaceDescription> AccountDescription(uint32_t id) {
  return MakeRecordDescription(id, kAccountRecord);
}
inline ResultRef<InterfaceDescription> LogonDescription(uint32_t id) {
  return MakeRecordDescription(id, kLogonRecord);
}

// A sub-interface object: TestOther, tagged with the factory that made it.
class SubThing final : public TestOther {
 public:
  explicit SubThing(int tag) noexcept : tag_(tag) {}
  InterfaceRef GetInterface(uint32_t id) override { return OwnCast<TestOther>(this, id); }
  MetaClass* GetMetaClass() const override { return MetaClassOf<TestOther>(); }
  int OtherValue() override { return tag_; }

 private:
  int tag_;
};

// Makes a SubThing tagged `tag` for any object; counts its calls.
class TagFactory final : public SubinterfaceFactory {
 public:
  explicit TagFactory(int tag) noexcept : tag_(tag) {}
  InterfaceRef Create(RefObject* object) override {
    made.fetch_add(1);
    if (object == nullptr) return {};
    auto sub = ResultRef<TestOther>::Adopt(new SubThing(tag_));
    return InterfaceRef::Adopt(sub.Detach(), MetaClassOf<TestOther>());
  }
  static ResultRef<TagFactory> Make(int tag) {
    return ResultRef<TagFactory>::Adopt(new TagFactory(tag));
  }
  std::atomic<int> made{0};

 private:
  int tag_;
};

// The tag of the SubThing an answer holds; 0 for the empty pair.
inline int TagOf(const InterfaceRef& answer) {
  ResultRef<TestOther> other = QueryInterface<TestOther>(answer);
  return other ? other->OtherValue() : 0;
}

inline ResultRef<GlobalInterfaceRegistry> NewGlobalRegistry() {
  return ResultRef<GlobalInterfaceRegistry>::Adopt(new GlobalInterfaceRegistry());
}
inline ResultRef<LayeredInterfaceRegistry> NewModuleRegistry(RegistryParent* parent) {
  return ResultRef<LayeredInterfaceRegistry>::Adopt(new LayeredInterfaceRegistry(parent));
}

// A fresh process-wide registry for the test: the holder of the previous
// one is let go at the start and at the end.
class FreshProcessRegistry {
 public:
  FreshProcessRegistry() { ReleaseGlobalRegistryHolderForTest(); }
  ~FreshProcessRegistry() { ReleaseGlobalRegistryHolderForTest(); }
  FreshProcessRegistry(const FreshProcessRegistry&) = delete;
  FreshProcessRegistry& operator=(const FreshProcessRegistry&) = delete;
};

}  // namespace Processor::testing
