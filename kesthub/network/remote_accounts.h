// The remote agent's account store: one registry value per user under
// HKEY_LOCAL_MACHINE "Software\Tolvend\Outpost\Accounts", holding a 4-byte
// salt and a salted, iterated MD5 digest of the password. Another program
// writes the store; this side only checks, so the format binds byte for
// byte. Used by the plain server handlers of the older system family.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Processor::Network {

constexpr const char* kAccountStoreKey = "Software\\Tolvend\\Outpost\\Accounts";
constexpr size_t kAccountValueSize = 20;

// Whether `user` has an account whose digest matches `password`; with a
// null password, whether the account exists. Every failure (no key, no
// value, wrong type or size, wrong password, an empty user) is false.
// Thread-safe: any thread.
bool CheckAccount(const char16_t* user, const char16_t* password);

// The store's digest: MD5-crypt over the raw salt in value[0..3], written
// raw into value[4..19]. `password` is the first `length` bytes of the
// password's UTF-16LE form (as many bytes as the text has code units: the
// writer's convention).
void AccountDigest(uint8_t value[kAccountValueSize], const uint8_t* password, size_t length);

}  // namespace Processor::Network
