// The seam through which a TInterface Variant reaches the object model:
// holders of collector links, counted objects and interface casts are built
// by the object-model work, which installs one table of operations at
// start-up. The Variant itself never looks inside a holder or an object.
#pragma once

#include <cstdint>
#include <utility>

namespace Processor {

class RefObject;        // a counted object of the collector
class InterfaceHolder;  // an owner, a collector link to an object, the interface and its metaclass
class Variant;

// Operations on holders and objects, installed once by the object model
// before any TInterface Variant exists (SetVariantInterfaceOps); read by any
// thread afterwards. Each may be called on any thread on holders that the
// calling thread's Variants own. None may be null.
struct VariantInterfaceOps {
  // A new holder of the same object with a new link; `owner` null makes a
  // free-standing holder (which the object model may recycle).
  InterfaceHolder* (*CloneHolder)(const InterfaceHolder* source, RefObject* owner);
  // The owner the holder was made with, or null.
  RefObject* (*HolderOwner)(const InterfaceHolder* holder);
  // Ends a holder: resets its link and recycles or frees it. Never throws.
  void (*ReleaseHolder)(InterfaceHolder* holder) noexcept;
  // The object behind the link with a reference of the caller's own, or
  // null when the link resolves to no object.
  RefObject* (*ResolveObject)(const InterfaceHolder* holder);
  void (*ReleaseObject)(RefObject* object) noexcept;
  // The held interface pointer, the identity that comparisons use.
  const void* (*InterfacePointer)(const InterfaceHolder* holder);
  // The value-convertible path: fills `out` through the object's
  // ValueConvertible interface (0xa8c08c89) for `tag`; false when the link
  // resolves to no object or the object does not answer that interface.
  bool (*ConvertValue)(const InterfaceHolder* holder, uint32_t tag, Variant& out);
  // Equality through an EquatableObject (0xa4f68610) of the held object:
  // false when there is none; else *equal is its answer for `other`.
  bool (*CompareEqual)(const Variant& a, RefObject* other, bool* equal);
  // Order through a ComparableObject (0xa4f0da10): false when there is none;
  // else *less is true when the comparer answered 2 for `other`.
  bool (*CompareOrder)(const Variant& a, RefObject* other, bool* less);
  // The 8-byte ObjectTableId (object word, interface id) of the held
  // interface, registered with the default object table.
  void (*RegisterObjectTableId)(const InterfaceHolder* holder, uint8_t out[8]);
};

// Start-up only, before other threads use Variants.
void SetVariantInterfaceOps(const VariantInterfaceOps* ops) noexcept;
// The installed table; throws the null-reference error when there is none.
const VariantInterfaceOps& InterfaceOps();

// One counted reference to an object, released through the installed
// operations. Move-only. One thread at a time.
class ObjectRef {
 public:
  ObjectRef() noexcept = default;
  static ObjectRef Adopt(RefObject* object) noexcept {
    ObjectRef ref;
    ref.object_ = object;
    return ref;
  }
  ObjectRef(ObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef();

  RefObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  RefObject* Detach() noexcept { return std::exchange(object_, nullptr); }

 private:
  RefObject* object_ = nullptr;
};

}  // namespace Processor
