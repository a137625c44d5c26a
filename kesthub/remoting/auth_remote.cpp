/*
 * Carries client authentication across a module boundary in two halves that meet at the remotable
 * interfaces. The adapters wrap a remote reference as a local provider or handler and turn
 * exceptions into failure values; a provider adapter's CreateHandler yields a handler adapter in
 * turn. The Remote functions build a request block, hand it to CallFastInvoke with the smallest
 * reply size they accept, and read the result from byte 20 on. Unlike the adapters, they let
 * errors propagate to the caller.
 */
#include "remoting/auth_remote.h"

#include <cstring>
#include <new>

#include "boundary/error_block.h"
#include "core/error.h"
#include "core/trace.h"
#include "kesthub/kesthub.h"

namespace Processor::Network {
namespace {

constexpr uint32_t kFastInvokeHeader = 32;
constexpr uint32_t kValueKindEmpty = 8;
constexpr uint32_t kValueKindBinary = 10;
// Fast-reply forms: the fixed part of each result.
constexpr uint32_t kReplyByteEnd = 21;
// The mark at byte 20 is followed by two words, so this form ends at 21 + 8 = 29.
constexpr uint32_t kReplyObjectEnd = 29;
constexpr uint32_t kReplyWordEnd = 24;
// A 16-byte value record starting at byte 20; the data it counts lies behind it.
constexpr uint32_t kReplyValueEnd = 36;

using Reply = FastReplyBlock;

uint32_t WordCall(const FastInvokeTarget& target, uint32_t memberId) {
  std::vector<uint8_t> request = MakeNoArgumentRequest(target, memberId);
  Reply reply;
  // The minimum of 24 covers the word at bytes 20 to 23, so the read below needs no size check of
  // its own.
  if (!CallFastInvoke(target, memberId, request, reply, kReplyWordEnd)) return 0;
  return GetWord(reply.Bytes() + 20);
}

class RemoteHandlerAdapter final : public ClientAuthHandler {
 public:
  explicit RemoteHandlerAdapter(ResultRef<Duvoviroz::ClientAuthHandler> remote)
      : remote_(std::move(remote)) {}

  uint32_t GetMaxTokenSize() override {
    try {
      return remote_->GetMaxTokenSize();
    } catch (...) {
      TraceFailure();
      return 0;
    }
  }

  // On entry outputLength holds the capacity of output, on return the token's size, which is 0 on
  // each failure that has a length to set.
  uint32_t Step(const uint8_t* input, uint32_t inputLength, uint8_t* output,
                uint32_t* outputLength) override {
    if (outputLength == nullptr) return kStepFailed;
    std::vector<uint8_t> answer;
    try {
      answer = remote_->Step(input, inputLength);
    } catch (...) {
      TraceFailure();
      *outputLength = 0;
      return kStepFailed;
    }
    size_t token = answer.empty() ? 0 : answer.size() - 1;
    // The first answer byte is the result, so {1, 5, 6} carries a two-byte token: it fits a
    // capacity of 2, while a capacity of 1 gives kStepFailed. The copy comes after all these
    // checks, so a refused answer leaves output untouched.
    if (answer.empty() || token > *outputLength || (token != 0 && output == nullptr) ||
        answer[0] > kStepFailed) {
      *outputLength = 0;
      return kStepFailed;
    }
    if (token != 0) std::memcpy(output, answer.data() + 1, token);
    *outputLength = static_cast<uint32_t>(token);
    return answer[0];
  }

  // The adapter must have come from new, and nothing may use it after this call.
  void Delete() noexcept override { delete this; }

 private:
  // Call this only from inside a catch block: the bare throw picks up the exception being handled,
  // and with none active it would terminate the process. Exceptions of other types are swallowed
  // without a trace.
  static void TraceFailure() noexcept {
    try {
      throw;
    } catch (const Common::Error& error) {
      TraceMessage(kTraceError, error.Record());
    } catch (...) {
    }
  }

  ResultRef<Duvoviroz::ClientAuthHandler> remote_;
};

class RemoteProviderAdapter final : public ClientAuthProvider {
 public:
  explicit RemoteProviderAdapter(ResultRef<Duvoviroz::ClientAuthProvider> remote)
      : remote_(std::move(remote)) {}

  void Delete() noexcept override { delete this; }

  uint16_t GetPackages() override {
    try {
      // Bits above the low 16 are dropped, so 0x10003 comes back as 3.
      return static_cast<uint16_t>(remote_->GetPackages());
    } catch (const Common::Error& error) {
      TraceMessage(kTraceError, error.Record());
      return 0;
    } catch (...) {
      return 0;
    }
  }

  ClientAuthHandler* CreateHandler(uint32_t package, const char16_t* target, const char16_t*,
                                   const char16_t*) override {
    try {
      ResultRef<Duvoviroz::ClientAuthHandler> handler = remote_->CreateHandler(package, target);
      // An empty remote reference becomes null here, so no adapter is made around nothing.
      if (!handler) return nullptr;
      // The new adapter holds its own remote reference and does not need this provider adapter to
      // stay alive.
      return new RemoteHandlerAdapter(std::move(handler));
    } catch (const Common::Error& error) {
      TraceMessage(kTraceError, error.Record());
      return nullptr;
    } catch (...) {
      return nullptr;
    }
  }

 private:
  ResultRef<Duvoviroz::ClientAuthProvider> remote_;
};

}  // namespace

ClientAuthProvider* AdaptClientAuthProvider(const InterfaceRef& remote) {
  try {
    ResultRef<Duvoviroz::ClientAuthProvider> provider =
        QueryInterface<Duvoviroz::ClientAuthProvider>(remote);
    if (!provider) return nullptr;
    return new RemoteProviderAdapter(std::move(provider));
  } catch (...) {
    // A cast or allocation that throws looks the same to the caller as a remote without the
    // interface.
    return nullptr;
  }
}

ClientAuthHandler* AdaptClientAuthHandler(const InterfaceRef& remote) {
  try {
    ResultRef<Duvoviroz::ClientAuthHandler> handler =
        QueryInterface<Duvoviroz::ClientAuthHandler>(remote);
    if (!handler) return nullptr;
    return new RemoteHandlerAdapter(std::move(handler));
  } catch (...) {
    return nullptr;
  }
}

std::vector<uint8_t> MakeNoArgumentRequest(const FastInvokeTarget& target, uint32_t memberId) {
  return MakeFastInvokeRequest(target, memberId, 0, kFastInvokeHeader);
}

// {u32 package, u32 unit count} and the target's UTF-16 units, without a
// terminator; a null target is the empty text.
std::vector<uint8_t> MakeCreateHandlerRequest(const FastInvokeTarget& target, uint32_t package,
                                              const char16_t* targetName) {
  size_t units = 0;
  if (targetName != nullptr) {
    while (targetName[units] != u'\0') ++units;
  }
  // Bounds the count before the sum below is narrowed: 40 + 2 * units must fit in 32 bits, or the
  // buffer would be smaller than the text written to it.
  if (units > (UINT32_MAX - kFastInvokeHeader - 8) / 2) ThrowMalformedBlock(BlockFault::kPayloadTooShort);
  auto total = static_cast<uint32_t>(kFastInvokeHeader + 8 + 2 * units);
  // The 8 counts just the two fixed words, the total the text as well: "ab" gives 32 + 8 + 4 = 44.
  std::vector<uint8_t> b =
      MakeFastInvokeRequest(target, Duvoviroz::ClientAuthProvider::kCreateHandlerId, 8, total);
  PutWord(b, 32, package);
  PutWord(b, 36, static_cast<uint32_t>(units));
  for (size_t i = 0; i < units; ++i) {
    // Each unit goes out low byte first, whatever the byte order of the host.
    b[40 + 2 * i] = static_cast<uint8_t>(targetName[i]);
    b[41 + 2 * i] = static_cast<uint8_t>(targetName[i] >> 8);
  }
  return b;
}

// The input as a binary value record (kind, byte count at +8) and its bytes.
std::vector<uint8_t> MakeStepRequest(const FastInvokeTarget& target, const uint8_t* input,
                                     uint32_t length) {
  // Keeps 48 + length from wrapping, which would make the buffer too small for the copy below.
  if (length > UINT32_MAX - kFastInvokeHeader - 16) ThrowMalformedBlock(BlockFault::kPayloadTooShort);
  uint32_t total = kFastInvokeHeader + 16 + length;
  std::vector<uint8_t> b =
      MakeFastInvokeRequest(target, Duvoviroz::ClientAuthHandler::kStepId, 16, total);
  PutWord(b, 32, kValueKindBinary);
  PutWord(b, 40, length);
  // input may be null when length is 0, and memcpy must not be given a null pointer even then.
  if (length != 0) std::memcpy(b.data() + 48, input, length);
  return b;
}

uint32_t RemoteGetPackages(const FastInvokeTarget& target) {
  return WordCall(target, Duvoviroz::ClientAuthProvider::kGetPackagesId);
}

uint32_t RemoteGetMaxTokenSize(const FastInvokeTarget& target) {
  return WordCall(target, Duvoviroz::ClientAuthHandler::kGetMaxTokenSizeId);
}

KestrumObjectRef RemoteCreateHandler(const FastInvokeTarget& target, uint32_t package,
                                     const char16_t* targetName) {
  std::vector<uint8_t> request = MakeCreateHandlerRequest(target, package, targetName);
  Reply reply;
  KestrumObjectRef none = {0, 0};
  // Only the mark is demanded here, because a reply without an object ends at byte 21. The longer
  // form is checked once the mark is known.
  if (!CallFastInvoke(target, Duvoviroz::ClientAuthProvider::kCreateHandlerId, request, reply,
            kReplyByteEnd)) {
    return none;
  }
  const uint8_t* bytes = reply.Bytes();
  // A zero mark says an object follows.
  if (bytes[20] != 0) return none;
  if (reply.Size() < kReplyObjectEnd) ThrowMalformedBlock(BlockFault::kPayloadTooShort);
  return KestrumObjectRef{GetWord(bytes + 21), GetWord(bytes + 25)};
}

std::vector<uint8_t> RemoteStep(const FastInvokeTarget& target, const uint8_t* input,
                                uint32_t length) {
  std::vector<uint8_t> request = MakeStepRequest(target, input, length);
  Reply reply;
  if (!CallFastInvoke(target, Duvoviroz::ClientAuthHandler::kStepId, request, reply, kReplyValueEnd)) {
    return {};
  }
  const uint8_t* bytes = reply.Bytes();
  uint32_t size = reply.Size();
  uint32_t kind = GetWord(bytes + 20);
  if (kind == kValueKindEmpty) return {};
  if (kind != kValueKindBinary) ThrowMalformedBlock(BlockFault::kPayloadTooShort);
  uint32_t n = GetWord(bytes + 28);
  // The bytes follow the object ids the reply says it carries.
  uint64_t offset = kReplyValueEnd + 8ull * bytes[15];
  // The offset is compared first, so that size - offset cannot wrap. With three ids the bytes
  // start at 36 + 24 = 60, and a 36-byte reply is refused even if n is 0.
  if (offset > size || n > size - offset) ThrowMalformedBlock(BlockFault::kPayloadTooShort);
  // Copied out, because bytes points into the reply, which is local to this call.
  return std::vector<uint8_t>(bytes + offset, bytes + offset + n);
}

}  // namespace Processor::Network
