// What the stub-table harnesses share: one input is {table byte, row byte,
// the received fast-invoke request (43010)}; the request goes to the
// world's dispatcher as an exact copy (so a read one byte past it is
// caught), and the answer must be a reply (44011) or an error block
// (44010). An object result's registration is given back, so the served
// table stays small over a long run. Harnesses only; one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boundary/fast_reply.h"
#include "boundary/object_ids.h"
#include "kesthub/kesthub.h"

namespace fuzz {

// The request of the input, after the world has answered it; empty when
// the input is too short or too long to run (or carries no request).
template <typename World>
std::vector<uint8_t> DispatchStubInput(World& world, const uint8_t* data, size_t size) {
  if (size < 2 || size > 1u << 16) return {};
  std::vector<uint8_t> request(data + 2, data + size);
  KestrumTaggedBlock* reply = nullptr;
  world.Dispatch(data[0], data[1], request.data(), static_cast<uint32_t>(request.size()), &reply);
  if (reply != nullptr && (reply->size < 12 || (reply->code != 44011 && reply->code != 44010))) {
    __builtin_trap();
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(reply);
  if (reply != nullptr && reply->code == 44011 && reply->size == kFastObjectReplySize && bytes[15] == 1) {
    KestrumObjectRef id;
    std::memcpy(&id, bytes + 21, 8);
    DestroyObjectId(id);
  }
  KestrumFree(reply);
  return request;
}

}  // namespace fuzz
