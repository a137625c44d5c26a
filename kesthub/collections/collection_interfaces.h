// The collection interface family: "Kestrum.KeyEnumerator" (an Enumerator
// that also gives the key of its element), "Kestrum.Pair" (one key and its
// value), the read-only and the writable collection, and the accessor
// through which the Global object makes collections. Operations are in
// slot order: the invoke handlers, the stubs and the proxies call them by
// position, so the order never changes.
#pragma once

#include <array>
#include <cstdint>

#include "core/variant.h"
#include "enumerators/enumerator_interfaces.h"
#include "interfaces/global_interface_registry.h"
#include "interfaces/interface_description.h"

namespace Kestrum {

// An insertion-order cursor over keyed elements. One thread at a time.
class KeyEnumerator : public virtual Enumerator {
 public:
  static constexpr uint32_t kInterfaceId = 0x50de4f2d;
  static constexpr const char kInterfaceName[] = "Kestrum.KeyEnumerator";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Enumerator>;
  // "Key" and the members of "Kestrum.Enumerator", ascending.
  static constexpr uint32_t kStubMemberIds[] = {0x26663772, 0x3721c947, 0x40fb2fea, 0x6513d6a7,
                                                0x86023779};
  // The fast-invoke stubs (remoting/collection_stubs.cpp).
  static const std::array<Processor::StubEntry, 5> kStubTable;

  virtual Processor::Variant Key() = 0;
};

// One key and its value, as a collection hands them out. One thread at a
// time per object, unless the class says more.
class Pair : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x95e979d6;
  static constexpr const char kInterfaceName[] = "Kestrum.Pair";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  // "Key" and "Value", ascending.
  static constexpr uint32_t kStubMemberIds[] = {0x26663772, 0x86023779};
  // The fast-invoke stubs (remoting/collection_stubs.cpp).
  static const std::array<Processor::StubEntry, 2> kStubTable;

  virtual Processor::Variant Key() = 0;
  virtual Processor::Variant Value() = 0;
};

// A keyed bag of values seen for reading. Any thread may call every
// operation at any time.
class CollectionReadonly : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x38801123;
  static constexpr const char kInterfaceName[] = "Kestrum.CollectionReadonly";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  static constexpr uint32_t kStubMemberIds[] = {0x292da70c, 0x622888da, 0x6994e6b8,
                                                0x74f123a5, 0x8a8b248f, 0xb6204908};

  // The "Enumerator" property: a new key enumerator on the first entry.
  virtual Processor::ResultRef<KeyEnumerator> Enumerator() = 0;
  virtual uint32_t Count() = 0;
  virtual Processor::ResultRef<KeyEnumerator> GetEnumerator() = 0;
  // An enumerator of "Kestrum.Pair" elements, or null.
  virtual Processor::ResultRef<Kestrum::Enumerator> GetPairsEnumerator() = 0;
  // True when some entry's value or key equals `value`.
  virtual bool Contains(const Processor::Variant& value) = 0;
  // The earliest value added under `key`; TEmpty when there is none.
  virtual Processor::Variant Value(const Processor::Variant& key) = 0;
};

// The writable collection. Any thread.
class Collection : public virtual CollectionReadonly {
 public:
  static constexpr uint32_t kInterfaceId = 0xc70dcf2f;
  static constexpr const char kInterfaceName[] = "Kestrum.Collection";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<CollectionReadonly>;
  static constexpr uint32_t kStubMemberIds[] = {0x6a0b75a8, 0x820d870c, 0x8467fd44, 0xf17ee54e};
  // The stubs of this interface and of its read-only part
  // (remoting/collection_stubs.cpp).
  static const std::array<Processor::StubEntry, 10> kStubTable;

  // Adds every element `value` stands for (the rest of an enumerator, or
  // the value itself) under `key`.
  virtual void Add(const Processor::Variant& value, Processor::Variant key) = 0;
  // Removes one entry whose value equals `value`, the first in key order.
  virtual void Remove(const Processor::Variant& value) = 0;
  // Removes the earliest entry added under `key`.
  virtual void RemoveByKey(const Processor::Variant& key) = 0;
  virtual void Clear() = 0;
};

// The Global object's sub-interface that makes collections. Any thread.
class CollectionAccessor : public virtual Processor::Global {
 public:
  static constexpr uint32_t kInterfaceId = 0x6b02c825;
  static constexpr const char kInterfaceName[] = "Kestrum.CollectionAccessor";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Processor::Global>;
  static constexpr uint32_t kStubMemberIds[] = {0x362a4201};
  // The fast-invoke stub (remoting/collection_stubs.cpp).
  static const std::array<Processor::StubEntry, 1> kStubTable;

  // A new, empty collection.
  virtual Processor::ResultRef<Collection> CreateCollection() = 0;
};

}  // namespace Kestrum
