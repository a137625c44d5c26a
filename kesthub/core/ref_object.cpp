#include "core/ref_object.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/error.h"
#include "core/valgrind_annotations.h"
#include "win32/sync.h"

namespace Processor {
namespace {

GCHandle collector = 0;

// The stripes of the pinned objects, a change per pin slot: a thread marks
// its stripe busy, checks that the object is still pinned and adds its
// change in the object's slot; Unpin clears the bit, waits until no stripe
// is busy and takes the changes of its slot. A thread owns a
// stripe of its own while there is one (free, or left by a thread that has
// ended: its changes stay in the stripe's sum), and then marks and counts
// with plain stores, only the mark's store ordered against the loads after
// it; the threads beyond share the last stripe with locked operations.
constexpr uint32_t kPinStripes = 64;
constexpr uint32_t kSharedStripe = kPinStripes - 1;
using PinStripe = RefObject::PinStripe;
constinit PinStripe pinStripes[kPinStripes] = {};
// In myPinStripe, beside the stripe's index plus one (0: none yet).
constexpr uint32_t kOwnedStripe = 0x100;
thread_local uint32_t myPinStripe = 0;

// True unless the kernel says no thread of this process has the id.
bool ThreadMayLive(uint32_t id) noexcept {
  const int saved = errno;
  const bool alive = syscall(SYS_tgkill, getpid(), static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
  errno = saved;
  return alive;
}

uint32_t ClaimStripe() noexcept {
  // Words of many threads, only ever accessed atomically.
  KESTHUB_ATOMIC_RANGE(pinStripes, sizeof pinStripes);
  const uint32_t me = GetCurrentThreadId();
  for (uint32_t i = 0; i < kSharedStripe; i++) {
    uint32_t owner = __atomic_load_n(&pinStripes[i].owner, __ATOMIC_ACQUIRE);
    // An owner with the caller's id is a thread that ended before the id
    // came back.
    if (owner != 0 && owner != me && ThreadMayLive(owner)) continue;
    if (__atomic_compare_exchange_n(&pinStripes[i].owner, &owner, me, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      return (i + 1) | kOwnedStripe;
    }
  }
  return kSharedStripe + 1;
}

uint32_t MyStripeCode() noexcept {
  uint32_t code = myPinStripe;
  if (code == 0) [[unlikely]] {
    code = ClaimStripe();
    myPinStripe = code;
  }
  return code;
}

PinStripe& StripeOf(uint32_t code) noexcept { return pinStripes[(code & 0xff) - 1]; }

void EnterStripe(uint32_t code) noexcept {
  PinStripe& stripe = StripeOf(code);
  if ((code & kOwnedStripe) != 0) {
    // An exchange rather than a sequentially consistent store, which the
    // compiler makes a store and a full fence (slower than a locked
    // operation here).
    __atomic_exchange_n(&stripe.busy, __atomic_load_n(&stripe.busy, __ATOMIC_RELAXED) + 1,
                        __ATOMIC_SEQ_CST);
  } else {
    __atomic_add_fetch(&stripe.busy, 1, __ATOMIC_SEQ_CST);
  }
}

void LeaveStripe(uint32_t code) noexcept {
  PinStripe& stripe = StripeOf(code);
  if ((code & kOwnedStripe) != 0) {
    __atomic_store_n(&stripe.busy, __atomic_load_n(&stripe.busy, __ATOMIC_RELAXED) - 1,
                     __ATOMIC_RELEASE);
  } else {
    __atomic_sub_fetch(&stripe.busy, 1, __ATOMIC_RELEASE);
  }
}

int32_t AddToStripe(uint32_t code, uint32_t slot, int32_t delta) noexcept {
  int32_t& word = StripeOf(code).delta[slot];
  if ((code & kOwnedStripe) != 0) {
    const int32_t now = __atomic_load_n(&word, __ATOMIC_RELAXED) + delta;
    __atomic_store_n(&word, now, __ATOMIC_RELAXED);
    return now;
  }
  return __atomic_add_fetch(&word, delta, __ATOMIC_RELAXED);
}

// Pins and unpins one at a time: Unpin waits for the sections with it held,
// so a thread inside a section only ever tries it (PinShared).
std::mutex pinLock;
// The holder of the exclusive pin; read and written under pinLock.
RefObject* exclusivePin = nullptr;

// A slot's shared pin goes to another object of the slot once it has been
// left alone for a while: `asked` is set by PinShared of the holder (only
// when it is clear, so the holder's readers keep the line shared), and the
// other objects' PinShared, every kContenderLook asks, clears it, or finds
// it still clear and takes the slot. Two objects asked for all the time
// keep the one that came first. Plain atomic words; lost counts only move
// a look a little.
constexpr uint32_t kContenderLook = 1024;
struct alignas(64) SlotAsked {
  uint8_t asked[RefObject::kPinSlots];
};
struct alignas(64) SlotContenders {
  uint32_t asks[RefObject::kPinSlots];
};
constinit SlotAsked slotAsked = {};
constinit SlotContenders slotContenders = {};
bool MarkSlotUse() noexcept {
  KESTHUB_ATOMIC_RANGE(&slotAsked, sizeof slotAsked);
  KESTHUB_ATOMIC_RANGE(&slotContenders, sizeof slotContenders);
  return true;
}
[[maybe_unused]] const bool slotUseMarked = MarkSlotUse();

void MarkAsked(uint32_t slot) noexcept {
  if (__atomic_load_n(&slotAsked.asked[slot], __ATOMIC_RELAXED) == 0) {
    __atomic_store_n(&slotAsked.asked[slot], uint8_t{1}, __ATOMIC_RELAXED);
  }
}

// True when the holder of `slot` was not asked for since the last look and
// the caller may wait for the sections (its own stripe is not in one).
bool HolderIdle(uint32_t slot) noexcept {
  uint32_t& asks = slotContenders.asks[slot];
  const uint32_t now = __atomic_load_n(&asks, __ATOMIC_RELAXED) + 1;
  __atomic_store_n(&asks, now, __ATOMIC_RELAXED);
  if (now % kContenderLook != 0) return false;
  if (__atomic_load_n(&slotAsked.asked[slot], __ATOMIC_RELAXED) != 0) {
    __atomic_store_n(&slotAsked.asked[slot], uint8_t{0}, __ATOMIC_RELAXED);
    return false;
  }
  const uint32_t code = myPinStripe;
  return code == 0 || __atomic_load_n(&StripeOf(code).busy, __ATOMIC_SEQ_CST) == 0;
}

}  // namespace

constinit RefObject* RefObject::pinnedSlots_[kPinSlots] = {};

bool RefObject::PinnedAdjust(int32_t delta) noexcept {
  const uint32_t code = MyStripeCode();
  EnterStripe(code);
  // The pointer was seen; whether the object is still pinned is read only
  // now that Unpin must wait for this stripe.
  const bool counted = IsPinnedObject() &&
                       (__atomic_load_n(&count_, __ATOMIC_SEQ_CST) & kPinnedCount) != 0;
  if (counted) AdjustStripe(code, delta);
  LeaveStripe(code);
  return counted;
}

void RefObject::AdjustStripe(uint32_t code, int32_t delta) noexcept {
  // References are often added on one stripe (or in the word) and released
  // on another, so a stripe's change can run away in one direction; past a
  // bound it moves into the word, which keeps every stripe within the bound
  // and the word within the bias of the true count.
  constexpr int32_t kBound = 1 << 20;
  const uint32_t slot = PinSlotOf(this);
  const int32_t now = AddToStripe(code, slot, delta);
  if (now >= kBound || now <= -kBound) {
    __atomic_add_fetch(&count_, static_cast<uint32_t>(now), __ATOMIC_SEQ_CST);
    AddToStripe(code, slot, -now);
  }
}

RefObject::Section::Section() noexcept : stripe_(MyStripeCode()) { EnterStripe(stripe_); }

RefObject::Section::~Section() { LeaveStripe(stripe_); }

void RefObject::WaitForSections() noexcept {
  for (const PinStripe& stripe : pinStripes) {
    while (__atomic_load_n(&stripe.busy, __ATOMIC_SEQ_CST) != 0) Sleep(0);
  }
}

void RefObject::AddRefInSection() noexcept {
  if (IsPinnedObject() && (__atomic_load_n(&count_, __ATOMIC_SEQ_CST) & kPinnedCount) != 0) {
    AdjustStripe(MyStripeCode(), 1);
    return;
  }
  __atomic_add_fetch(&count_, 1, __ATOMIC_SEQ_CST);
}

uint32_t RefObject::PinnedRefCount(uint32_t word) const noexcept {
  const uint32_t slot = PinSlotOf(this);
  int32_t sum = 0;
  for (const PinStripe& stripe : pinStripes) {
    sum += __atomic_load_n(&stripe.delta[slot], __ATOMIC_RELAXED);
  }
  return (word & ~kPinnedCount) - kPinBias + static_cast<uint32_t>(sum);
}

bool RefObject::PinLocked(bool evict, const RefObject* idle) noexcept {
  KESTHUB_ATOMIC_RANGE(pinnedSlots_, sizeof pinnedSlots_);
  const uint32_t index = PinSlotOf(this);
  RefObject*& slot = pinnedSlots_[index];
  RefObject* held = __atomic_load_n(&slot, __ATOMIC_SEQ_CST);
  if (held == this) return true;
  if (held != nullptr) {
    // A shared pin's object is alive: its pinner unpins it, under this
    // lock, before letting its reference go.
    if (!evict || held == exclusivePin) return false;
    // The holder found idle, not one that took the slot since.
    if (idle != nullptr && held != idle) return false;
    held->UnpinLocked();
  }
  // A new holder has a whole look before another object may take its slot.
  __atomic_store_n(&slotAsked.asked[index], uint8_t{1}, __ATOMIC_RELAXED);
  __atomic_store_n(&slot, this, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&count_, kPinnedCount + kPinBias, __ATOMIC_SEQ_CST);
  return true;
}

bool RefObject::Pin() noexcept {
  std::lock_guard<std::mutex> guard(pinLock);
  if (exclusivePin != nullptr) return exclusivePin == this;
  if (!PinLocked(true, nullptr)) return false;
  exclusivePin = this;
  return true;
}

bool RefObject::PinShared() noexcept {
  const uint32_t index = PinSlotOf(this);
  const RefObject* held = __atomic_load_n(&pinnedSlots_[index], __ATOMIC_RELAXED);
  if (held == this) {
    MarkAsked(index);
    return true;
  }
  if (held != nullptr && !HolderIdle(index)) return false;
  std::unique_lock<std::mutex> guard(pinLock, std::try_to_lock);
  return guard.owns_lock() && PinLocked(held != nullptr, held);
}

void RefObject::UnpinLocked() noexcept {
  RefObject*& slot = pinnedSlots_[PinSlotOf(this)];
  if (__atomic_load_n(&slot, __ATOMIC_SEQ_CST) != this) return;
  // Clear the bit, keeping the bias: from here every change is counted in
  // the word, and the word stays far above 0 until the stripes are in.
  __atomic_sub_fetch(&count_, kPinnedCount, __ATOMIC_SEQ_CST);
  WaitForSections();
  const uint32_t index = PinSlotOf(this);
  int32_t sum = 0;
  for (PinStripe& stripe : pinStripes) {
    sum += __atomic_exchange_n(&stripe.delta[index], 0, __ATOMIC_SEQ_CST);
  }
  KESTHUB_HAPPENS_BEFORE(&count_);
  __atomic_add_fetch(&count_, static_cast<uint32_t>(sum) - kPinBias, __ATOMIC_SEQ_CST);
  __atomic_store_n(&slot, nullptr, __ATOMIC_SEQ_CST);
  if (exclusivePin == this) exclusivePin = nullptr;
}

void RefObject::Unpin() noexcept {
  if (!IsPinnedObject()) return;
  std::lock_guard<std::mutex> guard(pinLock);
  UnpinLocked();
}

GCHandle Collector() noexcept {
  GCHandle handle = __atomic_load_n(&collector, __ATOMIC_ACQUIRE);
  if (handle != 0) return handle;
  // Every attach answers the same handle; a race attaches twice, harmlessly.
  handle = GCAttach(0);
  __atomic_store_n(&collector, handle, __ATOMIC_RELEASE);
  return handle;
}

RefObject::~RefObject() { GCReleaseObject(CollectorHandle(), 1); }

void RefObject::Destroy() noexcept {
  // An object never linked is not known to the collector: no need to ask.
  const GCHandle handle = CollectorHandle();
  if (handle == 0 || GCReleaseObject(handle, 0) != 0) DeleteSelf();
}

bool RefObject::TryAddRef() noexcept {
  uint32_t count = __atomic_load_n(&count_, __ATOMIC_SEQ_CST);
  // A pinned word carries its bit and bias: the object is alive (its pinner
  // holds a reference), and the promotion is counted in the word.
  while (static_cast<int32_t>(count) > 0 || (count & kPinnedCount) != 0) {
    if (__atomic_compare_exchange_n(&count_, &count, count + 1, true, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      return true;
    }
  }
  return false;
}

GCHandle RefObject::Register() noexcept {
  GCHandle handle = CollectorHandle();
  if (handle != 0) return handle;
  // No lock shared by the process: of two threads registering the same
  // object at once, the loser gives its fresh record back (nothing links
  // to it yet) and takes the winner's.
  const GCHandle made = GCAddObjectDebug(Collector(), &count_, this);
  if (__atomic_compare_exchange_n(&handle_, &handle, made, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE)) {
    return made;
  }
  GCReleaseObject(made, 1);
  return handle;
}

void* RefObject::operator new(size_t size) {
  void* block = GCRefObjectAlloc(static_cast<uint32_t>(size));
  if (block == nullptr) throw Common::Error(OutOfMemoryError());
  return block;
}

void RefObject::operator delete(void* block) noexcept { GCRefObjectFree(block); }

}  // namespace Processor
