/*
 * Turns each operation on a remote computer identifier into one request block, sends it with
 * CallFastInvoke and reads the result from offset 20 of the reply. The minimum size handed to
 * CallFastInvoke covers the fixed part of the result, so the fixed fields can be read without
 * another check; only the name, whose length varies, is checked here. A call without a reply gives
 * a default value instead of an error. Connect also registers a logon before sending and takes the
 * registration back if the call throws.
 */
#include "remoting/computer_identifier_calls.h"

#include <cstring>

#include "boundary/error_block.h"
#include "boundary/object_ids.h"
#include "interfaces/interface_cast.h"

namespace Processor::Network {
namespace {

constexpr uint32_t kIsAvailableId = 0xf92205a4;
constexpr uint32_t kNameId = 0xacca2618;
constexpr uint32_t kIsProtocolSupportedId = 0xc2ae55a8;
constexpr uint32_t kGetCommonVersionId = 0x08c102a3;
constexpr uint32_t kConnectId = 0xc89a252f;

constexpr uint32_t kHead = 32;
// Results begin at offset 20, so these ends allow 1, 4 and 8 bytes.
constexpr uint32_t kBoolEnd = 21;
constexpr uint32_t kWordEnd = 24;
constexpr uint32_t kLong64End = 28;

bool BoolCall(const FastInvokeTarget& target, uint32_t memberId, std::vector<uint8_t>& request) {
  FastReplyBlock reply;
  if (!CallFastInvoke(target, memberId, request, reply, kBoolEnd)) return false;
  return reply.Bytes()[20] != 0;
}

}  // namespace

std::vector<uint8_t> MakeVersionRequest(const FastInvokeTarget& target, uint32_t memberId,
                                        uint32_t protocol, uint32_t minVersion, uint32_t version) {
  std::vector<uint8_t> b = MakeFastInvokeRequest(target, memberId, 12, kHead + 12);
  PutWord(b, 32, protocol);
  PutWord(b, 36, minVersion);
  PutWord(b, 40, version);
  return b;
}

// The three numbers, the no-logon byte, then the logon's reference.
std::vector<uint8_t> MakeConnectRequest(const FastInvokeTarget& target, uint32_t protocol,
                                        uint32_t minVersion, uint32_t version,
                                        KestrumObjectRef logon, bool hasLogon) {
  // The argument length is 13 either way, three words and one byte. The 8-byte reference is
  // counted separately, which gives 45 bytes without a logon and 53 with one.
  std::vector<uint8_t> b =
      MakeFastInvokeRequest(target, kConnectId, 13, hasLogon ? kHead + 21 : kHead + 13,
                            hasLogon ? 1 : 0);
  PutWord(b, 32, protocol);
  PutWord(b, 36, minVersion);
  PutWord(b, 40, version);
  b[44] = hasLogon ? 0 : 1;
  if (hasLogon) {
    PutWord(b, 45, logon.id);
    PutWord(b, 49, logon.high);
  }
  return b;
}

bool RemoteIsAvailable(const FastInvokeTarget& target) {
  std::vector<uint8_t> request = MakeFastInvokeRequest(target, kIsAvailableId, 0, kHead);
  return BoolCall(target, kIsAvailableId, request);
}

Processor::String RemoteComputerName(const FastInvokeTarget& target) {
  std::vector<uint8_t> request = MakeFastInvokeRequest(target, kNameId, 0, kHead);
  FastReplyBlock reply;
  if (!CallFastInvoke(target, kNameId, request, reply, kWordEnd)) return {};
  const uint8_t* bytes = reply.Bytes();
  const uint32_t size = reply.Size();
  const uint32_t units = GetWord(bytes + 20);
  // The characters follow the object ids the reply says it carries.
  const uint64_t offset = kWordEnd + 8ull * bytes[15];
  // The offset is tested first so that the subtraction cannot go below zero. Dividing the space
  // instead of doubling the count avoids overflow: a 26-byte reply without ids has room for (26 -
  // 24) / 2 = 1 unit, so a count of 9 is refused.
  if (offset > size || units > (size - offset) / 2) {
    ThrowMalformedBlock(BlockFault::kPayloadTooShort);
  }
  std::u16string text(units, u'\0');
  if (units != 0) std::memcpy(text.data(), bytes + offset, 2 * size_t{units});
  return Processor::String(text.data(), static_cast<int32_t>(units));
}

bool RemoteIsProtocolSupported(const FastInvokeTarget& target, uint32_t protocol,
                               uint32_t minVersion, uint32_t version) {
  std::vector<uint8_t> request =
      MakeVersionRequest(target, kIsProtocolSupportedId, protocol, minVersion, version);
  return BoolCall(target, kIsProtocolSupportedId, request);
}

uint32_t RemoteGetCommonVersion(const FastInvokeTarget& target, uint32_t protocol,
                                uint32_t minVersion, uint32_t version) {
  std::vector<uint8_t> request =
      MakeVersionRequest(target, kGetCommonVersionId, protocol, minVersion, version);
  FastReplyBlock reply;
  // A peer that answers 0 looks the same to the caller as no reply.
  if (!CallFastInvoke(target, kGetCommonVersionId, request, reply, kWordEnd)) return 0;
  return GetWord(reply.Bytes() + 20);
}

int64_t RemoteConnect(const FastInvokeTarget& target, uint32_t protocol, uint32_t minVersion,
                      uint32_t version, Kestrum::Logon* logon) {
  KestrumObjectRef id{0, 0};
  if (logon != nullptr) id = RegisterObjectId(MakeInterfaceRef<Kestrum::Logon>(logon));
  std::vector<uint8_t> request =
      MakeConnectRequest(target, protocol, minVersion, version, id, logon != nullptr);
  try {
    FastReplyBlock reply;
    // No reply made no socket: -1, never 0, which would name a descriptor.
    if (!CallFastInvoke(target, kConnectId, request, reply, kLong64End)) return -1;
    const uint8_t* bytes = reply.Bytes();
    // The low word comes first. Both halves are widened unsigned before joining, so eight 0xff
    // bytes give -1 and the low half cannot spread its sign into the high one.
    return static_cast<int64_t>(uint64_t{GetWord(bytes + 20)} | uint64_t{GetWord(bytes + 24)} << 32);
  } catch (...) {
    // The peer never got the reference it was handed: give it back.
    DestroyObjectId(id);
    throw;
  }
}

}  // namespace Processor::Network
