// The member lists of the remotely callable interfaces and the stub
// invokers over them. A member is {member id, operation (the slot, as a
// member pointer of the interface), result form, argument forms}; a list is
// the members of one interface in ascending member-id order. The serving
// side's stub table comes from the list (StubRows: each row binds the
// invoker of its signature to its operation), and the client proxies build
// their requests from the same list (proxies/proxy_calls.h), so what a
// proxy sends is what the stub reads.
//
// Wire forms (a request's fixed part at +32, then the id area, then the
// variable data; offsets from the request's start):
//   argument       fixed                ids              variable data
//   ULong          u32                  -                -
//   Long64         i64                  -                -
//   Text, Secret   u32 unit count       -                the UTF-16 units
//   Identifier     u32 byte count       -                the bytes
//   Object<I>      u8 null flag         always one id    -
//   OptionalObject u8 1 = absent        one when present -
//   Value          16-byte value record kind 5: one      bytes of kinds 3, 6, 10, 13
//   OptionalValue  u8 1 = absent        kind 5: one      record, then its bytes
//   Bool           u8 (non-zero: true)  -                -
// Results: None writes no reply; Bool 21 bytes; ULong 24; Word64 28; Text
// and Identifier 24 + bytes; Object and Reference 21 (null) or 29; Value
// 36 + bytes.
// WriteOnly refuses with 0x10010 before anything is decoded or called.
//
// Every invoker decodes all its arguments before it calls the operation: a
// request too short for its fixed part, an id the descriptor's count does
// not cover, or a length that runs past the request's end is 0x120018 and
// nothing is called. A stub never frees or writes the request. A Secret is
// zeroed in the decoded copy before that is freed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "boundary/object_ids.h"
#include "core/processor_string.h"
#include "core/variant.h"
#include "interfaces/fast_arguments.h"
#include "interfaces/interface_cast.h"
#include "interfaces/interface_description.h"
#include "interfaces/reflection_record.h"
#include "interfaces/served_face.h"
#include "kesthub/tagged_block.h"

namespace Processor::Fast {

// --- Forms -------------------------------------------------------------------

struct None {};
struct Bool {};
struct ULong {};
struct Long64 {};
struct Word64 {};  // a u64 result
struct Text {};
struct Secret {};
struct Identifier {};
// An interface value. Stubs read its id only; `kRequired` refuses a null one
// with 0x10001. I = RefObject is the plain object (interface id 0).
template <typename I, bool kRequired = false>
struct Object {};
template <typename I>
struct OptionalObject {};
struct Value {};
struct OptionalValue {};
struct WriteOnly {};
// An InterfaceRef result of any interface, registered under the metaclass
// it came with (the interface factory's instances).
struct Reference {};

// --- Members -----------------------------------------------------------------

template <typename P>
struct OperationTraits;
template <typename R, typename C, typename... P>
struct OperationTraits<R (C::*)(P...)> {
  using Interface = C;
};

template <uint32_t kMemberId, auto kOperation, typename R, typename... A>
struct Member {
  static constexpr uint32_t kId = kMemberId;
  static constexpr auto kOp = kOperation;
  using Interface = typename OperationTraits<decltype(kOperation)>::Interface;
  using Result = R;
  using Arguments = std::tuple<A...>;
};

template <typename... M>
struct MemberList {
  static constexpr uint32_t kCount = sizeof...(M);
  static constexpr std::array<uint32_t, sizeof...(M)> kIds = {M::kId...};
};

// The list's ids ascend, as the dispatcher's binary search needs.
template <typename L>
constexpr bool IdsAscend() {
  for (uint32_t i = 1; i < L::kCount; i++) {
    if (L::kIds[i - 1] >= L::kIds[i]) return false;
  }
  return true;
}

// The list is exactly the record's members: its getters, non-zero setters
// and methods, each once.
template <typename L>
constexpr bool MembersMatchRecord(const InterfaceRecord& record) {
  if (!IdsAscend<L>()) return false;
  uint32_t members = record.methodCount;
  for (uint32_t i = 0; i < record.propertyCount; i++) {
    members += record.properties[i].setterId != 0 ? 2 : 1;
  }
  if (members != L::kCount) return false;
  for (uint32_t id : L::kIds) {
    bool found = false;
    for (uint32_t i = 0; i < record.propertyCount; i++) {
      found = found || record.properties[i].getterId == id || record.properties[i].setterId == id;
    }
    for (uint32_t i = 0; i < record.methodCount; i++) found = found || record.methods[i].id == id;
    if (!found) return false;
  }
  return true;
}

// --- Argument decoding ------------------------------------------------------

template <typename F>
struct ArgumentForm;

template <>
struct ArgumentForm<ULong> {
  static constexpr uint32_t kFixed = 4;
  using Decoded = uint32_t;
  static Decoded Read(FastArguments& a) { return a.NextULong(); }
  static uint32_t Pass(const Decoded& d) { return d; }
  static void Release(Decoded&) noexcept {}
};
template <>
struct ArgumentForm<Long64> {
  static constexpr uint32_t kFixed = 8;
  using Decoded = int64_t;
  static Decoded Read(FastArguments& a) { return static_cast<int64_t>(a.NextWord64()); }
  static int64_t Pass(const Decoded& d) { return d; }
  static void Release(Decoded&) noexcept {}
};
template <>
struct ArgumentForm<Text> {
  static constexpr uint32_t kFixed = 4;
  using Decoded = String;
  static Decoded Read(FastArguments& a) { return a.NextText(); }
  static const String& Pass(const Decoded& d) { return d; }
  static void Release(Decoded&) noexcept {}
};
// Zeros the units of a text in place (a password that is about to be freed).
void WipeText(String& text) noexcept;
template <>
struct ArgumentForm<Secret> {
  static constexpr uint32_t kFixed = 4;
  using Decoded = String;
  static Decoded Read(FastArguments& a) { return a.NextText(); }
  static const String& Pass(const Decoded& d) { return d; }
  static void Release(Decoded& d) noexcept { WipeText(d); }
};
template <>
struct ArgumentForm<Identifier> {
  static constexpr uint32_t kFixed = 4;
  using Decoded = std::string;
  static Decoded Read(FastArguments& a) { return a.NextIdentifier(); }
  static const std::string& Pass(const Decoded& d) { return d; }
  static void Release(Decoded&) noexcept {}
};

// The counted object of a resolved id, seen as I; null when the id names
// nothing or the object lacks I.
template <typename I>
ResultRef<I> ObjectOfReference(InterfaceRef&& ref) {
  if constexpr (std::is_same_v<I, RefObject>) {
    if (ref.Empty()) return {};
    return ResultRef<RefObject>(ref.Meta()->FindTarget(ref.Object()));
  } else {
    return InterfaceCast<I>(std::move(ref));
  }
}

template <typename I, bool kRequired>
struct ArgumentForm<Object<I, kRequired>> {
  static constexpr uint32_t kFixed = 1;
  using Decoded = ResultRef<I>;
  static Decoded Read(FastArguments& a) {
    (void)a.NextFlag();
    ResultRef<I> object = ObjectOfReference<I>(a.NextObject());
    if constexpr (kRequired) {
      if (!object) ::ThrowNullReference();
    }
    return object;
  }
  static I* Pass(const Decoded& d) { return d.get(); }
  static void Release(Decoded&) noexcept {}
};
template <typename I>
struct ArgumentForm<OptionalObject<I>> {
  static constexpr uint32_t kFixed = 1;
  using Decoded = ResultRef<I>;
  static Decoded Read(FastArguments& a) {
    if (a.NextFlag() != 0) return {};
    return ObjectOfReference<I>(a.NextObject());
  }
  static I* Pass(const Decoded& d) { return d.get(); }
  static void Release(Decoded&) noexcept {}
};
template <>
struct ArgumentForm<Value> {
  static constexpr uint32_t kFixed = 16;
  using Decoded = Variant;
  static Decoded Read(FastArguments& a) { return a.NextValue(); }
  static const Variant& Pass(const Decoded& d) { return d; }
  static void Release(Decoded&) noexcept {}
};
template <>
struct ArgumentForm<OptionalValue> {
  static constexpr uint32_t kFixed = 1;
  using Decoded = Variant;
  static Decoded Read(FastArguments& a) {
    if (a.NextFlag() != 0) return Variant();
    return a.NextInlineValue();
  }
  static const Variant& Pass(const Decoded& d) { return d; }
  static void Release(Decoded&) noexcept {}
};

// A bool argument: one byte, non-zero meaning true.
template <>
struct ArgumentForm<Bool> {
  static constexpr uint32_t kFixed = 1;
  using Decoded = bool;
  static Decoded Read(FastArguments& a) { return a.NextFlag() != 0; }
  static bool Pass(const Decoded& d) { return d; }
  static void Release(Decoded&) noexcept {}
};

// The ids a form carries in every request.
template <typename F>
constexpr uint32_t kAlwaysIds = 0;
template <typename I, bool kRequired>
constexpr uint32_t kAlwaysIds<Object<I, kRequired>> = 1;

template <typename... A>
constexpr uint32_t FixedSizeOf() {
  return (uint32_t{0} + ... + ArgumentForm<A>::kFixed);
}

// --- Result writers -----------------------------------------------------------

// Each writes the FastReply of its form into a non-null slot, and raises
// 0xfff2 when the reply cannot be allocated, so that a lost reply never
// reads as a success. A null slot builds nothing.
void WriteBoolResult(bool value, KestrumTaggedBlock** reply);
void WriteULongResult(uint32_t value, KestrumTaggedBlock** reply);
void WriteWord64Result(uint64_t value, KestrumTaggedBlock** reply);
void WriteTextResult(const String& text, KestrumTaggedBlock** reply);
void WriteIdentifierResult(const std::string& text, KestrumTaggedBlock** reply);
void WriteValueResult(const Variant& value, KestrumTaggedBlock** reply);
// `result` registered in the object table as its metaclass says; a null
// result is the 21-byte reply. A reply that cannot be written gives the
// registration back.
void WriteObjectResult(const InterfaceRef& result, KestrumTaggedBlock** reply);
// The refusal of a getter that hands out no value (0x10010).
[[noreturn]] void RefuseWriteOnly();

// A plain object result (I = RefObject) is registered as the object
// itself, interface id 0.
template <typename I>
InterfaceRef ResultReference(const ResultRef<I>& result) {
  return MakeInterfaceRef<I>(result.get());
}

template <typename R>
struct ResultForm;
template <>
struct ResultForm<Bool> {
  template <typename T>
  static void Write(const T& value, KestrumTaggedBlock** reply) {
    WriteBoolResult(value, reply);
  }
};
template <>
struct ResultForm<ULong> {
  template <typename T>
  static void Write(const T& value, KestrumTaggedBlock** reply) {
    WriteULongResult(static_cast<uint32_t>(value), reply);
  }
};
template <>
struct ResultForm<Word64> {
  template <typename T>
  static void Write(const T& value, KestrumTaggedBlock** reply) {
    WriteWord64Result(static_cast<uint64_t>(value), reply);
  }
};
template <>
struct ResultForm<Long64> : ResultForm<Word64> {};
template <>
struct ResultForm<Text> {
  static void Write(const String& value, KestrumTaggedBlock** reply) {
    WriteTextResult(value, reply);
  }
};
template <>
struct ResultForm<Identifier> {
  static void Write(const std::string& value, KestrumTaggedBlock** reply) {
    WriteIdentifierResult(value, reply);
  }
};
template <>
struct ResultForm<Value> {
  static void Write(const Variant& value, KestrumTaggedBlock** reply) {
    WriteValueResult(value, reply);
  }
};
template <typename I, bool kRequired>
struct ResultForm<Object<I, kRequired>> {
  template <typename T>
  static void Write(const T& value, KestrumTaggedBlock** reply) {
    if (reply == nullptr) return;
    WriteObjectResult(ResultReference<I>(value), reply);
  }
};

template <>
struct ResultForm<Reference> {
  static void Write(const InterfaceRef& value, KestrumTaggedBlock** reply) {
    if (reply == nullptr) return;
    WriteObjectResult(value, reply);
  }
};

// --- The invoker ----------------------------------------------------------------

template <typename... A>
using DecodedArguments = std::tuple<typename ArgumentForm<A>::Decoded...>;

// Releases the decoded arguments however the call ends.
template <typename... A>
struct ArgumentRelease {
  DecodedArguments<A...>& held;
  ~ArgumentRelease() { Release(std::index_sequence_for<A...>{}); }
  template <size_t... k>
  void Release(std::index_sequence<k...>) noexcept {
    (ArgumentForm<A>::Release(std::get<k>(held)), ...);
  }
};

template <typename M, typename... A, size_t... k>
decltype(auto) CallOperation(typename M::Interface* face, DecodedArguments<A...>& decoded,
                             std::index_sequence<k...>) {
  return (face->*M::kOp)(ArgumentForm<A>::Pass(std::get<k>(decoded))...);
}

// The class of this library that serves interface I, when the interface's
// family names one beside its member list: the invoker then finds I by the
// class's cached offset (Served), else through a dynamic cast each call.
template <typename I>
struct ServingClass {
  using Type = I;
};

template <typename M, typename... A>
void InvokeWith(std::tuple<A...>*, RefObject* object, const void* request, uint32_t size,
                KestrumTaggedBlock** reply) {
  using R = typename M::Result;
  FastArguments arguments(request, size, FixedSizeOf<A...>());
  // Braced: the arguments are read in their order.
  DecodedArguments<A...> decoded{ArgumentForm<A>::Read(arguments)...};
  ArgumentRelease<A...> release{decoded};
  using I = typename M::Interface;
  I* face = Served<I, typename ServingClass<I>::Type>(object);
  if constexpr (std::is_same_v<R, None>) {
    CallOperation<M, A...>(face, decoded, std::index_sequence_for<A...>{});
  } else {
    const auto result = CallOperation<M, A...>(face, decoded, std::index_sequence_for<A...>{});
    ResultForm<R>::Write(result, reply);
  }
}

// The stub of member M: decodes M's arguments from the request, calls M's
// operation on the served object seen as M's interface, and writes the
// result. Errors pass to the dispatcher, which answers 44010.
template <typename M>
void Invoke(RefObject* object, const void* request, uint32_t size, KestrumTaggedBlock** reply) {
  if constexpr (std::is_same_v<typename M::Result, WriteOnly>) {
    (void)object, (void)request, (void)size, (void)reply;
    RefuseWriteOnly();
  } else {
    InvokeWith<M>(static_cast<typename M::Arguments*>(nullptr), object, request, size, reply);
  }
}

// The shortest request M's stub accepts: the head, the fixed part and the
// ids every request of M carries.
template <typename M>
constexpr uint32_t ShortestRequest() {
  return []<typename... A>(std::tuple<A...>*) {
    return kFastFixedAt + FixedSizeOf<A...>() + 8 * (uint32_t{0} + ... + kAlwaysIds<A>);
  }(static_cast<typename M::Arguments*>(nullptr));
}

template <typename M>
constexpr StubEntry StubRow() {
  return {M::kId, &Invoke<M>};
}

// The stub table of a list, in the list's (ascending) order.
template <typename L>
struct StubRowsOf;
template <typename... M>
struct StubRowsOf<MemberList<M...>> {
  static constexpr std::array<StubEntry, sizeof...(M)> Make() { return {StubRow<M>()...}; }
};
template <typename L>
constexpr auto StubRows() {
  static_assert(IdsAscend<L>(), "a member list is sorted by member id");
  return StubRowsOf<L>::Make();
}

// Whether list L holds exactly `ids`, in that order: a family's stub file
// asserts that its lists are the ids its interface classes name (which
// their records check).
template <typename L, size_t N>
constexpr bool ListHasIds(const uint32_t (&ids)[N]) {
  if (L::kCount != N) return false;
  for (size_t i = 0; i < N; i++) {
    if (L::kIds[i] != ids[i]) return false;
  }
  return true;
}

}  // namespace Processor::Fast
