// The cast templates, the only way code obtains and converts interface
// references: MakeInterfaceRef<I>, QueryInterface<I> (not consuming),
// InterfaceCast<I> (consuming) and CastInterface<I> (from an object, with
// client proxies for objects held elsewhere). Any thread; casts never raise
// for "not supported": they answer null or the empty pair.
#pragma once

#include <cstdint>

#include "interfaces/interface_metaclass.h"
#include "interfaces/interface_registry_seam.h"

namespace Processor {

// {pointer, metaclass of I}, with one reference added when the pointer is set.
template <typename I>
InterfaceRef MakeInterfaceRef(I* pointer) {
  MetaClass* meta = MetaClassOf<I>();
  if (pointer == nullptr) return InterfaceRef::Adopt(nullptr, meta);
  AddRefTo(static_cast<RefObject*>(pointer));
  return InterfaceRef::Adopt(static_cast<void*>(pointer), meta);
}

// Turns an answer reported under I's id into a counted I*.
template <typename I>
ResultRef<I> TakeAnswer(InterfaceRef&& answer) noexcept {
  if (answer.Empty() || answer.Id() != InterfaceTraits<I>::kId) return {};
  return ResultRef<I>::Adopt(static_cast<I*>(answer.Detach().object));
}

// The object's answer for I, wrapped into a client proxy of I when the
// object is held elsewhere.
template <typename I>
InterfaceRef CastInterface(RefObject* object) {
  if (object == nullptr) return {};
  InterfaceRef answer = object->GetInterface(InterfaceTraits<I>::kId);
  if (answer.Empty()) return {};
  if (answer.Id() == kSurrogateId && InterfaceTraits<I>::kId != kSurrogateId) {
    return WrapBoundReference(InterfaceTraits<I>::kId, answer);
  }
  return answer;
}

namespace detail {
// I as a part of `target` that its class names without counting, or null
// (then only GetInterface knows). For the proxied form too: a part answered
// under I's own id is never wrapped. The bound view is never a part.
template <typename I>
[[gnu::always_inline]] inline I* FindPart(RefObject* target) noexcept {
  if constexpr (InterfaceTraits<I>::Form() == CastForm::kBound) {
    return nullptr;
  } else {
    return static_cast<I*>(target->FindInterface(InterfaceTraits<I>::kId));
  }
}

// What GetInterface answers for I, as a counted I*.
template <typename I>
[[gnu::always_inline]] inline ResultRef<I> QueryAnswer(RefObject* target) {
  constexpr uint32_t kId = InterfaceTraits<I>::kId;
  switch (InterfaceTraits<I>::Form()) {
    case CastForm::kProxied:
      return TakeAnswer<I>(CastInterface<I>(target));
    case CastForm::kBound:
      return TakeAnswer<I>(target->GetInterface(kSurrogateId));
    case CastForm::kInternal:
    default: {
      InterfaceRef answer = target->GetInterface(kId);
      if (answer.Empty()) return {};
      if (answer.Id() == kId) [[likely]] {
        return ResultRef<I>::Adopt(static_cast<I*>(answer.Detach().object));
      }
      // Another metaclass answered: only its cast by id may still make I.
      InterfaceRef second = answer.Meta()->CastById(kId, answer.Object());
      return TakeAnswer<I>(std::move(second));
    }
  }
}

// Inlined into every QueryInterface<I> whose target's class names its
// parts: the cast's whole cost beyond its reference is one indirect call.
// A class that does not (or is not known to) is asked GetInterface alone.
template <typename I>
[[gnu::always_inline]] inline ResultRef<I> QueryTarget(RefObject* target) {
  if (I* part = FindPart<I>(target)) [[likely]] {
    target->AddRef();
    return ResultRef<I>::Adopt(part);
  }
  return QueryAnswer<I>(target);
}
}  // namespace detail

// A counted I* for what `ref` stands for, null when not supported; `ref`
// keeps its reference.
template <typename I>
[[gnu::always_inline]] inline ResultRef<I> QueryInterface(const InterfaceRef& ref) {
  if (ref.Empty()) return {};
  MetaClass* meta = ref.Meta();
  if (meta->Id() == InterfaceTraits<I>::kId) {
    return ResultRef<I>(static_cast<I*>(ref.Object()));
  }
  bool namesParts = false;
  RefObject* target = meta->FindCastTarget(ref.Object(), namesParts);
  if (target == nullptr) return {};
  if (namesParts) [[likely]] return detail::QueryTarget<I>(target);
  return detail::QueryAnswer<I>(target);
}

// As QueryInterface, consuming `ref`: under I's own id the reference is
// taken over, else it is released after the query.
template <typename I>
ResultRef<I> InterfaceCast(InterfaceRef&& ref) {
  InterfaceRef held = std::move(ref);
  if (held.Empty()) return {};
  if (held.Id() == InterfaceTraits<I>::kId) return TakeAnswer<I>(std::move(held));
  return QueryInterface<I>(held);
}

// A counted I* for an object's RefObject part, null when not supported.
// Nothing tells here whether the object's class names its parts, so it is
// asked GetInterface alone.
template <typename I>
ResultRef<I> QueryObject(RefObject* object) {
  if (object == nullptr) return {};
  return detail::QueryAnswer<I>(object);
}

}  // namespace Processor

namespace Processor {

// The object seen through the first of I... whose own id is `id` (bases are
// not consulted), a reference added; else the empty pair. What member
// objects answer for the exact list of interfaces they present.
template <typename... I, typename T>
InterfaceRef AnswerOneOf(T* self, uint32_t id) {
  InterfaceRef answer;
  (void)((id == InterfaceTraits<I>::kId ? (answer = MakeInterfaceRef<I>(self), true) : false) ||
         ...);
  return answer;
}

// The FindInterface answer that matches AnswerOneOf<I...>: the first of
// I... whose own id is `id`, uncounted; null else.
namespace detail {
template <typename I, typename T>
[[gnu::always_inline]] inline void* FindOne([[maybe_unused]] T* self, uint32_t id) noexcept {
  if constexpr (requires { I::MetaClassInstance(); }) {
    return nullptr;  // counted through a metaclass of its own: GetInterface only
  } else {
    return id == InterfaceTraits<I>::kId ? static_cast<void*>(static_cast<I*>(self)) : nullptr;
  }
}
}  // namespace detail

template <typename... I, typename T>
void* FindOneOf(T* self, uint32_t id) noexcept {
  void* found = nullptr;
  (void)(((found = detail::FindOne<I>(self, id)) != nullptr) || ...);
  return found;
}

}  // namespace Processor
