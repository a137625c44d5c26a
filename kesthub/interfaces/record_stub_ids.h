// The compile-time check that an interface's stub member ids match its
// reflection record, so that a dispatcher built from the ids serves exactly
// the members the record describes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "interfaces/reflection_record.h"

namespace Processor {

// A member id of the record's properties (getters) or methods;
// constructors are no members a dispatcher serves.
constexpr bool RecordHasMember(const InterfaceRecord& record, uint32_t id) {
  for (uint32_t i = 0; i < record.propertyCount; i++) {
    if (record.properties[i].getterId == id) return true;
  }
  for (uint32_t i = 0; i < record.methodCount; i++) {
    if (record.methods[i].id == id) return true;
  }
  return false;
}

// The ids are ascending and are exactly the record's members and the stub
// ids of the interface's base (none when the list is empty).
template <size_t N>
constexpr bool StubIdsMatchRecord(const uint32_t (&ids)[N], const InterfaceRecord& own,
                                  std::span<const uint32_t> baseIds = {}) {
  for (size_t i = 1; i < N; i++) {
    if (ids[i - 1] >= ids[i]) return false;
  }
  for (uint32_t id : ids) {
    bool inBase = false;
    for (uint32_t base : baseIds) inBase = inBase || base == id;
    if (!RecordHasMember(own, id) && !inBase) return false;
  }
  return own.propertyCount + own.methodCount + baseIds.size() == N;
}

}  // namespace Processor
