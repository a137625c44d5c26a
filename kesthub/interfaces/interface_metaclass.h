// Processor::InterfaceMetaClass<I>, the one metaclass of each interface
// class I, and the compile-time description an interface class gives of
// itself (id, name, bases, cast form). Used by the casts (interface_cast.h)
// and by every class that answers GetInterface.
#pragma once

#include <cstdint>
#include <type_traits>

#include "interfaces/interface_ids.h"
#include "interfaces/interface_ref.h"

namespace Processor {

// The direct bases of an interface, in declaration order.
template <typename... B>
struct InterfaceBases {};

// How QueryInterface<I> reaches I on an object that does not report I:
// internal interfaces ask the object; interfaces with a client proxy go
// through CastInterface<I>, which wraps objects held elsewhere; the bound
// view asks for the surrogate id.
enum class CastForm { kInternal, kProxied, kBound };

// What an interface class declares:
//   static constexpr uint32_t kInterfaceId;
//   static constexpr const char kInterfaceName[] (optional, "" when absent);
//   using Bases = InterfaceBases<...> (optional);
//   static constexpr CastForm kCastForm (optional, kInternal when absent);
//   static MetaClass* MetaClassInstance() (optional: a metaclass other than
//   InterfaceMetaClass<I>, as the surrogate's BoundMetaClass).
template <typename I>
struct InterfaceTraits {
  static constexpr uint32_t kId = I::kInterfaceId;
  static constexpr const char* Name() noexcept {
    if constexpr (requires { I::kInterfaceName; }) {
      return I::kInterfaceName;
    } else {
      return "";
    }
  }
  static constexpr CastForm Form() noexcept {
    if constexpr (requires { I::kCastForm; }) {
      return I::kCastForm;
    } else {
      return CastForm::kInternal;
    }
  }
  static auto BasesOf() noexcept {
    if constexpr (requires { typename I::Bases; }) {
      return typename I::Bases{};
    } else {
      return InterfaceBases<>{};
    }
  }
  using Bases = decltype(BasesOf());
};

// The root: a plain RefObject without a particular interface.
template <>
struct InterfaceTraits<RefObject> {
  static constexpr uint32_t kId = kRootInterfaceId;
  static constexpr const char* Name() noexcept { return ""; }
  static constexpr CastForm Form() noexcept { return CastForm::kInternal; }
  using Bases = InterfaceBases<>;
};

template <typename I>
class InterfaceMetaClass;

// The metaclass an I* is counted and cast through.
template <typename I>
MetaClass* MetaClassOf() {
  if constexpr (requires { I::MetaClassInstance(); }) {
    return I::MetaClassInstance();
  } else {
    return InterfaceMetaClass<I>::Instance();
  }
}

// The one metaclass of interface I (InterfaceMetaClass<RefObject> is the
// root). Made on first Instance under the metaclass lock; afterwards
// Instance is one acquire load. Lives until unload; any thread.
template <typename I>
class InterfaceMetaClass final : public MetaClass {
  using Traits = InterfaceTraits<I>;

 public:
  static constexpr uint32_t kId = Traits::kId;

  static InterfaceMetaClass* Instance() {
    InterfaceMetaClass* instance = LoadMetaClassOnce(&instance_);
    if (instance != nullptr) [[likely]] return instance;
    return CreateMetaClassOnce(&instance_);
  }
  // The singleton now, or null before the first Instance (tests).
  static InterfaceMetaClass* Current() noexcept {
    return __atomic_load_n(&instance_, __ATOMIC_ACQUIRE);
  }

  uint32_t GetId() const noexcept override { return kId; }
  const char* GetName() const noexcept override { return Traits::Name(); }

  InterfaceRef Cast(uint32_t id, void* object) const override {
    if (object == nullptr) return {};
    if (id == kId) return CastById(id, object);
    return Base(object)->GetInterface(id);
  }
  InterfaceRef CastById(uint32_t id, void* object) const override {
    if (id != kId) return {};
    AddRef(object);
    return InterfaceRef::Adopt(object, const_cast<InterfaceMetaClass*>(this));
  }
  RefObject* ResolveTarget(void* object) const noexcept override {
    RefObject* target = Base(object);
    RememberTarget(object, target);
    return target;
  }
  RefObject* GetRefObject(void* object) const noexcept override { return Base(object); }
  bool VisitBases(void* object, BaseVisitor& visitor) const override {
    return Visit(static_cast<I*>(object), visitor, typename Traits::Bases{});
  }
  // The bases walked at compile time, in VisitBases' order.
  void* FindBase(uint32_t id, void* object) const override {
    return object == nullptr ? nullptr : FindIn(static_cast<I*>(object), id, typename Traits::Bases{});
  }
  void AddRef(void* object) const noexcept override { AddRefTo(Base(object)); }
  bool TryAddRef(void* object) const noexcept override {
    RefObject* base = Base(object);
    return base != nullptr && base->TryAddRef();
  }
  void Release(void* object) const noexcept override { ReleaseOf(Base(object)); }

  InterfaceMetaClass() noexcept : MetaClass(kId) { ResolvesToOwnPart(); }

 private:
  static RefObject* Base(void* object) noexcept {
    return object == nullptr ? nullptr : static_cast<RefObject*>(static_cast<I*>(object));
  }

  template <typename... B>
  static bool Visit([[maybe_unused]] I* object, [[maybe_unused]] BaseVisitor& visitor,
                    InterfaceBases<B...>) {
    return (VisitOne<B>(object, visitor) || ...);
  }
  template <typename J, typename... B>
  static void* FindIn([[maybe_unused]] J* object, [[maybe_unused]] uint32_t id, InterfaceBases<B...>) {
    void* found = nullptr;
    (void)(((found = FindOne<J, B>(object, id)) != nullptr) || ...);
    return found;
  }
  template <typename J, typename B>
  static void* FindOne(J* object, uint32_t id) {
    B* base = object;
    if (InterfaceTraits<B>::kId == id) return base;
    return FindIn(base, id, typename InterfaceTraits<B>::Bases{});
  }
  template <typename B>
  static bool VisitOne(I* object, BaseVisitor& visitor) {
    B* base = object;  // the implicit upcast to the base interface
    MetaClass* meta = MetaClassOf<B>();
    if (visitor.Visit(InterfacePair{base, meta})) return true;
    return meta->VisitBases(base, visitor);
  }

  static inline constinit InterfaceMetaClass* instance_ = nullptr;
};

// The own cast of I: the object seen through I itself or through any of its
// bases whose id is `id` (a reference added), else the empty pair. What an
// interface part answers for its own ids before anything else.
// Inlined into each GetInterface, which is the one call of a cast.
template <typename I>
[[gnu::always_inline]] inline InterfaceRef OwnCast(I* object, uint32_t id);

namespace detail {
template <typename I, typename... B>
[[gnu::always_inline]] inline InterfaceRef OwnCastBases([[maybe_unused]] I* object,
                                                        [[maybe_unused]] uint32_t id,
                                                        InterfaceBases<B...>) {
  InterfaceRef answer;
  (void)((answer = OwnCast<B>(object, id), !answer.Empty()) || ...);
  return answer;
}
}  // namespace detail

template <typename I>
inline InterfaceRef OwnCast(I* object, uint32_t id) {
  if (object == nullptr) return {};
  if (id == InterfaceTraits<I>::kId) {
    AddRefTo(static_cast<RefObject*>(object));
    return InterfaceRef::Adopt(static_cast<void*>(object), MetaClassOf<I>());
  }
  return detail::OwnCastBases(object, id, typename InterfaceTraits<I>::Bases{});
}

// The uncounted form of OwnCast, for FindInterface: I itself or the base
// of I whose id is `id`, as that interface's pointer; null for any other id
// and for an interface counted through a metaclass of its own (the bound
// view), which only GetInterface answers.
template <typename I>
[[gnu::always_inline]] inline void* OwnFind(I* object, uint32_t id) noexcept;

namespace detail {
template <typename I, typename... B>
[[gnu::always_inline]] inline void* OwnFindBases([[maybe_unused]] I* object,
                                                 [[maybe_unused]] uint32_t id,
                                                 InterfaceBases<B...>) noexcept {
  void* found = nullptr;
  (void)(((found = OwnFind<B>(object, id)) != nullptr) || ...);
  return found;
}
}  // namespace detail

template <typename I>
inline void* OwnFind(I* object, uint32_t id) noexcept {
  if constexpr (requires { I::MetaClassInstance(); }) {
    return nullptr;
  } else {
    if (id == InterfaceTraits<I>::kId) return static_cast<void*>(object);
    return detail::OwnFindBases(object, id, typename InterfaceTraits<I>::Bases{});
  }
}

}  // namespace Processor
