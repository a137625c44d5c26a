// TInterface Variants: the interface holder that a Variant owns (an owner,
// a collector link to the object, and the pair it was given through) and
// the table of operations the Variant calls on it, installed by the first
// MakeInterfaceVariant. Used wherever an interface travels as a value:
// handler arguments and results, collections, enumerators.
#pragma once

#include <cstdint>

#include "core/member_ref.h"
#include "core/variant.h"
#include "interfaces/interface_ref.h"

namespace Processor {

class InterfaceHolder;

// An object that keeps a holder of itself inside itself and lends it to one
// Variant at a time (an element made per step of a walk), so that handing
// itself out as a value takes one plain reference instead of a collector
// link. The lender takes that reference when it lends the holder.
class HolderHome {
 public:
  // The Variant that held `holder` let it go (the Variant's thread): the
  // home takes the holder back, then drops the reference the loan held,
  // and touches itself no more after that. Never throws.
  virtual void HolderReturned(InterfaceHolder* holder) noexcept = 0;

 protected:
  ~HolderHome() = default;
};

// Owned by exactly one Variant; one thread at a time. The link is counted
// and belongs to `owner` in the collector (free-standing without one). A
// lent holder (with a home) holds the home's object by a plain reference
// taken per loan, and goes back to its home when the Variant lets it go.
class InterfaceHolder {
 public:
  InterfaceHolder(RefObject* owner, RefObject* object, InterfacePair pair) noexcept
      : owner_(owner), link_(owner, object), pair_(pair) {}
  // A holder that `home` keeps and lends: `object` (the home's own object)
  // is held only while lent, by the reference the lender took.
  InterfaceHolder(HolderHome& home, RefObject* object, InterfacePair pair) noexcept
      : owner_(nullptr), link_(nullptr), pair_(pair), home_(&home), lent_(object) {}
  InterfaceHolder(const InterfaceHolder&) = delete;
  InterfaceHolder& operator=(const InterfaceHolder&) = delete;

  RefObject* Owner() const noexcept { return owner_; }
  // Points a holder without owner at another object, as the pool reuses it;
  // null lets go of the object it held.
  void Repoint(RefObject* object, InterfacePair pair) noexcept {
    link_.Assign(object);
    pair_ = pair;
  }
  // The object with a reference of the caller's own; null once it is gone.
  ResultRef<RefObject> Resolve() const noexcept {
    if (home_ != nullptr) {
      lent_->AddRef();
      return ResultRef<RefObject>::Adopt(lent_);
    }
    return link_.Resolve();
  }
  InterfacePair Pair() const noexcept { return pair_; }
  // The home of a lent holder, null for every other holder.
  HolderHome* Home() const noexcept { return home_; }

 private:
  RefObject* owner_;
  MemberRefPtr<RefObject> link_;
  InterfacePair pair_;
  HolderHome* home_ = nullptr;
  RefObject* lent_ = nullptr;
};

// A TInterface Variant holding `ref` (TEmpty for the empty pair), its link
// owned by `owner` when given.
Variant MakeInterfaceVariant(const InterfaceRef& ref, RefObject* owner = nullptr);
// Installs the Variant's object operations, as the first
// MakeInterfaceVariant does: for code that hands a holder of its own to a
// Variant. Any thread; the same table every time.
void InstallVariantInterfaceOps() noexcept;
// How many holders without owner wait in the pool for reuse (at most 10).
size_t PooledInterfaceHolders();
// The reference a TInterface Variant holds (with a reference of its own);
// the empty pair for TEmpty and for a gone object. Any other tag raises the
// type-check error.
InterfaceRef VariantInterface(const Variant& value);

// The value seen through interface `iid`: a held object is cast through the
// metaclass it is held by; when that gives nothing, and for every other
// tag, the process-wide converter is asked (the empty pair without one).
// An object gone from its holder gives the empty pair.
InterfaceRef ConvertVariantToInterface(const Variant& value, uint32_t iid);

// The process-wide converter of values to interfaces, installed at start-up
// by the owner of the global registry; null removes it.
using VariantInterfaceConverter = InterfaceRef (*)(const Variant& value, uint32_t iid);
void SetVariantInterfaceConverter(VariantInterfaceConverter converter) noexcept;

// The object table's registration of a held interface (its 8-byte
// ObjectTableId), installed by the object table; without it packing a
// TInterface value raises the null-reference error.
using ObjectTableIdRegistrar = void (*)(const InterfaceRef& ref, uint8_t out[8]);
void SetObjectTableIdRegistrar(ObjectTableIdRegistrar registrar) noexcept;

}  // namespace Processor
