// The pairs a collection hands its content out as: PairImpl, a snapshot of
// one key and its value, and the element type of every enumerator whose
// elements are "Kestrum.Pair" objects (the collections' own pair
// enumerators and those the enumerator factory makes over remote ones).
#pragma once

#include "collections/collection_interfaces.h"
#include "core/chain_pool.h"
#include "core/variant.h"
#include "enumerators/element_types.h"
#include "enumerators/typed_enumerators.h"
#include "interfaces/interface_impl.h"
#include "interfaces/interface_variant.h"

namespace Kestrum {

// Pair elements: a counted Pair kept and handed out by Current, its
// InterfaceRef by TypedValue. An element that answers no "Kestrum.Pair" is
// a null Current (a reference of another process goes through its client
// proxy).
using PairElements = ObjectElements<ObjectsOf<Pair>>;

// A key and its value as they were when the pair was made; later changes
// of the collection never reach it. Fixed from its making to its final
// release, so any thread may read it. An interface value is held through
// the pair's own collector link, so the pair keeps that object alive.
// Owned by its references. A pair walk makes a pair per element: the final
// release parks the pair, emptied (no key, no value, so no object kept),
// in the pool of pairs, and Make takes a parked one again, with its
// collector record, before it makes a new one. A pair handed out as a
// value by MakeValue lends the Variant a holder the pair keeps inside
// itself (one loan at a time), so a walk's Variant per element takes a
// plain reference and no collector link. The pair parked last waits apart
// from the pool, for the next Make. A walk's own pair (LendHomed) has a
// home instead: its final release parks it there, emptied, and the walk's
// next step takes it back and refills it in place, with no pool and no
// exchange of the parked word; a pair still held when the walk steps on
// (or ends) is left to its holders and parks as any other.
class PairImpl final : public Processor::InterfaceImpl<Pair>,
                       public Processor::PooledChain,
                       public Processor::HolderHome {
 public:
  // Pairs parked at most: a walk holds one or two at a time.
  static constexpr int32_t kPoolMaxKept = 16;
  using Pool = Processor::ChainPool<PairImpl, kPoolMaxKept>;

  // Counted; a parked pair refilled, or a new one.
  static Processor::ResultRef<Pair> Make(const Processor::Variant& key,
                                         const Processor::Variant& value);
  // The same from `pool`, which the caller holds (a pair enumerator keeps
  // it for its walks).
  static Processor::ResultRef<Pair> Make(const Processor::Variant& key,
                                         const Processor::Variant& value, Pool* pool);
  // The same pair as a TInterface Variant, held through the pair's own
  // holder.
  static Processor::Variant MakeValue(Processor::Variant&& key, Processor::Variant&& value,
                                      Pool* pool);
  // The same, copying the key and the value (an object value bound to the
  // pair, whoever owned it), with no copies in between.
  static Processor::Variant MakeValue(const Processor::Variant& key,
                                      const Processor::Variant& value, Pool* pool);
  // The same through `home`, the walker's own pair (null at first; only
  // the walker's thread touches the pointer): refilled in place when its
  // last holder let it go, else left to its holders and replaced by a pair
  // from `pool`, which becomes the walker's.
  static Processor::Variant LendHomed(PairImpl*& home, const Processor::Variant& key,
                                      const Processor::Variant& value, Pool* pool);
  // The walker is done with its own pair: parked at home, it goes to the
  // pool now; still held, it parks there at its final release.
  static void LeaveHome(PairImpl* pair) noexcept;
  ~PairImpl() override;

  Processor::Variant Key() override { return key_; }
  // A copy bound to no owner.
  Processor::Variant Value() override {
    return Processor::Variant::CopyWithOwner(value_, nullptr);
  }
  // Parks the pair, emptied, while the pool has room; deletes it otherwise.
  void Destroy() noexcept override;
  // The loan ends (the Variant's thread): the holder is free again, then
  // the loan's reference goes, which may park the pair.
  void HolderReturned(Processor::InterfaceHolder* holder) noexcept override;

 private:
  PairImpl(const Processor::Variant& key, const Processor::Variant& value, Pool* pool);
  // A parked pair revived or a new one, filled, with one reference for the
  // caller.
  template <typename K, typename V>
  static PairImpl* Revive(K&& key, V&& value, Pool* pool);
  // A pair Revive answered, as a Variant over its own holder when free.
  static Processor::Variant Lend(PairImpl* pair);
  // Deletes the pair parked last, kept apart from the pool (an unload step).
  static void DrainLastParked();
  // Parks `pair`, emptied, released and reached by nobody else, in the
  // parked word (whose older pair goes to `pool`), then lets go of the
  // pool reference the pair held.
  static void ParkAway(PairImpl* pair, Pool* pool) noexcept;

  Processor::Variant key_;
  Processor::Variant value_;
  // Counted while the pair is in use; null while parked.
  Pool* pool_;
  // Lent to at most one Variant at a time; the flag says whether it is out.
  // Lent only by the thread that just made the pair (nobody else reaches
  // it then) and given back by the Variant's thread before the loan's
  // reference goes, so the pool's hand-over orders the two.
  Processor::InterfaceHolder holder_;
  bool holderLent_ = false;
  // Whether the pair has a walker's home and where it is: kNoHome for a
  // pooled pair; kHomeOut while held, kHomeParked once its final release
  // parked it at home, kHomeLeft once its walker let it go. Changed by
  // the walker's thread and by the thread of the final release (exchanges
  // order the two), an atomic the thread checkers cannot see.
  enum : uint8_t { kNoHome, kHomeOut, kHomeParked, kHomeLeft };
  uint8_t home_ = kNoHome;
};

}  // namespace Kestrum

KESTHUB_TYPED_ENUMERATORS(extern, Kestrum::PairElements)
