// The client twin of the stub invokers (interfaces/fast_members.h): one
// member call of a typed proxy built from the member's entry in its
// interface's member list. CallMember<M>(proxy, arguments...) sizes and
// writes the fast-invoke request in M's argument forms, sends it through
// the proxy's member call (its direct handle, else its target's invoke
// entry) and reads the reply in M's result form, so a proxy operation is
// one line. The request goes out under the proxy's own object word (bit 31
// clear) and interface id. Ids registered for interface arguments go back
// if the request is never delivered (FastRequest); a request that carried
// a Secret is zeroed before it is freed, on every path.
//
// Argument values by form: ULong uint32_t; Long64 int64_t; Text and Secret
// a String or a UTF-16 pointer (null: empty); Identifier a string_view;
// Object<I> and OptionalObject<I> an I* (null allowed); Value and
// OptionalValue a Variant (TEmpty goes out as absent for OptionalValue).
// Results: None void (a reply of another code raises its error), Bool
// bool, ULong uint32_t, Word64 uint64_t, Long64 int64_t, Text String,
// Identifier std::string, Value Variant, Object<I> ResultRef<I> (a remote
// object comes back as its typed proxy), Reference InterfaceRef, WriteOnly
// raises 0x10010 without sending. Runs on the caller's thread; no lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "boundary/value_record_variant.h"
#include "interfaces/fast_members.h"
#include "interfaces/interface_variant.h"
#include "remoting/remote_object_proxy.h"

namespace Processor::Proxies {

namespace F = Processor::Fast;
using Remoting::FastRequest;
using Remoting::RemoteObjectProxy;

// What one argument adds to the request's three parts.
struct RequestSize {
  uint32_t fixed = 0;
  uint32_t ids = 0;
  uint64_t variable = 0;
};

// Where the next argument goes while a request is written.
struct RequestCursor {
  FastRequest& request;
  uint8_t* fixed;
  uint32_t id = 0;
  uint8_t* variable;
};

inline uint32_t TextLength(const String& text) noexcept {
  return static_cast<uint32_t>(text.length());
}
inline uint32_t TextLength(const char16_t* text) noexcept {
  uint32_t n = 0;
  if (text != nullptr) {
    while (text[n] != u'\0') ++n;
  }
  return n;
}
inline void CopyUnits(const String& text, uint32_t n, uint8_t* out) {
  for (uint32_t i = 0; i < n; i++) {
    const char16_t unit = text.charAt(static_cast<int32_t>(i));
    out[2 * i] = static_cast<uint8_t>(unit);
    out[2 * i + 1] = static_cast<uint8_t>(unit >> 8);
  }
}
inline void CopyUnits(const char16_t* text, uint32_t n, uint8_t* out) {
  for (uint32_t i = 0; i < n; i++) {
    out[2 * i] = static_cast<uint8_t>(text[i]);
    out[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
}
inline void PutWord(uint8_t*& at, uint32_t value) noexcept {
  std::memcpy(at, &value, 4);
  at += 4;
}

// A plain object (I = RefObject) goes out as the object itself, interface
// id 0.
template <typename I>
InterfaceRef ArgumentReference(I* object) {
  if (object == nullptr) return {};
  return MakeInterfaceRef<I>(object);
}

// Measure and Write per form.
template <typename Form>
struct RequestForm;

template <>
struct RequestForm<F::ULong> {
  static void Measure(RequestSize& s, uint32_t) { s.fixed += 4; }
  static void Write(RequestCursor& c, uint32_t v) { PutWord(c.fixed, v); }
};
template <>
struct RequestForm<F::Long64> {
  static void Measure(RequestSize& s, int64_t) { s.fixed += 8; }
  static void Write(RequestCursor& c, int64_t v) {
    std::memcpy(c.fixed, &v, 8);
    c.fixed += 8;
  }
};
template <>
struct RequestForm<F::Bool> {
  static void Measure(RequestSize& s, bool) { s.fixed += 1; }
  static void Write(RequestCursor& c, bool v) { *c.fixed++ = v ? 1 : 0; }
};
template <>
struct RequestForm<F::Text> {
  template <typename T>
  static void Measure(RequestSize& s, const T& text) {
    s.fixed += 4;
    s.variable += 2ull * TextLength(text);
  }
  template <typename T>
  static void Write(RequestCursor& c, const T& text) {
    const uint32_t n = TextLength(text);
    PutWord(c.fixed, n);
    CopyUnits(text, n, c.variable);
    c.variable += 2ull * n;
  }
};
template <>
struct RequestForm<F::Secret> : RequestForm<F::Text> {};
template <>
struct RequestForm<F::Identifier> {
  static void Measure(RequestSize& s, std::string_view text) {
    s.fixed += 4;
    s.variable += text.size();
  }
  static void Write(RequestCursor& c, std::string_view text) {
    PutWord(c.fixed, static_cast<uint32_t>(text.size()));
    if (!text.empty()) std::memcpy(c.variable, text.data(), text.size());
    c.variable += text.size();
  }
};
template <typename I, bool kRequired>
struct RequestForm<F::Object<I, kRequired>> {
  static void Measure(RequestSize& s, I*) {
    s.fixed += 1;
    s.ids += 1;
  }
  static void Write(RequestCursor& c, I* object) {
    *c.fixed++ = object == nullptr ? 1 : 0;
    if (object != nullptr) c.request.PutObjectId(c.id, ArgumentReference<I>(object));
    ++c.id;
  }
};
template <typename I>
struct RequestForm<F::OptionalObject<I>> {
  static void Measure(RequestSize& s, I* object) {
    s.fixed += 1;
    s.ids += object != nullptr ? 1 : 0;
  }
  static void Write(RequestCursor& c, I* object) {
    *c.fixed++ = object == nullptr ? 1 : 0;
    if (object != nullptr) c.request.PutObjectId(c.id++, ArgumentReference<I>(object));
  }
};

// A value's record and bytes: the record at `record`, its bytes at the
// variable cursor, a TInterface value's id registered into the next slot.
void WriteValue(RequestCursor& c, uint8_t* record, const Variant& value);

template <>
struct RequestForm<F::Value> {
  static void Measure(RequestSize& s, const Variant& value) {
    s.fixed += 16;
    s.ids += value.Tag() == TInterface ? 1 : 0;
    if (value.Tag() != TInterface) s.variable += Variant::PackedDataSize(value);
  }
  static void Write(RequestCursor& c, const Variant& value) {
    uint8_t* record = c.fixed;
    c.fixed += 16;
    WriteValue(c, record, value);
  }
};
template <>
struct RequestForm<F::OptionalValue> {
  static void Measure(RequestSize& s, const Variant& value) {
    s.fixed += 1;
    if (value.Tag() == TEmpty) return;
    s.ids += value.Tag() == TInterface ? 1 : 0;
    s.variable += 16;
    if (value.Tag() != TInterface) s.variable += Variant::PackedDataSize(value);
  }
  static void Write(RequestCursor& c, const Variant& value) {
    *c.fixed++ = value.Tag() == TEmpty ? 1 : 0;
    if (value.Tag() == TEmpty) return;
    uint8_t* record = c.variable;
    c.variable += 16;
    WriteValue(c, record, value);
  }
};

// The reply readers by result form.
template <typename R>
struct ReplyForm;
void CheckReplyWithoutResult(const void* reply);
template <>
struct ReplyForm<F::None> {
  static void Read(const void* reply) { CheckReplyWithoutResult(reply); }
};
template <>
struct ReplyForm<F::Bool> {
  static bool Read(const void* reply) { return Remoting::ReadBoolFromReply(reply); }
};
template <>
struct ReplyForm<F::ULong> {
  static uint32_t Read(const void* reply) { return Remoting::ReadULongFromReply(reply); }
};
template <>
struct ReplyForm<F::Word64> {
  static uint64_t Read(const void* reply) { return Remoting::ReadULong64FromReply(reply); }
};
template <>
struct ReplyForm<F::Long64> {
  static int64_t Read(const void* reply) {
    return static_cast<int64_t>(Remoting::ReadULong64FromReply(reply));
  }
};
template <>
struct ReplyForm<F::Text> {
  static String Read(const void* reply) { return Remoting::ReadFastReplyText(reply); }
};
template <>
struct ReplyForm<F::Identifier> {
  static std::string Read(const void* reply) { return Remoting::ReadIdentifierFromReply(reply); }
};
template <>
struct ReplyForm<F::Value> {
  static Variant Read(const void* reply) { return Remoting::ReadVariantFromReply(reply); }
};
template <typename I, bool kRequired>
struct ReplyForm<F::Object<I, kRequired>> {
  static ResultRef<I> Read(const void* reply) {
    return F::ObjectOfReference<I>(Remoting::ReadInterfaceFromReply(reply));
  }
};

template <>
struct ReplyForm<F::Reference> {
  static InterfaceRef Read(const void* reply) { return Remoting::ReadInterfaceFromReply(reply); }
};

// Zeros a request that carried a secret, before it is freed.
void WipeRequest(FastRequest& request) noexcept;

template <typename... A>
constexpr bool kCarriesSecret = (std::is_same_v<A, F::Secret> || ...);

// The member call of a proxy that keeps no direct handle: within this
// process the call still asks for one, and the handle the reply brings is
// taken off the reply and dropped, so every call goes through the target.
void InvokeWithoutHandle(RemoteObjectProxy& proxy, FastRequest& request,
                         Remoting::ReplyBlock& reply);

// The member call of M through `proxy` with `arguments` in M's argument
// order; kKeepHandle false sends it as InvokeWithoutHandle does.
template <typename M, bool kKeepHandle = true, typename... P>
auto CallMember(RemoteObjectProxy& proxy, const P&... arguments) {
  using R = typename M::Result;
  if constexpr (std::is_same_v<R, F::WriteOnly>) {
    (void)proxy;
    ((void)arguments, ...);
    F::RefuseWriteOnly();
  } else {
    return [&]<typename... A>(std::tuple<A...>*) {
      static_assert(sizeof...(A) == sizeof...(P), "one value per argument of the member");
      RequestSize size;
      (RequestForm<A>::Measure(size, arguments), ...);
      FastRequest request =
          sizeof...(A) == 0
              ? FastRequest(proxy.ObjectWord(), proxy.InterfaceId(), M::kId)
              : FastRequest(proxy.ObjectWord(), proxy.InterfaceId(), M::kId, size.fixed,
                            static_cast<uint8_t>(size.ids), size.variable);
      struct Wiper {
        FastRequest& request;
        ~Wiper() {
          if constexpr (kCarriesSecret<A...>) WipeRequest(request);
        }
      } wipe{request};
      if constexpr (sizeof...(A) != 0) {
        RequestCursor cursor{request, request.FixedPart(), 0, request.VariableData()};
        (RequestForm<A>::Write(cursor, arguments), ...);
      }
      Remoting::ReplyBlock reply;
      if constexpr (kKeepHandle) {
        proxy.Invoke(request, reply);
      } else {
        InvokeWithoutHandle(proxy, request, reply);
      }
      return ReplyForm<R>::Read(reply.Get());
    }(static_cast<typename M::Arguments*>(nullptr));
  }
}

}  // namespace Processor::Proxies
