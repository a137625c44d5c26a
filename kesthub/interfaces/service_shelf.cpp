#include "interfaces/service_shelf.h"

#include <cstdint>

namespace Processor {

namespace {
constinit uint32_t generation = 0;
// What a closed shelf's slots hold: never a real object's address.
ShelvedService* const kClosed = reinterpret_cast<ShelvedService*>(uintptr_t{1});
}  // namespace

uint32_t SubinterfaceGeneration() noexcept { return __atomic_load_n(&generation, __ATOMIC_ACQUIRE); }

void AdvanceSubinterfaceGeneration() noexcept { __atomic_add_fetch(&generation, 1, __ATOMIC_ACQ_REL); }

ServiceShelf::~ServiceShelf() { Close(); }

void ServiceShelf::Close() noexcept {
  for (Slot& slot : slots_) {
    ShelvedService* parked = __atomic_exchange_n(&slot.parked, kClosed, __ATOMIC_ACQ_REL);
    if (parked != nullptr && parked != kClosed) parked->Discard();
  }
}

ServiceShelf::Slot* ServiceShelf::Find(uint32_t id) noexcept {
  for (Slot& slot : slots_) {
    const uint32_t claimed = __atomic_load_n(&slot.id, __ATOMIC_ACQUIRE);
    if (claimed == id) return &slot;
    if (claimed == 0) return nullptr;
  }
  return nullptr;
}

InterfaceRef ServiceShelf::Take(uint32_t id, Global* global) noexcept {
  if (id == 0) return {};
  Slot* slot = Find(id);
  if (slot == nullptr) return {};
  ShelvedService* parked = __atomic_load_n(&slot->parked, __ATOMIC_ACQUIRE);
  do {
    if (parked == nullptr || parked == kClosed) return {};
  } while (!__atomic_compare_exchange_n(&slot->parked, &parked, nullptr, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE));
  if (parked->Generation() != SubinterfaceGeneration()) {
    parked->Discard();
    return {};
  }
  return parked->Resume(global);
}

bool ServiceShelf::Park(uint32_t id, ShelvedService* service) noexcept {
  if (id == 0 || service == nullptr) return false;
  Slot* slot = nullptr;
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
  if (slot == nullptr) return false;
  ShelvedService* empty = nullptr;
  return __atomic_compare_exchange_n(&slot->parked, &empty, service, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

}  // namespace Processor
