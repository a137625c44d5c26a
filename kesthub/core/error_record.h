// ErrorRecord, the unit of error information everywhere in the library: a
// counted block holding a code, a 64-bit line tag, an optional text, named
// fields and a sub-error (the cause). Records are immutable once shared and
// cross module and process boundaries in their byte form (Serialize and
// Deserialize). Builders here; exceptions that carry records are in error.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/processor_string.h"

struct ErrorRecord;
class ErrorRecordRef;

// The operations through which a record is read, copied and destroyed. A
// record carries a pointer to its kind, so a record made by this library can
// be read by any module that holds it. None of them throws.
struct ErrorRecordKind {
  void (*Destroy)(ErrorRecord* record);
  // A new block with the same content, count 1 and no sub-error; null when
  // memory runs out.
  ErrorRecord* (*Clone)(const ErrorRecord* record);
  void (*GetText)(const ErrorRecord* record, Processor::String& out);
  // Names compare byte by byte, case-sensitively.
  uint64_t (*GetNumberField)(const ErrorRecord* record, const char* name);
  const char* (*GetNarrowField)(const ErrorRecord* record, const char* name);
  const char16_t* (*GetWideField)(const ErrorRecord* record, const char* name);
  // The names of the record's fields joined by ","; "" when there are none.
  const char* (*FieldNames)(const ErrorRecord* record);
};
static_assert(sizeof(ErrorRecordKind) == 28);

// The header of every record; the kind's own data (texts, token offsets,
// field tables) follows in the same block, every offset counted from the
// block's start. In-memory layouts after the header, by kind:
//   narrow text, wide text: the text at offset 32.
//   narrow token, wide token: u32 offset of "token" at 32, u32 offset of a
//     "subtoken" at 36 (always 0 here), the UTF-16 text at 40, then the token.
//   parsed (read from the byte form): u32 offset of the joined field names at
//     32, one u32 offset per field from 36, the UTF-16 text at 36 + 4 x fields,
//     the names, then each field as {type byte "A"/"W"/"N", name and NUL,
//     value}, the value of "W" padded to an even offset.
//   system: no more than the header; `totalSize` holds the HRESULT.
// Owned through counted references (ErrorRecordRef); changed only while its
// count is 1. Thread-safe to share: counts change by locked operations.
struct ErrorRecord {
  uint32_t count;
  uint32_t code;
  ErrorRecord* subError;
  const ErrorRecordKind* kind;
  uint32_t lineTagA;
  uint32_t lineTagB;
  uint32_t totalSize;
  uint32_t textOffset;

  Processor::String Text() const;
  uint64_t NumberField(const char* name) const { return kind->GetNumberField(this, name); }
  const char* NarrowField(const char* name) const { return kind->GetNarrowField(this, name); }
  const char16_t* WideField(const char* name) const { return kind->GetWideField(this, name); }
  const char* FieldNames() const { return kind->FieldNames(this); }
  uint64_t LineTag() const { return (static_cast<uint64_t>(lineTagB) << 32) | lineTagA; }

  // The byte form of the chain from `record`: 0x01, then each record from
  // the top. No record gives the single byte 0x01; a record of code 0 ends
  // the chain as it would end reading; exhausted memory gives an empty
  // result. At most kMaxErrorChainDepth records are written.
  static std::vector<uint8_t> Serialize(const ErrorRecord* record) noexcept;
  // Reads bytes from anywhere (other processes, the network): never reads
  // outside [data, data + size), allocates only for bytes present, and stops
  // at the first fault, answering the records read before it (null for none).
  static ErrorRecordRef Deserialize(const uint8_t* data, size_t size) noexcept;
};
static_assert(sizeof(ErrorRecord) == 32);
static_assert(offsetof(ErrorRecord, count) == 0);
static_assert(offsetof(ErrorRecord, code) == 4);
static_assert(offsetof(ErrorRecord, subError) == 8);
static_assert(offsetof(ErrorRecord, kind) == 12);
static_assert(offsetof(ErrorRecord, lineTagA) == 16);
static_assert(offsetof(ErrorRecord, lineTagB) == 20);
static_assert(offsetof(ErrorRecord, totalSize) == 24);
static_assert(offsetof(ErrorRecord, textOffset) == 28);

// Limits of the byte form.
constexpr uint8_t kErrorBytesVersion = 0x01;
// Records of a chain that Serialize writes and Deserialize reads; deeper
// chains are cut there.
constexpr size_t kMaxErrorChainDepth = 64;

// The kinds, for code that needs to tell records apart.
extern const ErrorRecordKind kPlainErrorKind;
extern const ErrorRecordKind kNarrowTextErrorKind;
extern const ErrorRecordKind kWideTextErrorKind;
extern const ErrorRecordKind kSystemErrorKind;
extern const ErrorRecordKind kNarrowTokenErrorKind;
extern const ErrorRecordKind kWideTokenErrorKind;
extern const ErrorRecordKind kParsedErrorKind;

constexpr uint32_t kErrorCodeWindows = 0xfff0;
constexpr uint32_t kErrorCodeOutOfMemory = 0xfff2;

// Locked increment; null is ignored.
void AddErrorRecordRef(ErrorRecord* record) noexcept;
// Locked decrement; at 0 the record is destroyed through its kind and its
// sub-error released the same way, down the chain. Null is ignored.
void ReleaseErrorRecord(ErrorRecord* record) noexcept;

// One counted reference to a record (or none). Copying adds a reference;
// destruction releases it. The size of one pointer, so it can stand where the
// boundary expects a record pointer. Any thread; one instance is not for
// concurrent writes.
class ErrorRecordRef {
 public:
  ErrorRecordRef() noexcept = default;
  ErrorRecordRef(std::nullptr_t) noexcept {}  // NOLINT
  // Takes over a reference the caller holds.
  static ErrorRecordRef Adopt(ErrorRecord* record) noexcept {
    ErrorRecordRef ref;
    ref.record_ = record;
    return ref;
  }
  // Adds a reference of its own.
  static ErrorRecordRef Share(ErrorRecord* record) noexcept {
    AddErrorRecordRef(record);
    return Adopt(record);
  }

  ErrorRecordRef(const ErrorRecordRef& other) noexcept : record_(other.record_) {
    AddErrorRecordRef(record_);
  }
  ErrorRecordRef(ErrorRecordRef&& other) noexcept : record_(other.record_) {
    other.record_ = nullptr;
  }
  ErrorRecordRef& operator=(ErrorRecordRef other) noexcept {
    std::swap(record_, other.record_);
    return *this;
  }
  ~ErrorRecordRef() { ReleaseErrorRecord(record_); }

  ErrorRecord* get() const noexcept { return record_; }
  ErrorRecord* operator->() const noexcept { return record_; }
  explicit operator bool() const noexcept { return record_ != nullptr; }
  uint32_t Code() const noexcept { return record_ == nullptr ? 0 : record_->code; }
  // Hands the reference to the caller.
  ErrorRecord* Detach() noexcept {
    ErrorRecord* r = record_;
    record_ = nullptr;
    return r;
  }
  void Reset() noexcept { *this = ErrorRecordRef(); }

 private:
  ErrorRecord* record_ = nullptr;
};
static_assert(sizeof(ErrorRecordRef) == sizeof(void*));

// Line tags: the raising site (A, the low half) and its source file (B, the
// high half), or one 64-bit value 0xBBBBBBBBAAAAAAAA.
constexpr uint32_t LineTagA(uint64_t tag) { return static_cast<uint32_t>(tag); }
constexpr uint32_t LineTagB(uint64_t tag) { return static_cast<uint32_t>(tag >> 32); }

// Builders. Each answers a counted reference; code 0 answers null; they never
// throw: when memory runs out they answer the shared record of code 0xfff2.
// A sub-error passed in is borrowed: the new record adds its own reference.

// The shared record that stands for exhausted memory (a new reference).
ErrorRecordRef OutOfMemoryError() noexcept;
// The shared record of code 0 that a holder of a deferred error keeps while
// there is none (a new reference). It is not an error: raisers test the code.
ErrorRecordRef NoError() noexcept;

ErrorRecordRef MakeError(uint32_t a, uint32_t b, uint32_t code) noexcept;
ErrorRecordRef MakeError(uint64_t lineTag, uint32_t code) noexcept;
// Narrow text (8-bit, widened byte by byte when read); null for none.
ErrorRecordRef MakeNarrowTextError(uint32_t a, uint32_t b, uint32_t code,
                                   const char* text) noexcept;
// Wide text; null for none.
ErrorRecordRef MakeErrorWithText(uint32_t a, uint32_t b, uint32_t code,
                                 const char16_t* text) noexcept;
ErrorRecordRef MakeErrorWithText(uint32_t a, uint32_t b, uint32_t code,
                                 const icu::UnicodeString& text) noexcept;
ErrorRecordRef MakeErrorWithText(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept;
inline ErrorRecordRef MakeErrorRef(uint32_t a, uint32_t b, uint32_t code,
                                   const char16_t* text) noexcept {
  return MakeErrorWithText(a, b, code, text);
}
// The text and an 8-bit field "token" (absent when token is null).
ErrorRecordRef MakeTokenError(uint32_t a, uint32_t b, uint32_t code, const char16_t* text,
                              const ErrorRecord* subError, const char* token) noexcept;
ErrorRecordRef MakeTokenError(uint32_t a, uint32_t b, uint32_t code, const char16_t* text,
                              const char* token) noexcept;
// The same with a UTF-16 field "token".
ErrorRecordRef MakeWideTokenError(uint32_t a, uint32_t b, uint32_t code, const char16_t* text,
                                  const ErrorRecord* subError, const char16_t* token) noexcept;
ErrorRecordRef MakeTokenErrorFromString(uint32_t a, uint32_t b, uint32_t code,
                                        const char16_t* text,
                                        const std::u16string& token) noexcept;
// The text and the field "token" = "[" + this library's file name + "]" +
// suffix, so that errors of the object bus and the connections name the module.
ErrorRecordRef MakeModuleError(uint32_t a, uint32_t b, uint32_t code, const char16_t* text,
                               const ErrorRecord* subError, const char* suffix) noexcept;
ErrorRecordRef MakeModuleError(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept;

// The HRESULT of a Windows error code: 0x80070000 | (code & 0xffff) for a
// code above 0, else the code itself.
constexpr uint32_t HresultFromWindowsError(uint32_t code) {
  return static_cast<int32_t>(code) > 0 ? (0x80070000u | (code & 0xffffu)) : code;
}
// A record of code 0xfff0 whose field "code" is the HRESULT and whose text
// is the system's message for it.
ErrorRecordRef MakeSystemErrorRecord(uint32_t windowsCode) noexcept;
// Attaches that record to the holder's record as its sub-error.
void MakeSystemError(ErrorRecordRef& holder, uint32_t windowsCode) noexcept;

// Makes `sub` the sub-error of the holder's record, adding a reference to it.
// An empty holder takes sub itself. A record held only by the holder is
// changed in place; a shared one is cloned first, so other holders keep the
// record they had. When cloning fails the holder keeps its record unchanged.
// Attaching the holder's record to itself, or to a chain that already holds
// it, is refused: the holder is left as it was.
void SetSubError(ErrorRecordRef& holder, ErrorRecord* sub) noexcept;
