// The plain authentication token as a peer sends it: user and password,
// each a NUL-ended UTF-16LE text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "network/auth_handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string user;
  std::u16string password;
  if (Processor::Network::ParsePlainToken(data, static_cast<uint32_t>(size), &user, &password)) {
    // Both texts come from inside the token.
    if ((user.size() + password.size()) * 2 > size) __builtin_trap();
  }
  return 0;
}
