#include "interfaces/service_shelf.h"

#include <cstdint>

#include "core/valgrind_annotations.h"

namespace Processor {

namespace {

constinit uint32_t generation = 0;
// What a closed shelf's slots hold: never a real object's address.
ShelvedService* const kClosed = reinterpret_cast<ShelvedService*>(uintptr_t{1});

// The slot words are only ever reached atomically; the hand-over of a
// parked object is marked on its slot, so that the checker sees the parker's
// writes to the object come before the taker's reads.
uint32_t LoadWord(const uint32_t* word) noexcept {
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  const uint32_t value = __atomic_load_n(word, __ATOMIC_ACQUIRE);
  KESTHUB_ATOMIC_ACCESS_END();
  return value;
}

}  // namespace

uint32_t SubinterfaceGeneration() noexcept { return LoadWord(&generation); }

void AdvanceSubinterfaceGeneration() noexcept {
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  __atomic_add_fetch(&generation, 1, __ATOMIC_ACQ_REL);
  KESTHUB_ATOMIC_ACCESS_END();
}

ServiceShelf::~ServiceShelf() { Close(); }

void ServiceShelf::Close() noexcept {
  for (Slot& slot : slots_) {
    KESTHUB_ATOMIC_ACCESS_BEGIN();
    ShelvedService* parked = __atomic_exchange_n(&slot.parked, kClosed, __ATOMIC_ACQ_REL);
    KESTHUB_ATOMIC_ACCESS_END();
    if (parked != nullptr && parked != kClosed) {
      KESTHUB_HAPPENS_AFTER(&slot.parked);
      parked->Discard();
    }
  }
}

ServiceShelf::Slot* ServiceShelf::Find(uint32_t id) noexcept {
  for (Slot& slot : slots_) {
    const uint32_t claimed = LoadWord(&slot.id);
    if (claimed == id) return &slot;
    // Slots are claimed in order and never given back: none further on.
    if (claimed == 0) return nullptr;
  }
  return nullptr;
}

InterfaceRef ServiceShelf::Take(uint32_t id, Global* global) noexcept {
  if (id == 0) return {};
  Slot* slot = Find(id);
  if (slot == nullptr) return {};
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  ShelvedService* parked = __atomic_load_n(&slot->parked, __ATOMIC_ACQUIRE);
  bool taken = false;
  while (parked != nullptr && parked != kClosed) {
    if (__atomic_compare_exchange_n(&slot->parked, &parked, nullptr, true, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      taken = true;
      break;
    }
  }
  KESTHUB_ATOMIC_ACCESS_END();
  if (!taken) return {};
  KESTHUB_HAPPENS_AFTER(&slot->parked);
  if (parked->Generation() != SubinterfaceGeneration()) {
    parked->Discard();
    return {};
  }
  return parked->Resume(global);
}

bool ServiceShelf::Park(uint32_t id, ShelvedService* service) noexcept {
  if (id == 0 || service == nullptr) return false;
  Slot* slot = nullptr;
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  for (Slot& candidate : slots_) {
    uint32_t claimed = __atomic_load_n(&candidate.id, __ATOMIC_ACQUIRE);
    // Claim the first free slot; a racing claimer of another id moves on.
    if (claimed == 0 &&
        __atomic_compare_exchange_n(&candidate.id, &claimed, id, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      claimed = id;
    }
    if (claimed == id) {
      slot = &candidate;
      break;
    }
  }
  KESTHUB_ATOMIC_ACCESS_END();
  if (slot == nullptr) return false;
  KESTHUB_HAPPENS_BEFORE(&slot->parked);
  ShelvedService* empty = nullptr;
  KESTHUB_ATOMIC_ACCESS_BEGIN();
  const bool parked = __atomic_compare_exchange_n(&slot->parked, &empty, service, false,
                                                  __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  KESTHUB_ATOMIC_ACCESS_END();
  return parked;
}

}  // namespace Processor
