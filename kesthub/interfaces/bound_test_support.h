// (tests) Stands for an object held elsewhere: it answers the ids it offers
// (every id when none are given) through the object-bound metaclass, as the
// object table's entries do, and has no table, context or chunk owner.
#pragma once

#include <cstdint>
#include <set>
#include <utility>

#include "interfaces/bound_metaclass.h"

namespace Processor::testing {

class BoundStandIn final : public Surrogate {
 public:
  BoundStandIn() = default;
  explicit BoundStandIn(std::set<uint32_t> offered) : offered_(std::move(offered)), all_(false) {}

  InterfaceRef GetInterface(uint32_t id) override {
    if (!all_ && offered_.count(id) == 0) return {};
    AddRef();
    return InterfaceRef::Adopt(static_cast<Surrogate*>(this), BoundMetaClass::Instance());
  }
  ObjectTableId GetObjectId() override { return {}; }
  uint32_t TakeReference() override { return 0; }
  void AddReference() override {}
  uint32_t GetContext() override { return 0; }
  const KestrumHandlerTable* GetHandlerTable() override { return nullptr; }
  ResultRef<RefObject> GetChunkOwner() override { return {}; }

 private:
  std::set<uint32_t> offered_;
  bool all_ = true;
};

}  // namespace Processor::testing
