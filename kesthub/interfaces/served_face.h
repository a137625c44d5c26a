// How a fast-invoke stub finds the interface it calls on the object a
// member dispatcher serves: the dispatcher hands over the object's root
// part, the stub needs interface I of it. Beside the stub tables
// (interface_description.h), so every subsystem's stubs share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <typeinfo>

#include "core/error.h"
#include "core/ref_object.h"

namespace Processor {

// An object of this library's own class Impl is found by its table alone:
// under the Itanium ABI every object with that table has the same offset
// from its RefObject part to I, and a table of this library cannot be
// unloaded from under its own code. Other objects go through dynamic_cast
// every time. Raises 0x10001 for an object without I. Any thread.
template <typename I, typename Impl>
I* Served(RefObject* object) {
  static std::atomic<uint64_t> known{0};  // table | offset << 32
  if (object == nullptr) ::ThrowNullReference();
  const auto table = reinterpret_cast<uintptr_t>(*reinterpret_cast<void* const*>(object));
  const uint64_t seen = known.load(std::memory_order_acquire);
  if (seen != 0 && static_cast<uint32_t>(seen) == table) {
    return reinterpret_cast<I*>(reinterpret_cast<char*>(object) +
                                static_cast<int32_t>(static_cast<uint32_t>(seen >> 32)));
  }
  auto* face = dynamic_cast<I*>(object);
  if (face == nullptr) ::ThrowNullReference();
  if (typeid(*object) == typeid(Impl)) {
    const auto offset = static_cast<int32_t>(reinterpret_cast<char*>(face) -
                                             reinterpret_cast<char*>(object));
    known.store(static_cast<uint32_t>(table) | uint64_t{static_cast<uint32_t>(offset)} << 32,
                std::memory_order_release);
  }
  return face;
}

}  // namespace Processor
