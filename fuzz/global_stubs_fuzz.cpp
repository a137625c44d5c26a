// Feeds arbitrary bytes to the stub tables of the Global family, the stream
// error accessor, the shared-object accessors, the enumerator and
// expression families (StubWorld's tables 9 and on), the value forwarder,
// the interface factory and the remote faces of a context and a chunk
// (RegisterChunk, FindChunk, HoldChunk, ReviveChunk): the first byte picks the
// table, the second its row, the rest is the received fast-invoke request
// (43010) that row's invoker decodes. The same request also goes to the
// reader of CreateFileVersion's text argument and, when it yields a text,
// to the version reader and formatting. Every answer is a reply or an
// error block (0x120018 the expected refusal); a crash, hang, or read
// outside the bytes is a fault. Seeds: the golden request of every row.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "fuzz/stub_table_fuzz_support.h"
#include "global/file_version.h"
#include "global/global_stubs.h"
#include "kesthub/kesthub.h"
#include "proxies/proxies_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Processor::testing::StubWorld* world = [] {
    Processor::testing::StubWorld::Start();
    return new Processor::testing::StubWorld;
  }();
  const std::vector<uint8_t> request = fuzz::DispatchStubInput(*world, data, size);
  if (request.empty()) return 0;
  try {
    const std::string_view text =
        Kestrum::ReadNarrowTextArgument(request.data(), static_cast<uint32_t>(request.size()));
    (void)Kestrum::ReadVersionNumbers(text);
    if (text.size() < 64) (void)Kestrum::CreateFileVersion(text);
  } catch (const Common::Error&) {
  }
  return 0;
}
