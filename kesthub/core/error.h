// The exceptions that carry error records inside the library, the line-tag
// convention of raising sites, and the raisers many sites share. Nothing of
// this family crosses an exported function, a handler table, a thread entry
// or a callback: the boundary turns it into an error block or a trace line.
#pragma once

#include <cstdint>

#include "core/error_record.h"

namespace Common {

// An error raised inside the library: exactly one counted record, nothing
// else. Copying shares the record (its count rises); a handler for
// Common::Error catches every class of the family. Any thread.
class Error {
 public:
  explicit Error(ErrorRecordRef record) noexcept : record_(std::move(record)) {}
  // A plain record.
  Error(uint32_t a, uint32_t b, uint32_t code) noexcept : record_(MakeError(a, b, code)) {}
  // A record with a UTF-16 text (often a message-table text).
  Error(uint32_t a, uint32_t b, uint32_t code, const char16_t* text) noexcept
      : record_(MakeErrorWithText(a, b, code, text)) {}
  Error(uint64_t lineTag, uint32_t code, const char16_t* text = nullptr) noexcept
      : record_(MakeErrorWithText(LineTagA(lineTag), LineTagB(lineTag), code, text)) {}

  const ErrorRecordRef& Record() const noexcept { return record_; }
  ErrorRecord* get() const noexcept { return record_.get(); }
  // 0 when there is no record.
  uint32_t Code() const noexcept { return record_.Code(); }

 private:
  ErrorRecordRef record_;
};
static_assert(sizeof(Error) == sizeof(void*), "one record pointer and nothing else");

}  // namespace Common

namespace Processor {

// Raised by the null-reference raiser and the classes below; built from an
// 8-bit text through the narrow-text record. Any thread.
class Error : public Common::Error {
 public:
  using Common::Error::Error;
  Error(uint32_t a, uint32_t b, uint32_t code, const char* text) noexcept
      : Common::Error(MakeNarrowTextError(a, b, code, text)) {}
};
static_assert(sizeof(Error) == sizeof(void*));

}  // namespace Processor

// Errors of the plug-in manager's loaders (codes 0x001bxxxx). Any thread.
class PluginError : public Processor::Error {
 public:
  using Processor::Error::Error;
};
static_assert(sizeof(PluginError) == sizeof(void*));

namespace Kestrum {

// Errors of the PathRover compiler and its value decoders (codes 0x000exxxx),
// made and printed by the PathRover error factory. Any thread.
class RoverError : public Processor::Error {
 public:
  using Processor::Error::Error;
};
static_assert(sizeof(RoverError) == sizeof(void*));

}  // namespace Kestrum

// Error code areas: the upper 16 bits name the area, the lower 16 the error.
constexpr uint32_t kErrorNullReference = 0x10001;
constexpr uint32_t kErrorStorageHandleNotRegistered = 0x120024;

// Line tags of the shared raisers.
constexpr uint32_t kSharedRaiserTagA = 0xbc31b601;
constexpr uint32_t kSharedRaiserTagB = 0x32f3bb16;
constexpr uint32_t kNullReferenceTagA = 0x7fd2d90a;
constexpr uint32_t kNullReferenceTagB = 0xa05c4c82;
constexpr uint32_t kStorageHandleTagA = 0x6ff6aa5c;
constexpr uint32_t kObjectRegistryTagB = 0xbd830256;

// Message numbers of the shared raisers' texts in the message table.
constexpr uint32_t kMessageNullReference = 322;

// Common::Error with a narrow-token record of the shared raiser's line tag,
// the code and the text, and no token.
[[noreturn]] void ThrowError(uint32_t code, const char16_t* text);
// The same with the text of a message-table slot.
[[noreturn]] void ThrowErrorMessage(uint32_t code, uint32_t messageNumber);
// Processor::Error 0x10001 "Attempt to use null reference." (narrow text).
[[noreturn]] void ThrowNullReference();
// Common::Error 0x120024 "Storage handle is not registered." naming the module.
[[noreturn]] void ThrowStorageHandleNotRegistered();

// Copies `pointer` to `out` and raises the null-reference error when it is null.
template <typename T>
void RequireReference(T*& out, T* pointer) {
  out = pointer;
  if (pointer == nullptr) ThrowNullReference();
}
