// Feeds arbitrary bytes to the stub tables of the export and collection
// families: the first byte picks the table, the second its row, the rest is
// the received fast-invoke request (43010) that row's invoker decodes
// (values, optional values, object ids, the parent-id enumerator through
// the enumerator factory). Every answer is a reply or an error block
// (0x120018 the expected refusal); a crash, hang, or read outside the bytes
// is a fault. Seeds: requests of the families' rows.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "boundary/object_ids.h"
#include "core/startup_steps.h"
#include "kesthub/kesthub.h"
#include "proxies/family_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Processor::testing::FamilyWorld* world = [] {
    Processor::StartupObjectProtocol();
    Processor::StartupDefaultObjectTable();
    Processor::StartupInstanceConstruction();
    return new Processor::testing::FamilyWorld;
  }();
  if (size < 2 || size > 1u << 16) return 0;
  // An exact copy, so a read one byte past the request is caught.
  std::vector<uint8_t> request(data + 2, data + size);
  KestrumTaggedBlock* reply = nullptr;
  world->Dispatch(data[0], data[1], request.data(), static_cast<uint32_t>(request.size()), &reply);
  if (reply != nullptr && (reply->size < 12 || (reply->code != 44011 && reply->code != 44010))) {
    __builtin_trap();
  }
  // An object result's registration goes back, so the table stays small.
  if (reply != nullptr && reply->code == 44011 && reply->size == 29) {
    KestrumObjectRef id;
    std::memcpy(&id, reinterpret_cast<const uint8_t*>(reply) + 21, 8);
    DestroyObjectId(id);
  }
  // Many Adds would grow the served collection without end.
  if (world->collection->Count() > 64) world->collection->Clear();
  KestrumFree(reply);
  return 0;
}
