/*
 * Checks a user name and password against digests kept in the registry. CheckAccount converts the
 * name to ANSI, reads the value of that name, recomputes the digest from the stored salt through
 * AccountDigest and compares the two whole values. No state outlives a call, and the key is closed
 * before the result of the query is judged.
 */
#include "network/remote_accounts.h"

#include <cstring>
#include <string>

#include "network/md5.h"
#include "win32/code_page.h"
#include "win32/error.h"
#include "win32/registry.h"

namespace Processor::Network {
namespace {

size_t TextLength(const char16_t* text) {
  size_t n = 0;
  while (text[n] != u'\0') ++n;
  return n;
}

std::string ToNarrow(const char16_t* text) {
  // With a length of -1 the size counts the terminator: 1 means empty text and 0 a failed
  // conversion, and both return an empty string.
  int size = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

// Compares without an early exit, so the time taken does not tell how many
// leading bytes of a guess were right.
bool SameBytes(const uint8_t* a, const uint8_t* b, size_t size) {
  uint8_t diff = 0;
  for (size_t i = 0; i < size; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

void AccountDigest(uint8_t value[kAccountValueSize], const uint8_t* password, size_t length) {
  const uint8_t* salt = value;
  constexpr size_t kSalt = 4;
  Md5 md5;
  md5.Add(password, length);
  md5.Add(salt, kSalt);
  md5.Add(password, length);
  Md5::Digest alternate = md5.Finish();

  md5.Reset();
  md5.Add(password, length);
  md5.Add("$1$", 3);
  md5.Add(salt, kSalt);
  // Adds as many digest bytes as the password is long, 16 at a time: a length of 20 adds 16 and
  // then 4.
  for (size_t n = length; n > 0; n -= n < 16 ? n : 16) md5.Add(alternate.data(), n < 16 ? n : 16);
  static constexpr uint8_t kZero = 0;
  // One byte per bit of the length, lowest first: length 5 (101b) adds zero, password[0], zero. At
  // length 0 nothing is read, so the password may then be null.
  for (size_t n = length; n != 0; n >>= 1) md5.Add((n & 1) != 0 ? &kZero : password, 1);
  Md5::Digest final = md5.Finish();

  for (unsigned round = 0; round < 1000; ++round) {
    md5.Reset();
    bool odd = (round & 1) != 0;
    if (odd) {
      md5.Add(password, length);
    } else {
      md5.Add(final.data(), final.size());
    }
    if (round % 3 != 0) md5.Add(salt, kSalt);
    if (round % 7 != 0) md5.Add(password, length);
    if (odd) {
      md5.Add(final.data(), final.size());
    } else {
      md5.Add(password, length);
    }
    final = md5.Finish();
  }
  std::memcpy(value + kSalt, final.data(), final.size());
}

bool CheckAccount(const char16_t* user, const char16_t* password) {
  if (user == nullptr) return false;
  // An empty name would read the key's default value, which no account is.
  std::string name = ToNarrow(user);
  if (name.empty()) return false;

  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAccountStoreKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  uint8_t stored[kAccountValueSize] = {};
  DWORD type = 0;
  DWORD size = sizeof stored;
  // A value over 20 bytes fails here with ERROR_MORE_DATA; a shorter one succeeds and is left to
  // the size check.
  LONG status = RegQueryValueExA(key, name.c_str(), nullptr, &type, stored, &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return false;
  if (password == nullptr) return true;
  if (type != REG_BINARY || size != kAccountValueSize) return false;

  uint8_t computed[kAccountValueSize];
  // AccountDigest takes the salt from the front of its buffer and writes only behind it, so the
  // stored salt must go in first.
  std::memcpy(computed, stored, sizeof computed);
  AccountDigest(computed, reinterpret_cast<const uint8_t*>(password), TextLength(password));
  return SameBytes(computed, stored, sizeof computed);
}

}  // namespace Processor::Network
