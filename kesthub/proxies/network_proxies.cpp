/*
 * Sends one authentication step to the remote handler as a binary value and unpacks its binary
 * answer into a byte vector.
 */
#include "proxies/network_proxies.h"

#include "core/binary_buffer.h"
#include "remoting/block_check.h"

namespace Processor::Proxies {

std::vector<uint8_t> ClientAuthHandlerProxy::Step(const uint8_t* input, uint32_t length) {
  // A null input sends zero bytes, whatever length says.
  const Variant sent(BinaryBuffer::Copy(input, input != nullptr ? length : 0));
  const Variant answer = Call<M::Step>(sent);
  if (answer.Tag() == TEmpty) return {};
  if (answer.Tag() != TBinary) Protocol::ThrowCorrupted();
  const BinaryRef bytes = answer.ToBinary();
  if (!bytes || bytes->Size() == 0) return {};
  return std::vector<uint8_t>(bytes->Data(), bytes->Data() + bytes->Size());
}

}  // namespace Processor::Proxies
