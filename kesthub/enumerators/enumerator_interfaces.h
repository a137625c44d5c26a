// The enumerator interface family: "Kestrum.Enumerator", its six facets,
// the marshaller, the object translator and the object receiver, with
// their operations in slot order (the invoke handlers, the stubs and the
// proxies call them by position, so the order never changes) and the
// member ids their member dispatchers serve. Every enumerator, facet,
// result and adapter of the library implements some of these.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/binary_buffer.h"
#include "core/member_ref.h"
#include "core/variant.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"

namespace Kestrum {

// An optional unsigned argument (the finish and step of a slice); absent
// when `absent` is non-zero, and `value` is then not read.
struct OptionalULong {
  uint32_t value = 0;
  uint8_t absent = 1;

  static constexpr OptionalULong Of(uint32_t v) noexcept { return {v, 0}; }
  static constexpr OptionalULong None() noexcept { return {0, 1}; }
  bool Present() const noexcept { return absent == 0; }
};
static_assert(sizeof(OptionalULong) == 8 && offsetof(OptionalULong, absent) == 4);

// A forward cursor over values of one element type (a Variant tag from
// TDate to TVariant): IsValid while it stands on a value, Value gives it.
// Enumerators are used by one thread at a time.
class Enumerator : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x2253ff6c;
  static constexpr const char kInterfaceName[] = "Kestrum.Enumerator";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  // The member ids its dispatcher serves, ascending.
  static constexpr uint32_t kStubMemberIds[] = {0x3721c947, 0x40fb2fea, 0x6513d6a7, 0x86023779};
  // From its member list (enumerator_members.h; enumerator_stubs.cpp).
  static const std::array<Processor::StubEntry, 4> kStubTable;

  virtual bool IsValid() = 0;
  virtual Processor::Variant Value() = 0;
  virtual void Next() = 0;
  virtual void Reset() = 0;
};
static_assert(Enumerator::kInterfaceId == Processor::kEnumeratorInterfaceId);

// The answer of an object held elsewhere for "Kestrum.Enumerator" (under
// BoundMetaClass) as a local enumerator: the fast adaptor over its client
// "Kestrum.FastEnumeratorEx" or, failing that, "Kestrum.FastEnumerator";
// else its client proxy of "Kestrum.Enumerator"; the empty pair when no
// proxy can be had (fast_enumerator_adaptor.cpp).
Processor::InterfaceRef CastBoundEnumerator(Processor::RefObject* object,
                                            const Processor::InterfaceRef& bound);

}  // namespace Kestrum

namespace Processor {

// The Enumerator member of the casts: a local answer comes back as it is;
// an object held elsewhere is walked through a fast adaptor where it offers
// a fast facet, so that each element costs one call. Every QueryInterface,
// InterfaceCast and CastReference of an enumerator goes through it.
template <>
inline InterfaceRef CastInterface<Kestrum::Enumerator>(RefObject* object) {
  if (object == nullptr) return {};
  InterfaceRef answer = object->GetInterface(Kestrum::Enumerator::kInterfaceId);
  if (answer.Empty() || answer.Id() != kSurrogateId) return answer;
  return Kestrum::CastBoundEnumerator(object, answer);
}

}  // namespace Processor

namespace Kestrum {

// The facets: optional extra interfaces of an enumerator object, each an
// Enumerator itself (its Enumerator part forwards to the enumerator served)
// and a sub-interface of "Kestrum.Enumerator" in the registry.
class EnumeratorSlicer : public virtual Enumerator {
 public:
  static constexpr uint32_t kInterfaceId = 0x9a0739db;
  static constexpr const char kInterfaceName[] = "Kestrum.EnumeratorSlicer";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Enumerator>;
  static constexpr uint32_t kStubMemberIds[] = {0x3721c947, 0x40fb2fea, 0x6513d6a7, 0x86023779,
                                                0xe4b0a372};
  // From its member list (enumerator_members.h; enumerator_stubs.cpp).
  static const std::array<Processor::StubEntry, 5> kStubTable;

  // The values at start, start + step, ... up to finish (inclusive);
  // finish defaults to 4294967295, step (absent or 0) to 1.
  virtual Processor::ResultRef<Enumerator> Slice(uint32_t start, OptionalULong finish,
                                                 OptionalULong step) = 0;
};

// One-call iteration: each call answers a value, TEmpty at the end.
class FastEnumerator : public virtual Enumerator {
 public:
  static constexpr uint32_t kInterfaceId = 0xe9c403f4;
  static constexpr const char kInterfaceName[] = "Kestrum.FastEnumerator";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Enumerator>;
  // Shared with FastEnumeratorEx.
  static constexpr uint32_t kStubMemberIds[] = {0x30d706e3, 0x3721c947, 0x40fb2fea, 0x6513d6a7,
                                                0x86023779, 0xad978a20, 0xbe4dfcdf};
  // From its member list (enumerator_members.h; enumerator_stubs.cpp).
  static const std::array<Processor::StubEntry, 7> kStubTable;

  virtual Processor::Variant CurrentOne() = 0;
  virtual Processor::Variant NextOne() = 0;
  virtual Processor::Variant ResetFast() = 0;
};

// As FastEnumerator, with a TError of code 0x47000d as the end marker, so
// that TEmpty elements pass.
class FastEnumeratorEx : public virtual Enumerator {
 public:
  static constexpr uint32_t kInterfaceId = 0x7bd0cc76;
  static constexpr const char kInterfaceName[] = "Kestrum.FastEnumeratorEx";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Enumerator>;
  static constexpr const uint32_t (&kStubMemberIds)[7] = FastEnumerator::kStubMemberIds;
  // From its member list (enumerator_members.h; enumerator_stubs.cpp).
  static const std::array<Processor::StubEntry, 7> kStubTable;

  virtual Processor::Variant CurrentOne() = 0;
  virtual Processor::Variant NextOne() = 0;
  virtual Processor::Variant ResetFast() = 0;
};

// The arguments `where` (an evaluator, or a sequence compiled into one)
// and `fields` (a field list) are the caller's references, borrowed for
// the call; results are new counted references the caller owns.
class EnumeratorReporter : public virtual Enumerator {
 public:
  static constexpr uint32_t kInterfaceId = 0xabc97b5d;
  static constexpr const char kInterfaceName[] = "Kestrum.EnumeratorReporter";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Enumerator>;
  static constexpr uint32_t kStubMemberIds[] = {0x0b9ca2ba, 0x3721c947, 0x40fb2fea, 0x6513d6a7,
                                                0x86023779};
  // From its member list (enumerator_members.h; enumerator_stubs.cpp).
  static const std::array<Processor::StubEntry, 5> kStubTable;

  virtual Processor::ResultRef<Enumerator> Query(const Processor::InterfaceRef& where) = 0;
};

class EnumeratorProjector : public virtual Enumerator {
 public:
  static constexpr uint32_t kInterfaceId = 0x1d2df760;
  static constexpr const char kInterfaceName[] = "Kestrum.EnumeratorProjector";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Enumerator>;
  static constexpr uint32_t kStubMemberIds[] = {0x3721c947, 0x40fb2fea, 0x6513d6a7, 0x86023779,
                                                0xf53e91ea};
  // From its member list (enumerator_members.h; enumerator_stubs.cpp).
  static const std::array<Processor::StubEntry, 5> kStubTable;

  virtual Processor::ResultRef<Enumerator> Project(const Processor::InterfaceRef& fields) = 0;
};

class EnumeratorSorter : public virtual Enumerator {
 public:
  static constexpr uint32_t kInterfaceId = 0x43d62660;
  static constexpr const char kInterfaceName[] = "Kestrum.EnumeratorSorter";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  using Bases = Processor::InterfaceBases<Enumerator>;
  static constexpr uint32_t kStubMemberIds[] = {0x3721c947, 0x40fb2fea, 0x6513d6a7, 0x86023779,
                                                0x905e61fa};
  // From its member list (enumerator_members.h; enumerator_stubs.cpp).
  static const std::array<Processor::StubEntry, 5> kStubTable;

  virtual Processor::ResultRef<Enumerator> Sort(const Processor::InterfaceRef& fields) = 0;
};

// The producing end of a marshalled enumerator stream. `ostream` is the
// raw output stream (interface 0x9f0b46ef) the stream subsystem made; the
// enumerators only hand it on. The Raw operations answer the new result
// seen through any interface (the empty pair for none).
class EnumeratorMarshaller : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x27753f38;
  static constexpr const char kInterfaceName[] = "Kestrum.EnumeratorMarshaller";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  static constexpr uint32_t kStubMemberIds[] = {0x92f7d584, 0xa4707938, 0xc07bbe70,
                                                0xc29d4a9d, 0xca038e81, 0xfdbfb0a5};
  // From its member list (enumerator_members.h; enumerator_stubs.cpp).
  static const std::array<Processor::StubEntry, 6> kStubTable;

  virtual void Marshal(const Processor::BinaryRef& clientData,
                       const Processor::InterfaceRef& ostream) = 0;
  virtual void Restart() = 0;
  virtual void Finish() = 0;
  virtual Processor::InterfaceRef QueryRaw(const Processor::InterfaceRef& where) = 0;
  virtual Processor::InterfaceRef SortRaw(const Processor::InterfaceRef& fields) = 0;
  virtual Processor::InterfaceRef SliceRaw(uint32_t start, OptionalULong finish,
                                           OptionalULong step) = 0;
};

class ObjectReceiver;

// The producing end of an object enumerator whose objects are pushed, one
// call each, to a receiver.
class ObjectEnumeratorTranslator : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x30614097;
  static constexpr const char kInterfaceName[] = "Kestrum.ObjectEnumeratorTranslator";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  static constexpr uint32_t kStubMemberIds[] = {0x2ea7d817, 0xa4707938, 0xc07bbe70,
                                                0xc29d4a9d, 0xca038e81, 0xfdbfb0a5};
  // From its member list (enumerator_members.h; enumerator_stubs.cpp).
  static const std::array<Processor::StubEntry, 6> kStubTable;

  virtual void SendValues(ObjectReceiver* callback) = 0;
  virtual void Restart() = 0;
  virtual void Finish() = 0;
  virtual Processor::InterfaceRef QueryRaw(const Processor::InterfaceRef& where) = 0;
  virtual Processor::InterfaceRef SortRaw(const Processor::InterfaceRef& fields) = 0;
  virtual Processor::InterfaceRef SliceRaw(uint32_t start, OptionalULong finish,
                                           OptionalULong step) = 0;
};

// What a translator feeds: one call per object, then Eof.
class ObjectReceiver : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x87267ec8;
  static constexpr const char kInterfaceName[] = "Kestrum.ObjectReceiver";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;
  static constexpr uint32_t kStubMemberIds[] = {0x401f936a, 0xa0d02b02};
  // From its member list (enumerator_members.h; enumerator_stubs.cpp).
  static const std::array<Processor::StubEntry, 2> kStubTable;

  virtual void ReceiveObject(Processor::RefObject* obj) = 0;
  virtual void Eof() = 0;
};

// {pointer, metaclass of T} taking over the caller's reference (where a
// factory hands its new object on).
template <typename T>
Processor::InterfaceRef AdoptInterfaceRef(T* pointer) noexcept {
  return Processor::InterfaceRef::Adopt(static_cast<void*>(pointer), Processor::MetaClassOf<T>());
}

// The object's T: its answer for T's id, a client proxy for an object held
// elsewhere; null when not supported or for a null object.
template <typename T>
Processor::ResultRef<T> CastReference(Processor::RefObject* object) {
  return Processor::InterfaceCast<T>(Processor::CastInterface<T>(object));
}
// An object (or a reference) as a counted I of the interfaces that have
// client proxies: an object held elsewhere gives I's proxy ("Kestrum.
// Enumerator": its fast adaptor where it offers a fast facet); null when
// unsupported. A reference already typed I gives its object.
template <typename I>
Processor::ResultRef<I> InterfaceRefTo(Processor::RefObject* object) {
  static_assert(Processor::InterfaceTraits<I>::Form() == Processor::CastForm::kProxied);
  return Processor::QueryObject<I>(object);
}
template <typename I>
Processor::ResultRef<I> InterfaceRefTo(const Processor::InterfaceRef& ref) {
  static_assert(Processor::InterfaceTraits<I>::Form() == Processor::CastForm::kProxied);
  return Processor::QueryInterface<I>(ref);
}

// The reference form: an InterfaceRef seen as a counted T, the argument
// keeping its reference. Only the element classes whose enumerators hand
// out references define it (each beside its interface); the rest do not
// compile.
template <typename T>
Processor::ResultRef<T> CastReference(const Processor::InterfaceRef& ref) = delete;

// The same for the target of a collector link (null when it is gone).
template <typename T, typename U, uint32_t N>
Processor::ResultRef<T> CastReference(const Processor::MemberRefPtr<U, N>& link) {
  Processor::ResultRef<U> target = link.Resolve();
  return CastReference<T>(static_cast<Processor::RefObject*>(target.get()));
}

}  // namespace Kestrum
