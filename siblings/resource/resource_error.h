// The errors the resource library reports, and their byte form: the
// serialised error record that libkesthub.so rebuilds into an ErrorRecord.
// Used by every part of the resource library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Resource {

// Codes of the resources area; the library reports the same codes for the
// same failures when it has no record of ours.
constexpr uint32_t kErrorRead = 0x40001;
constexpr uint32_t kErrorRewind = 0x40005;
constexpr uint32_t kErrorOpen = 0x40011;

// High half of every line tag raised here.
constexpr uint32_t kLineTagFile = 0x7e5a1c30;

// One failure: plain value, copied freely. `token` names what failed (a
// member, a path or a resource name) and is written as the narrow field
// "token".
struct ResourceError {
  uint32_t code = 0;
  uint32_t site = 0;
  std::string text;
  std::string token;
};

// Texts and tokens are cut (at a UTF-8 character boundary) to these sizes so
// that a record always fits the caller's buffer.
constexpr size_t kMaxErrorTextBytes = 1024;
constexpr size_t kMaxErrorTokenBytes = 1024;

// Writes the byte form of `error` into `buffer` (capacity bytes) and answers
// the number of bytes written; 0 when the error is empty (code 0) or the
// buffer is too small.
size_t SerializeError(const ResourceError& error, uint8_t* buffer, size_t capacity);

}  // namespace Resource
