// The member lists of the enumerator family called across a boundary:
// "Kestrum.Enumerator", its six facets, "Kestrum.EnumeratorMarshaller",
// "Kestrum.ObjectEnumeratorTranslator", "Kestrum.ObjectReceiver" and
// "Kestrum.Evaluator". Each list gives its interface's kStubTable
// (enumerator_stubs.cpp) and its client proxy's requests (proxies/), and
// is checked against the interface's record (enumerator_stubs.cpp).
//
// The forms this family adds to the invokers' (interfaces/fast_members.h):
//   OptionalWord    u8 1 = absent       -          u32 when present
//   ObjectById<id>  u8 null flag        exactly 1  -      (any interface, cast to id)
//   Binary          u32 byte count      -          the bytes
// A Slice is {u32 start, OptionalWord finish, OptionalWord step}: the two
// flags at +36 and +37, the present values from +38 in that order. The
// interface-argument members (Query, Project, Sort, QueryRaw, SortRaw,
// SendValues, ReceiveObject, Marshal's stream) need a descriptor id count
// of exactly 1: an id the count does not name is never read, and a Marshal
// whose bytes would start anywhere but after its one id is refused.
// Results: EnumeratorOrMarshaller registers an enumerator as "Kestrum.
// EnumeratorMarshaller" when it answers that interface, else as "Kestrum.
// Enumerator"; AnyObject registers the reference under its own metaclass.
#pragma once

#include <cstdint>

#include "enumerators/enumerator_interfaces.h"
#include "enumerators/evaluator.h"
#include "enumerators/generic_facets.h"
#include "interfaces/fast_members.h"
#include "interfaces/interface_registry_seam.h"

namespace Kestrum::Members {

// --- Forms ---------------------------------------------------------------------

struct OptionalWord {};
template <uint32_t kId>
struct ObjectById {};
struct Binary {};
// Form with an id count of exactly 1 in the request.
template <typename Form>
struct OneId {};
struct EnumeratorOrMarshaller {};
struct AnyObject {};

// `ref` seen under interface id `id`: itself when it already is, else its
// object's answer for `id`, a client proxy for an object held elsewhere;
// the empty pair when the object lacks it.
inline Processor::InterfaceRef CastById(const Processor::InterfaceRef& ref, uint32_t id) {
  if (ref.Empty()) return {};
  if (ref.Id() == id) return ref;
  Processor::RefObject* target = ref.Meta()->FindTarget(ref.Object());
  if (target == nullptr) return {};
  Processor::InterfaceRef answer = target->GetInterface(id);
  if (answer.Empty()) return {};
  if (answer.Id() == Processor::kSurrogateId) return Processor::WrapBoundReference(id, answer);
  return answer;
}

// What the two result forms register.
Processor::InterfaceRef EnumeratorReference(const Processor::ResultRef<Enumerator>& result);

}  // namespace Kestrum::Members

namespace Processor::Fast {

// The fast facets every enumerator of this library hands out: their
// invokers find the facet by the class's cached offset.
template <>
struct ServingClass<Kestrum::FastEnumerator> {
  using Type = Kestrum::GenericFastFacet<Kestrum::FastEnumerator>;
};
template <>
struct ServingClass<Kestrum::FastEnumeratorEx> {
  using Type = Kestrum::GenericFastFacet<Kestrum::FastEnumeratorEx>;
};

template <>
struct ArgumentForm<Kestrum::Members::OptionalWord> {
  static constexpr uint32_t kFixed = 1;
  using Decoded = Kestrum::OptionalULong;
  static Decoded Read(FastArguments& a) {
    if (a.NextFlag() != 0) return Kestrum::OptionalULong::None();
    return Kestrum::OptionalULong::Of(a.NextInlineULong());
  }
  static Kestrum::OptionalULong Pass(const Decoded& d) { return d; }
  static void Release(Decoded&) noexcept {}
};

template <uint32_t kId>
struct ArgumentForm<Kestrum::Members::ObjectById<kId>> {
  static constexpr uint32_t kFixed = 1;
  using Decoded = InterfaceRef;
  static Decoded Read(FastArguments& a) {
    (void)a.NextFlag();
    if (a.IdCount() != 1) ThrowCorruptedArguments();
    InterfaceRef object = Kestrum::Members::CastById(a.NextObject(), kId);
    if (object.Empty()) ::ThrowNullReference();
    return object;
  }
  static const InterfaceRef& Pass(const Decoded& d) { return d; }
  static void Release(Decoded&) noexcept {}
};
template <uint32_t kId>
constexpr uint32_t kAlwaysIds<Kestrum::Members::ObjectById<kId>> = 1;

template <typename Form>
struct ArgumentForm<Kestrum::Members::OneId<Form>> : ArgumentForm<Form> {
  static typename ArgumentForm<Form>::Decoded Read(FastArguments& a) {
    if (a.IdCount() != 1) ThrowCorruptedArguments();
    return ArgumentForm<Form>::Read(a);
  }
};
template <typename Form>
constexpr uint32_t kAlwaysIds<Kestrum::Members::OneId<Form>> = kAlwaysIds<Form>;

template <>
struct ArgumentForm<Kestrum::Members::Binary> {
  static constexpr uint32_t kFixed = 4;
  using Decoded = BinaryRef;
  static Decoded Read(FastArguments& a) {
    BinaryRef bytes = a.NextBinary();
    if (!bytes) ::ThrowNullReference();
    return bytes;
  }
  static const BinaryRef& Pass(const Decoded& d) { return d; }
  static void Release(Decoded&) noexcept {}
};

template <>
struct ResultForm<Kestrum::Members::EnumeratorOrMarshaller> {
  static void Write(const ResultRef<Kestrum::Enumerator>& value, KestrumTaggedBlock** reply) {
    if (reply == nullptr) return;
    WriteObjectResult(Kestrum::Members::EnumeratorReference(value), reply);
  }
};
template <>
struct ResultForm<Kestrum::Members::AnyObject> {
  static void Write(const InterfaceRef& value, KestrumTaggedBlock** reply) {
    WriteObjectResult(value, reply);
  }
};

}  // namespace Processor::Fast

namespace Kestrum::Members {

namespace F = Processor::Fast;

inline constexpr uint32_t kSequenceId = 0x6c5e7656;
inline constexpr uint32_t kRawOutputStreamId = 0x9f0b46ef;
using SequenceArgument = ObjectById<kSequenceId>;

// The four Enumerator members of I (Enumerator or a facet): every facet
// table repeats them, with the handlers of the Enumerator's own table.
struct EnumeratorMembers {
  using Reset = F::Member<0x3721c947, &Enumerator::Reset, F::None>;
  using IsValid = F::Member<0x40fb2fea, &Enumerator::IsValid, F::Bool>;
  using Next = F::Member<0x6513d6a7, &Enumerator::Next, F::None>;
  using Value = F::Member<0x86023779, &Enumerator::Value, F::Value>;
  using List = F::MemberList<Reset, IsValid, Next, Value>;
};
using E = EnumeratorMembers;

struct SlicerMembers {
  using Slice = F::Member<0xe4b0a372, &EnumeratorSlicer::Slice, F::Object<Enumerator>, F::ULong,
                          OptionalWord, OptionalWord>;
  using List = F::MemberList<E::Reset, E::IsValid, E::Next, E::Value, Slice>;
};
struct ReporterMembers {
  using Query = F::Member<0x0b9ca2ba, &EnumeratorReporter::Query, F::Object<Enumerator>,
                          SequenceArgument>;
  using List = F::MemberList<Query, E::Reset, E::IsValid, E::Next, E::Value>;
};
struct ProjectorMembers {
  using Project = F::Member<0xf53e91ea, &EnumeratorProjector::Project, F::Object<Enumerator>,
                            SequenceArgument>;
  using List = F::MemberList<E::Reset, E::IsValid, E::Next, E::Value, Project>;
};
struct SorterMembers {
  using Sort = F::Member<0x905e61fa, &EnumeratorSorter::Sort, F::Object<Enumerator>,
                         SequenceArgument>;
  using List = F::MemberList<E::Reset, E::IsValid, E::Next, E::Value, Sort>;
};
// One list per fast facet, the same ids: the two tables are one in content.
template <typename I>
struct FastMembers {
  using CurrentOne = F::Member<0x30d706e3, &I::CurrentOne, F::Value>;
  using NextOne = F::Member<0xad978a20, &I::NextOne, F::Value>;
  using ResetFast = F::Member<0xbe4dfcdf, &I::ResetFast, F::Value>;
  using List =
      F::MemberList<CurrentOne, E::Reset, E::IsValid, E::Next, E::Value, NextOne, ResetFast>;
};

// The Raw members of the marshaller and the translator (slots 1 to 5 of
// either): one template, so their requests differ only in the proxy's
// interface id.
template <typename I>
struct RawMembers {
  using Restart = F::Member<0xa4707938, &I::Restart, F::None>;
  using Finish = F::Member<0xc07bbe70, &I::Finish, F::None>;
  using SliceRaw =
      F::Member<0xc29d4a9d, &I::SliceRaw, AnyObject, F::ULong, OptionalWord, OptionalWord>;
  using SortRaw = F::Member<0xca038e81, &I::SortRaw, AnyObject, SequenceArgument>;
  using QueryRaw = F::Member<0xfdbfb0a5, &I::QueryRaw, AnyObject, SequenceArgument>;
};
struct MarshallerMembers : RawMembers<EnumeratorMarshaller> {
  using Marshal = F::Member<0x92f7d584, &EnumeratorMarshaller::Marshal, F::None, Binary,
                            ObjectById<kRawOutputStreamId>>;
  using List = F::MemberList<Marshal, Restart, Finish, SliceRaw, SortRaw, QueryRaw>;
};
struct TranslatorMembers : RawMembers<ObjectEnumeratorTranslator> {
  using SendValues = F::Member<0x2ea7d817, &ObjectEnumeratorTranslator::SendValues, F::None,
                               OneId<F::Object<ObjectReceiver, true>>>;
  using List = F::MemberList<SendValues, Restart, Finish, SliceRaw, SortRaw, QueryRaw>;
};
struct ReceiverMembers {
  using ReceiveObject = F::Member<0x401f936a, &ObjectReceiver::ReceiveObject, F::None,
                                  OneId<F::Object<Processor::RefObject, true>>>;
  using Eof = F::Member<0xa0d02b02, &ObjectReceiver::Eof, F::None>;
  using List = F::MemberList<ReceiveObject, Eof>;
};

struct EvaluatorMembers {
  using Evaluate = F::Member<0x69800d68, &Evaluator::Evaluate, F::Bool,
                             OneId<F::Object<Processor::RefObject, true>>>;
  using List = F::MemberList<Evaluate>;
};

}  // namespace Kestrum::Members
