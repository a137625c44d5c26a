// Feeds arbitrary bytes to the stub tables of the export and collection
// families: the first byte picks the table, the second its row, the rest is
// the received fast-invoke request (43010) that row's invoker decodes
// (values, optional values, object ids, the parent-id enumerator through
// the enumerator factory). Every answer is a reply or an error block
// (0x120018 the expected refusal); a crash, hang, or read outside the bytes
// is a fault. Seeds: requests of the families' rows.
#include <cstddef>
#include <cstdint>

#include "fuzz/stub_table_fuzz_support.h"
#include "kesthub/kesthub.h"
#include "proxies/family_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Processor::testing::FamilyWorld* world = [] {
    Processor::testing::FamilyWorld::Start();
    return new Processor::testing::FamilyWorld;
  }();
  if (fuzz::DispatchStubInput(*world, data, size).empty()) return 0;
  // Many Adds would grow the served collection without end.
  if (world->collection->Count() > 64) world->collection->Clear();
  return 0;
}
