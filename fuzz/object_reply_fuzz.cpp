// Feeds arbitrary replies to the client side's reply readers, as a served
// object or a peer hands them back: the first byte picks the reader, the
// rest is the reply. The size word is lowered to the bytes there, as the
// connection that delivered the reply guarantees. 0x120018, 0x120019 or a
// carried error are expected outcomes; a crash, hang, leak or read outside
// the bytes is a fault. Add a reader by adding a row to kReaders.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "bus/object_table.h"
#include "core/error.h"
#include "kesthub/kesthub.h"
#include "proxies/prepare_provider_proxy.h"
#include "proxies/value_proxies.h"
#include "remoting/fast_reply_readers.h"
#include "remoting/proxy_test_support.h"
#include "remoting/remote_class_info.h"
#include "remoting/remote_client_test_support.h"
#include "remoting/remote_requests.h"
#include "remoting/remoting_test_support.h"

namespace {

using namespace Processor::Remoting;

struct ReaderRow {
  const char* name;
  void (*read)(const void* reply);
};

// The member layer's readers fill a fresh class info or holder whose
// target's server answers nothing (its releases go nowhere).
Processor::testing::TestTarget* SilentTarget() {
  static Processor::testing::TestTarget* target = [] {
    Processor::testing::Wire().record = false;
    Processor::testing::Wire().SetAnswer(
        [](int, const KestrumTaggedBlock*, KestrumTaggedBlock**) { return false; });
    SetMemberRebinderForTest(&Processor::testing::LoopbackRebinder);
    return new Processor::testing::TestTarget({0x80000009, 0});
  }();
  return target;
}
void ReadIntoClassInfo(const void* reply, std::string_view asked) {
  Processor::ResultRef<RemoteClassInfo> info = RemoteClassInfo::Make({SilentTarget(), 0, 0});
  ReadClassReply(static_cast<const KestrumTaggedBlock*>(reply), *info, SilentTarget(), asked);
}

// The reply a holder's QueryInterface entry hands back: a KestrumAlloc copy
// of the fuzzed bytes (at least the header), freed by the sender.
const void* g_heldReply = nullptr;
void HandHeldReply(const KestrumTaggedBlock*, KestrumTaggedBlock** out) {
  uint32_t size;
  std::memcpy(&size, static_cast<const uint8_t*>(g_heldReply) + 4, 4);
  if (size < 12) size = 12;
  void* copy = KestrumAlloc(size);
  if (copy == nullptr) return;
  std::memcpy(copy, g_heldReply, size);
  *out = static_cast<KestrumTaggedBlock*>(copy);
}
bool CountAnyReference(const KestrumTaggedBlock*, KestrumTaggedBlock**) { return true; }
void QueryHolder(const void* reply) {
  KestrumHandlerTable table{};
  table.queryInterface = &HandHeldReply;
  table.addReference = &CountAnyReference;
  g_heldReply = reply;
  KestrumObjectRef answer{};
  RemoteQueryInterface(&table, {0x80000009, 0x1234}, 0x5555, answer);
}

// A reply taken through the value proxies themselves (their calls carry no
// argument ids, so nothing accumulates between inputs): one target, one
// proxy of each kind, for the whole run.
Processor::testing::RecordingTarget* ValueTarget(const void* reply) {
  static Processor::testing::RecordingTarget* target = [] {
    auto* made = new Processor::testing::RecordingTarget({1, 0}, 2);
    made->AddRef();
    return made;
  }();
  Processor::testing::CurrentTarget() = target;
  target->requests.clear();
  target->replies.clear();
  const auto* bytes = static_cast<const uint8_t*>(reply);
  uint32_t size;
  std::memcpy(&size, bytes + 4, 4);
  target->replies.emplace_back(bytes, bytes + (size < 12 ? 12 : size));
  return target;
}

void ThroughValueProxy(const void* reply) {
  static auto* proxy = new Processor::Proxies::ValueConvertibleProxy(ValueTarget(reply));
  (void)ValueTarget(reply);
  (void)proxy->GetValue(Processor::TLong);
}

void ThroughFactoryProxy(const void* reply) {
  static auto* proxy = new Processor::Proxies::InterfaceFactoryProxy(ValueTarget(reply));
  (void)ValueTarget(reply);
  (void)proxy->CreateInstance(0x55aa55aa, Processor::Variant(int32_t{1}));
}

const ReaderRow kReaders[] = {
    {"bool", [](const void* r) { ReadBoolFromReply(r); }},
    {"ulong", [](const void* r) { ReadULongFromReply(r); }},
    {"ulong64", [](const void* r) { ReadULong64FromReply(r); }},
    {"text", [](const void* r) { ReadFastReplyText(r); }},
    {"identifier", [](const void* r) { ReadIdentifierFromReply(r); }},
    {"interface", [](const void* r) { ReadInterfaceFromReply(r); }},
    {"variant", [](const void* r) { ReadVariantFromReply(r); }},
    {"invoke", [](const void* r) { ReadInvokeReply(r); }},
    {"class", [](const void* r) { ReadIntoClassInfo(r, {}); }},
    {"class by name", [](const void* r) { ReadIntoClassInfo(r, "Asked"); }},
    {"member", [](const void* r) {
       Processor::ResultRef<MemberHolder> holder =
           Processor::ResultRef<MemberHolder>::Adopt(new MemberHolder("Asked"));
       ReadMemberReply(static_cast<const KestrumTaggedBlock*>(r), *holder, SilentTarget());
     }},
    {"query interface", &QueryHolder},
    {"value proxy", &ThroughValueProxy},
    {"factory proxy", &ThroughFactoryProxy},
    // Through the enumerator factory, by the resolved reference's route.
    {"enumerator", [](const void* r) { Processor::Proxies::ReadEnumeratorFromReply(r); }},
};
constexpr size_t kReaderCount = sizeof kReaders / sizeof kReaders[0];

// Ids in replies resolve in a table of the harness's own.
Processor::ObjectTable& Table() {
  static Processor::ObjectTable* table = Processor::testing::FreshServedTable().Detach();
  return *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ReaderRow& row = kReaders[data[0] % kReaderCount];
  const size_t length = size - 1;
  // A block holds at least its header; what the input lacks is zero.
  const size_t held = length < 12 ? 12 : length;
  auto* reply = static_cast<uint8_t*>(KestrumAlloc(static_cast<uint32_t>(held)));
  if (reply == nullptr) return 0;
  std::memset(reply, 0, held);
  std::memcpy(reply, data + 1, length);
  uint32_t word;
  std::memcpy(&word, reply + 4, 4);
  if (word > held) {
    word = static_cast<uint32_t>(held);
    std::memcpy(reply + 4, &word, 4);
  }
  Processor::ServingTableScope scope(Table());
  try {
    row.read(reply);
  } catch (const Common::Error&) {
  }
  KestrumFree(reply);
  return 0;
}
