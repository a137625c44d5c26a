// The member objects over reflection records: one object per method,
// property, constructor or parameter entry, answering the member-info
// interfaces; their object-bound forms, which read, write and invoke with
// the bound object; the parameter and member cursors; and the direct
// invoke by member id that needs no member object. Made by the
// descriptions and lookups (interface_description.h); the object protocol
// builds its remote members beside them.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "core/member_ref.h"
#include "interfaces/interface_cast.h"
#include "interfaces/member_info_interfaces.h"
#include "interfaces/reflection_record.h"

namespace Processor {

// Unbound member objects of a description. Immutable: any thread.
ResultRef<RemoteProxy> MakeMethodMember(const MethodRecord& method, uint32_t interfaceId);
// Read-write, read-only or write-only by the handlers present.
ResultRef<RemoteProxy> MakePropertyMember(const PropertyRecord& property, uint32_t interfaceId);
// Constructors are never bound: the same object for a description and a
// lookup.
ResultRef<RemoteProxy> MakeConstructorMember(const ConstructorRecord& constructor,
                                             uint32_t interfaceId);
// Bound forms over the object of `object` (a weak link: they keep the
// object's info but not the object alive). A bound member and its argument
// frame belong to the caller that fills and calls them.
ResultRef<RemoteProxy> MakeBoundMethodMember(const InterfaceRef& object, const MethodRecord& method,
                                             uint32_t interfaceId);
ResultRef<RemoteProxy> MakeBoundPropertyMember(const InterfaceRef& object,
                                               const PropertyRecord& property,
                                               uint32_t interfaceId);

// True for a member object made here from a reflection record, or of a
// class derived from those: a member found locally. Local property objects
// answer the capability interfaces too (they say readable and writable),
// so a member's origin is told by its class, never by its answers.
bool IsRecordMember(RemoteProxy* member) noexcept;

// A parameter entry seen through ParameterInfo.
ResultRef<ParameterInfo> MakeParameterInfo(const ParameterRecord& parameter);

// The members of a record: methods, then properties, then constructors, each
// in record order; bound forms when made over an object (the interface id
// then comes from the object's metaclass).
InfoCursorPtr MakeMemberCursor(uint32_t interfaceId, const InterfaceRecord& record);
InfoCursorPtr MakeMemberCursor(const InterfaceRef& object, const InterfaceRecord& record);

// Arguments carried in place up to this count; more take one allocation.
constexpr uint32_t kInlineArguments = 4;

// A frame of one Variant per parameter. Up to kInlineArguments slots are
// built in place, each once: copied from the caller's arguments or TEmpty.
// Inline, since every late-bound call builds one. One thread.
class ArgumentFrame {
 public:
  explicit ArgumentFrame(uint32_t count) : ArgumentFrame(count, nullptr, 0) {}
  // The first `given` slots (at most `count`) copies of `arguments`, the
  // rest TEmpty.
  ArgumentFrame(uint32_t count, const Variant* arguments, uint32_t given)
      : data_(reinterpret_cast<Variant*>(inline_)), count_(count) {
    if (given > count) given = count;
    if (count > kInlineArguments) {
      data_ = MakeOnHeap(count, arguments, given);
      return;
    }
    uint32_t made = 0;
    try {
      for (; made < given; made++) new (data_ + made) Variant(arguments[made]);
    } catch (...) {
      while (made != 0) data_[--made].~Variant();
      throw;
    }
    for (; made < count; made++) new (data_ + made) Variant();
  }
  ArgumentFrame(const ArgumentFrame&) = delete;
  ArgumentFrame& operator=(const ArgumentFrame&) = delete;
  ~ArgumentFrame() {
    if (!InPlace()) {
      delete[] data_;
      return;
    }
    for (uint32_t i = 0; i < count_; i++) data_[i].~Variant();
  }
  Variant* Data() noexcept { return data_; }
  uint32_t Count() const noexcept { return count_; }

 private:
  bool InPlace() const noexcept { return data_ == reinterpret_cast<const Variant*>(inline_); }
  static Variant* MakeOnHeap(uint32_t count, const Variant* arguments, uint32_t given);

  alignas(Variant) unsigned char inline_[kInlineArguments * sizeof(Variant)];
  Variant* data_;
  uint32_t count_;
};

// A call of a found method with fewer arguments than parameters (the rest
// are filled with their defaults) or too many (kErrorTooManyArguments):
// the frame is built out of line.
void InvokeMethodWithFrame(const MethodRecord& method, void* object, const Variant* arguments,
                           uint32_t count, Variant& result);
// With every argument given, handlers only read their frame: the caller's
// array is the frame, and the handler is called from the caller's own frame
// (inline, with the lookup: every late-bound call runs this).
[[gnu::always_inline]] inline void InvokeFoundMethod(const MethodRecord& method, void* object,
                                                     const Variant* arguments, uint32_t count,
                                                     Variant& result) {
  if (count == method.parameterCount) [[likely]] {
    Variant out;
    method.handler(&out, object, arguments);
    result = std::move(out);
    return;
  }
  InvokeMethodWithFrame(method, object, arguments, count, result);
}
// Calls the method `memberId` of `record` on `object` (the interface the
// record describes) with `count` arguments; omitted trailing arguments are
// their parameters' defaults (TEmpty). False when the record has no such
// method; handler errors pass on; more arguments than parameters raise
// kErrorTooManyArguments. No allocation for up to kInlineArguments scalar
// arguments. Any thread.
[[gnu::always_inline]] inline bool InvokeMethodById(const InterfaceRecord& record, void* object,
                                                    uint32_t memberId, const Variant* arguments,
                                                    uint32_t count, Variant& result) {
  const MethodRecord* method = FindMethodById(record, memberId);
  if (method == nullptr) return false;
  InvokeFoundMethod(*method, object, arguments, count, result);
  return true;
}
// The same by the method's name (FindMethodByName's match), in one call.
[[gnu::always_inline]] inline bool InvokeMethodByName(const InterfaceRecord& record, void* object,
                                                      std::string_view name, bool ignoreCase,
                                                      const Variant* arguments, uint32_t count,
                                                      Variant& result) {
  const MethodRecord* method = FindMethodByName(record, name, ignoreCase);
  if (method == nullptr) return false;
  InvokeFoundMethod(*method, object, arguments, count, result);
  return true;
}
constexpr uint32_t kErrorTooManyArguments = 0x120006;

// The default of a parameter: TEmpty unless it is optional and has a
// default function.
Variant ParameterDefault(const ParameterRecord& parameter);

}  // namespace Processor
