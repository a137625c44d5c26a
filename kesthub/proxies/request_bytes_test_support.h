// The request and reply bytes the proxies' tests write and read by hand:
// little-endian words, UTF-16 units, a request head whose size word Done
// patches, and a reply a test holds and frees. Tests only; any thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "boundary/error_block.h"
#include "kesthub/kesthub.h"
#include "remoting/proxy_test_support.h"

namespace Processor::testing {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Put64(Bytes& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v));
  Put32(b, static_cast<uint32_t>(v >> 32));
}
inline void PutUnits(Bytes& b, std::u16string_view text) {
  for (char16_t u : text) {
    b.push_back(static_cast<uint8_t>(u));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
}
inline void PutBytes(Bytes& b, std::string_view text) { b.insert(b.end(), text.begin(), text.end()); }
inline uint32_t Load32(const uint8_t* at) {
  uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A request head: {43010, size (patched by Done), 0, word, interface,
// member, descriptor {fixed, 0, ids, 0, 0...}}.
inline Bytes Head(uint32_t word, uint32_t interfaceId, uint32_t member, uint16_t fixed, uint8_t ids) {
  Bytes b;
  for (uint32_t w : {43010u, 0u, 0u, word, interfaceId, member}) Put32(b, w);
  b.push_back(static_cast<uint8_t>(fixed));
  b.push_back(static_cast<uint8_t>(fixed >> 8));
  b.push_back(0);
  b.push_back(ids);
  Put32(b, 0);
  return b;
}
inline Bytes Done(Bytes b) {
  const auto size = static_cast<uint32_t>(b.size());
  std::memcpy(b.data() + 4, &size, 4);
  return b;
}

// A reply slot a test hands to a stub or a dispatcher; frees what it holds.
struct ReplySlot {
  KestrumTaggedBlock* block = nullptr;
  ReplySlot() = default;
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() { Reset(); }
  void Reset() {
    KestrumFree(block);
    block = nullptr;
  }
  Bytes Get() const {
    if (block == nullptr) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(block);
    return Bytes(p, p + block->size);
  }
  // The code of the error the reply carries; 0 for a reply without one.
  uint32_t ErrorCode() const {
    return ErrorCodeOf([&] { ThrowIfErrorReply(block); });
  }
};

}  // namespace Processor::testing
