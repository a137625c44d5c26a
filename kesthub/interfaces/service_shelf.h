// The shelf of a Global object's idle service objects. A service object
// whose last caller let it go parks here instead of being freed, and the
// next cast of that Global object to the same service id takes it back.
// A parked object clears its link to the Global object, so that the shelf
// never keeps the Global object alive (a released service lets its Global
// object go, as it always did), and binds it again when taken. The service objects
// keep no state of their own, so one handed out again is as good as new;
// two callers holding the same service at once still get two objects.
//
// What a cast answers is the registry's choice (the newest factory of the
// id): every change of the factories or the bases the lookup walks moves
// the process-wide factory generation on, and a service made under an
// older generation neither parks nor comes back.
#pragma once

#include <cstdint>

#include "interfaces/interface_ref.h"

namespace Processor {

class Global;

// The process-wide count of changes to the sub-interface factories and the
// base ids their lookup walks. Any thread.
uint32_t SubinterfaceGeneration() noexcept;
void AdvanceSubinterfaceGeneration() noexcept;

// A service object as the shelf keeps it. Implemented by the Global
// object's service classes.
class ShelvedService {
 public:
  // Back from the shelf, bound to `global`: the shelf's reference passes to
  // the answer (the object viewed as its service interface).
  virtual InterfaceRef Resume(Global* global) noexcept = 0;
  // The shelf lets it go (its Global object ends): releases the shelf's
  // reference, which frees the object.
  virtual void Discard() noexcept = 0;
  // The generation the object was made under.
  virtual uint32_t Generation() const noexcept = 0;

 protected:
  ~ShelvedService() = default;
};

// One parked object per service id, for up to kSlots ids. Owned by its
// Global object, which discards what is parked as it ends. Any thread: a
// slot's id is claimed once and never changes; its object moves in and out
// by atomic exchange.
class ServiceShelf {
 public:
  static constexpr uint32_t kSlots = 12;

  ServiceShelf() noexcept = default;
  ~ServiceShelf();
  ServiceShelf(const ServiceShelf&) = delete;
  ServiceShelf& operator=(const ServiceShelf&) = delete;

  // The parked object of `id`, resumed bound to `global`; the empty pair
  // when none is parked or the parked one is of an older generation (then
  // discarded).
  InterfaceRef Take(uint32_t id, Global* global) noexcept;
  // Parks `service` (carrying the shelf's reference) under `id`: false
  // when the slot is taken, none is free or the shelf is closed, and the
  // caller keeps the reference.
  bool Park(uint32_t id, ShelvedService* service) noexcept;

  // Frees what is parked and parks nothing more (the owner's end).
  void Close() noexcept;

 private:
  struct Slot {
    uint32_t id = 0;  // 0: not claimed yet
    ShelvedService* parked = nullptr;
  };
  Slot* Find(uint32_t id) noexcept;
  Slot slots_[kSlots];
};

}  // namespace Processor
