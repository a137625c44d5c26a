// The invoker forms of members whose result or argument is an enumerator
// that may cross a boundary (interfaces/fast_members.h has the others).
// A result goes out as an interface reply: registered as
// "Kestrum.EnumeratorMarshaller" when the enumerator answers it, so that a
// reader elsewhere can pull its elements as a stream, else as
// "Kestrum.Enumerator". An argument is one id (the null flag at the fixed
// cursor is not trusted: an id of {0, 0} is null), required, and read
// through the enumerator factory with element class E, so that an
// enumerator held elsewhere is walked by the route its marshaller type
// chooses. The client halves are in proxies/enumerator_calls.h.
#pragma once

#include "enumerators/enumerator_factory.h"
#include "enumerators/enumerator_interfaces.h"
#include "interfaces/fast_members.h"

namespace Processor::Fast {

// E: the element class the reader turns the elements into.
template <typename E>
struct EnumeratorOf {};
template <typename E>
struct RequiredEnumerator {};

// The enumerator reply of `result` (21 bytes for null, else 29).
inline void WriteEnumeratorResult(const ResultRef<Kestrum::Enumerator>& result,
                                  KestrumTaggedBlock** reply) {
  if (reply == nullptr) return;
  if (!result) {
    WriteObjectResult({}, reply);
    return;
  }
  const InterfaceRef marshaller =
      result->GetInterface(Kestrum::EnumeratorMarshaller::kInterfaceId);
  WriteObjectResult(
      marshaller.Empty() ? MakeInterfaceRef<Kestrum::Enumerator>(result.get()) : marshaller,
      reply);
}

template <typename E>
struct ResultForm<EnumeratorOf<E>> {
  template <typename T>
  static void Write(const T& value, KestrumTaggedBlock** reply) {
    WriteEnumeratorResult(ResultRef<Kestrum::Enumerator>(value.get()), reply);
  }
};

template <typename E>
struct ArgumentForm<RequiredEnumerator<E>> {
  static constexpr uint32_t kFixed = 1;
  using Decoded = ResultRef<Kestrum::Enumerator>;
  static Decoded Read(FastArguments& a) {
    (void)a.NextFlag();
    const InterfaceRef reference = a.NextObject();
    if (reference.Empty()) ::ThrowNullReference();
    auto typed = Kestrum::CreateEnumeratorAdapter<E>(reference);
    if (!typed) ::ThrowNullReference();
    return ResultRef<Kestrum::Enumerator>(typed.get());
  }
  static Kestrum::Enumerator* Pass(const Decoded& d) { return d.get(); }
  static void Release(Decoded&) noexcept {}
};
template <typename E>
constexpr uint32_t kAlwaysIds<RequiredEnumerator<E>> = 1;

}  // namespace Processor::Fast
