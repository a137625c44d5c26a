/*
 * Builds, reads, copies and releases counted error records, each one block whose offsets count
 * from its start. A builder sizes the block, gets it from Allocate, copies its texts in and adopts
 * the first reference; readers then go through the record's kind table, which picks the functions
 * that fit the layout. Two static records serve for exhausted memory and for no error, and their
 * kind never frees them. SetSubError links a cause after building, editing a record in place while
 * only its holder has it and cloning it otherwise, and ReleaseErrorRecord unwinds the resulting
 * chain.
 */
#include "core/error_record.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/library_entry.h"
#include "core/text_copy.h"
#include "win32/error.h"
#include "win32/module.h"

namespace {

constexpr uint32_t kHeaderSize = sizeof(ErrorRecord);
// Token kinds: token offset at 32, subtoken offset at 36, text at 40.
constexpr uint32_t kTokenOffsetField = 32;
constexpr uint32_t kTokenTextStart = 40;

// Windows error wrapper's line tag.
constexpr uint32_t kSystemLineTagA = 0x64edb8af;
constexpr uint32_t kSystemLineTagB = 0xbd28fdbd;

constexpr uint32_t kModuleNameBuffer = 256;

// The words read here lie past the declared struct; memcpy reads them without any alignment or
// aliasing condition.
uint32_t ReadU32(const ErrorRecord* r, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(r) + offset, sizeof v);
  return v;
}

void WriteU32(ErrorRecord* r, uint32_t offset, uint32_t v) {
  std::memcpy(reinterpret_cast<uint8_t*>(r) + offset, &v, sizeof v);
}

// Offset 0 means absent: the header fills the first 32 bytes, so no text or field can begin there.
template <typename T>
const T* At(const ErrorRecord* r, uint32_t offset) {
  return offset == 0 ? nullptr
                     : reinterpret_cast<const T*>(reinterpret_cast<const uint8_t*>(r) + offset);
}

uint8_t* Bytes(ErrorRecord* r) { return reinterpret_cast<uint8_t*>(r); }

// A new block of `size` bytes holding a header with count 1 and no sub-error.
ErrorRecord* Allocate(size_t size, const ErrorRecordKind* kind, uint32_t a, uint32_t b,
                      uint32_t code) {
  if (size > UINT32_MAX) return nullptr;
  // The zeroed memory is relied on later: the builders copy texts and tokens without a terminator,
  // and a token offset that is never written must read as 0, meaning no token.
  void* block = std::calloc(1, size);
  if (block == nullptr) return nullptr;
  auto* r = static_cast<ErrorRecord*>(block);
  r->count = 1;
  r->code = code;
  r->subError = nullptr;
  r->kind = kind;
  r->lineTagA = a;
  r->lineTagB = b;
  r->totalSize = static_cast<uint32_t>(size);
  r->textOffset = 0;
  return r;
}

void FreeBlock(ErrorRecord* r) { std::free(r); }

// Offsets stay valid in the copy because they count from the block's start. The count restarts at
// 1 for the new owner, and the cause is dropped because the copy holds no reference to it; keeping
// the pointer would release the cause once too often.
ErrorRecord* CloneBlock(const ErrorRecord* r, size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) return nullptr;
  std::memcpy(block, r, size);
  auto* copy = static_cast<ErrorRecord*>(block);
  copy->count = 1;
  copy->subError = nullptr;
  return copy;
}

// Fits only kinds whose totalSize is the real size of the block.
ErrorRecord* CloneSized(const ErrorRecord* r) { return CloneBlock(r, r->totalSize); }

// These five fill the table for kinds without a text or fields. Readers call through the table
// with no null test, so each entry must point to a function.
void NoText(const ErrorRecord*, Processor::String& out) { out.remove(); }
uint64_t NoNumber(const ErrorRecord*, const char*) { return 0; }
const char* NoNarrow(const ErrorRecord*, const char*) { return nullptr; }
const char16_t* NoWide(const ErrorRecord*, const char*) { return nullptr; }
const char* NoNames(const ErrorRecord*) { return ""; }

void WideText(const ErrorRecord* r, Processor::String& out) {
  const char16_t* text = At<char16_t>(r, r->textOffset);
  if (text == nullptr) {
    out.remove();
    return;
  }
  out.setTo(text, -1);
}

void NarrowText(const ErrorRecord* r, Processor::String& out) {
  const char* text = At<char>(r, r->textOffset);
  out = Processor::String(text);
}

bool IsToken(const char* name) { return name != nullptr && std::strcmp(name, "token") == 0; }

// Answers null both for a name other than "token" and for an absent token. An empty token still
// has a nonzero offset, so it reads as "" and is listed by TokenNames.
const char* NarrowToken(const ErrorRecord* r, const char* name) {
  if (!IsToken(name)) return nullptr;
  return At<char>(r, ReadU32(r, kTokenOffsetField));
}

const char16_t* WideToken(const ErrorRecord* r, const char* name) {
  if (!IsToken(name)) return nullptr;
  return At<char16_t>(r, ReadU32(r, kTokenOffsetField));
}

// Only a present token is listed, so that an absent one does not travel as a
// numeric field of value 0.
const char* TokenNames(const ErrorRecord* r) {
  return ReadU32(r, kTokenOffsetField) != 0 ? "token" : "";
}

// The system kind: the HRESULT lives in the size word, the text is asked of
// the system when read.
ErrorRecord* CloneSystem(const ErrorRecord* r) { return CloneBlock(r, kHeaderSize); }

// "Access is denied.\r\n" loses the carriage return, then the line feed, then the period, and
// becomes "Access is denied". A message with an inner line feed keeps its final period. When the
// system has no text, out stays empty.
void SystemText(const ErrorRecord* r, Processor::String& out) {
  out.remove();
  char16_t* message = nullptr;
  // The system allocates the buffer, so LocalFree has to follow on success. Inserts such as %1
  // stay as written because no arguments are passed for them.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, r->totalSize, 0x0800, reinterpret_cast<LPWSTR>(&message), 0, nullptr);
  if (n == 0 || message == nullptr) return;
  for (DWORD i = 0; i < n && message[i] != 0; ++i) {
    if (message[i] != u'\r') out.append(message[i]);
  }
  LocalFree(message);
  if (out.length() > 0 && out[out.length() - 1] == u'\n') out.truncate(out.length() - 1);
  // Callers that append their own punctuation rely on the final "." going
  // from one-line messages.
  if (out.indexOf(u'\n') < 0 && out.length() > 0 && out[out.length() - 1] == u'.') {
    out.truncate(out.length() - 1);
  }
}

uint64_t SystemNumber(const ErrorRecord* r, const char* name) {
  return name != nullptr && std::strcmp(name, "code") == 0 ? r->totalSize : 0;
}

const char* SystemNames(const ErrorRecord*) { return "code"; }

// Parsed records: see the layout in error_record.h.
constexpr uint32_t kParsedNamesField = 32;
constexpr uint32_t kParsedFieldTable = 36;

// The count is not stored but derived from where the table ends. With two fields the next item
// starts at 36 + 4 x 2 = 44, and (44 - 36) / 4 gives 2 again. This holds only while the text, or
// else the names, directly follow the table.
uint32_t ParsedFieldCount(const ErrorRecord* r) {
  // The table runs from 36 to the text, or to the names when there is no text.
  uint32_t end = r->textOffset != 0 ? r->textOffset : ReadU32(r, kParsedNamesField);
  return (end - kParsedFieldTable) / 4;
}

// The field's value (after its type byte and name), or null when the name or
// the type differ.
const uint8_t* FindParsed(const ErrorRecord* r, const char* name, uint8_t type) {
  if (name == nullptr) return nullptr;
  const uint32_t n = ParsedFieldCount(r);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* entry = At<uint8_t>(r, ReadU32(r, kParsedFieldTable + 4 * i));
    const char* entryName = reinterpret_cast<const char*>(entry + 1);
    if (std::strcmp(entryName, name) != 0) continue;
    // The first entry with the name decides: another type ends the search, and a later entry of
    // the same name is not reached.
    if (entry[0] != type) return nullptr;
    const uint8_t* value = entry + 1 + std::strlen(entryName) + 1;
    // Skips the pad byte of a wide value. The block itself starts at an even address, so address
    // and offset agree in parity: an entry at 60 named "abc" has its value at 60 + 1 + 3 + 1 = 65,
    // which moves to 66, while "ab" gives 64 and stays.
    if (type == 'W' && (reinterpret_cast<uintptr_t>(value) & 1) != 0) ++value;
    return value;
  }
  return nullptr;
}

// Answers 0 for a missing field or one of another type, so a caller cannot tell either from a
// stored 0.
uint64_t ParsedNumber(const ErrorRecord* r, const char* name) {
  const uint8_t* value = FindParsed(r, name, 'N');
  if (value == nullptr) return 0;
  uint64_t v;
  // Only wide values are padded, so the number may be unaligned and is copied out bytewise.
  std::memcpy(&v, value, sizeof v);
  return v;
}

const char* ParsedNarrow(const ErrorRecord* r, const char* name) {
  return reinterpret_cast<const char*>(FindParsed(r, name, 'A'));
}

const char16_t* ParsedWide(const ErrorRecord* r, const char* name) {
  return reinterpret_cast<const char16_t*>(FindParsed(r, name, 'W'));
}

const char* ParsedNames(const ErrorRecord* r) { return At<char>(r, ReadU32(r, kParsedNamesField)); }

void NoDestroy(ErrorRecord*) {}

ErrorRecord* CloneStatic(const ErrorRecord* r) {
  ErrorRecord* copy = CloneBlock(r, kHeaderSize);
  // The copy lives on the heap, so it needs a kind that frees it; with the static kind its block
  // would leak.
  if (copy != nullptr) copy->kind = &kPlainErrorKind;
  return copy;
}

// Only the shared out-of-memory record has this kind: it is never freed.
constexpr ErrorRecordKind kStaticPlainKind = {NoDestroy, CloneStatic, NoText, NoNumber,
                                              NoNarrow,  NoWide,      NoNames};

// Static storage lets exhausted memory be reported without allocating. The record is not const
// because its count moves with each reference taken and released.
ErrorRecord outOfMemoryRecord = {1, kErrorCodeOutOfMemory, nullptr, &kStaticPlainKind, 0, 0,
                                 kHeaderSize, 0};

ErrorRecord noErrorRecord = {1, 0, nullptr, &kStaticPlainKind, 0, 0, kHeaderSize, 0};

// The holder's reference to a record; the sub-error gets its own.
void Attach(ErrorRecord* record, const ErrorRecord* sub) {
  // Meant for a record just built, whose subError is still null: the pointer is overwritten
  // without a release. The const_cast is needed because taking a reference changes the cause's
  // count.
  if (sub == nullptr) return;
  AddErrorRecordRef(const_cast<ErrorRecord*>(sub));
  record->subError = const_cast<ErrorRecord*>(sub);
}

size_t Units(const char16_t* text) { return static_cast<size_t>(WideLength(text)); }

// The length counts UTF-16 units without the terminator and is ignored when text is null. Five
// units give 32 + 10 + 2 = 44 bytes, with the text at 32.
ErrorRecordRef MakeWide(uint32_t a, uint32_t b, uint32_t code, const char16_t* text,
                        size_t length) {
  if (code == 0) return nullptr;
  size_t size = kHeaderSize + (text != nullptr ? 2 * length + 2 : 0);
  ErrorRecord* r = Allocate(size, &kWideTextErrorKind, a, b, code);
  if (r == nullptr) return OutOfMemoryError();
  if (text != nullptr) {
    r->textOffset = kHeaderSize;
    std::memcpy(Bytes(r) + kHeaderSize, text, 2 * length);  // the NUL is calloc's
  }
  return ErrorRecordRef::Adopt(r);
}

// Both token kinds: text at 40, then the token (`tokenBytes` bytes without
// its terminator of `nulBytes`).
ErrorRecordRef MakeToken(const ErrorRecordKind* kind, uint32_t a, uint32_t b, uint32_t code,
                         const char16_t* text, const ErrorRecord* sub, const void* token,
                         size_t tokenBytes, size_t nulBytes) {
  if (code == 0) return nullptr;
  const size_t textBytes = text != nullptr ? 2 * Units(text) : 0;
  size_t size = kTokenTextStart + (text != nullptr ? textBytes + 2 : 0);
  // A text of 3 units takes 6 bytes and a 2-byte NUL from 40, so the token starts at 48; a narrow
  // token of 4 bytes then makes the block 53 bytes. Text bytes are always even in number, which
  // keeps a wide token aligned.
  const size_t tokenAt = size;
  if (token != nullptr) size += tokenBytes + nulBytes;
  ErrorRecord* r = Allocate(size, kind, a, b, code);
  if (r == nullptr) return OutOfMemoryError();
  if (text != nullptr) {
    r->textOffset = kTokenTextStart;
    std::memcpy(Bytes(r) + kTokenTextStart, text, textBytes);
  }
  if (token != nullptr) {
    WriteU32(r, kTokenOffsetField, static_cast<uint32_t>(tokenAt));
    std::memcpy(Bytes(r) + tokenAt, token, tokenBytes);
  }
  // Comes after the last step that can fail, so the out-of-memory return above leaves the cause's
  // count untouched.
  Attach(r, sub);
  return ErrorRecordRef::Adopt(r);
}

}  // namespace

const ErrorRecordKind kPlainErrorKind = {FreeBlock, CloneSized, NoText, NoNumber,
                                         NoNarrow,  NoWide,     NoNames};
const ErrorRecordKind kNarrowTextErrorKind = {FreeBlock, CloneSized, NarrowText, NoNumber,
                                              NoNarrow,  NoWide,     NoNames};
const ErrorRecordKind kWideTextErrorKind = {FreeBlock, CloneSized, WideText, NoNumber,
                                            NoNarrow,  NoWide,     NoNames};
// CloneSized would be wrong here: with 0x80070005 in totalSize it would try to copy about 2 GB out
// of a 32-byte block.
const ErrorRecordKind kSystemErrorKind = {FreeBlock, CloneSystem, SystemText, SystemNumber,
                                          NoNarrow,  NoWide,      SystemNames};
const ErrorRecordKind kNarrowTokenErrorKind = {FreeBlock,   CloneSized, WideText, NoNumber,
                                               NarrowToken, NoWide,     TokenNames};
const ErrorRecordKind kWideTokenErrorKind = {FreeBlock, CloneSized, WideText,  NoNumber,
                                             NoNarrow,  WideToken,  TokenNames};
const ErrorRecordKind kParsedErrorKind = {FreeBlock,    CloneSized, WideText,   ParsedNumber,
                                          ParsedNarrow, ParsedWide, ParsedNames};

Processor::String ErrorRecord::Text() const {
  Processor::String out;
  kind->GetText(this, out);
  return out;
}

void AddErrorRecordRef(ErrorRecord* record) noexcept {
  if (record == nullptr) return;
  // Relaxed order is enough because the caller already has a reference, so the record cannot be
  // destroyed meanwhile.
  std::atomic_ref<uint32_t>(record->count).fetch_add(1, std::memory_order_relaxed);
}

void ReleaseErrorRecord(ErrorRecord* record) noexcept {
  // Iterative, so that a long chain cannot exhaust the stack.
  while (record != nullptr) {
    // The old value 1 marks the last reference. Acquire-release order makes what other threads did
    // with the record before their release visible before it is destroyed.
    if (std::atomic_ref<uint32_t>(record->count).fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
    }
    // Read before Destroy, which may free the block. The reference the record held on its cause
    // passes to the next round of the loop.
    ErrorRecord* sub = record->subError;
    record->kind->Destroy(record);
    record = sub;
  }
}

ErrorRecordRef OutOfMemoryError() noexcept { return ErrorRecordRef::Share(&outOfMemoryRecord); }

ErrorRecordRef NoError() noexcept { return ErrorRecordRef::Share(&noErrorRecord); }

ErrorRecordRef MakeError(uint32_t a, uint32_t b, uint32_t code) noexcept {
  if (code == 0) return nullptr;
  ErrorRecord* r = Allocate(kHeaderSize, &kPlainErrorKind, a, b, code);
  if (r == nullptr) return OutOfMemoryError();
  return ErrorRecordRef::Adopt(r);
}

ErrorRecordRef MakeError(uint64_t lineTag, uint32_t code) noexcept {
  return MakeError(LineTagA(lineTag), LineTagB(lineTag), code);
}

ErrorRecordRef MakeNarrowTextError(uint32_t a, uint32_t b, uint32_t code,
                                   const char* text) noexcept {
  if (code == 0) return nullptr;
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  size_t size = kHeaderSize + (text != nullptr ? length + 1 : 0);
  ErrorRecord* r = Allocate(size, &kNarrowTextErrorKind, a, b, code);
  if (r == nullptr) return OutOfMemoryError();
  if (text != nullptr) {
    r->textOffset = kHeaderSize;
    std::memcpy(Bytes(r) + kHeaderSize, text, length);
  }
  return ErrorRecordRef::Adopt(r);
}

ErrorRecordRef MakeErrorWithText(uint32_t a, uint32_t b, uint32_t code,
                                 const char16_t* text) noexcept {
  return MakeWide(a, b, code, text, Units(text));
}

ErrorRecordRef MakeErrorWithText(uint32_t a, uint32_t b, uint32_t code,
                                 const icu::UnicodeString& text) noexcept {
  // A record's text ends at its first NUL, as it does in the byte form.
  const char16_t* units = text.getBuffer();
  if (units == nullptr) return MakeWide(a, b, code, nullptr, 0);
  // The scan is bounded by length() because the buffer need not end in a NUL.
  size_t length = 0;
  while (length < static_cast<size_t>(text.length()) && units[length] != 0) ++length;
  return MakeWide(a, b, code, units, length);
}

ErrorRecordRef MakeErrorWithText(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept {
  return MakeErrorWithText(LineTagA(lineTag), LineTagB(lineTag), code, text);
}

ErrorRecordRef MakeTokenError(uint32_t a, uint32_t b, uint32_t code, const char16_t* text,
                              const ErrorRecord* subError, const char* token) noexcept {
  return MakeToken(&kNarrowTokenErrorKind, a, b, code, text, subError, token,
                   token != nullptr ? std::strlen(token) : 0, 1);
}

ErrorRecordRef MakeTokenError(uint32_t a, uint32_t b, uint32_t code, const char16_t* text,
                              const char* token) noexcept {
  return MakeTokenError(a, b, code, text, nullptr, token);
}

ErrorRecordRef MakeWideTokenError(uint32_t a, uint32_t b, uint32_t code, const char16_t* text,
                                  const ErrorRecord* subError, const char16_t* token) noexcept {
  return MakeToken(&kWideTokenErrorKind, a, b, code, text, subError, token, 2 * Units(token), 2);
}

ErrorRecordRef MakeTokenErrorFromString(uint32_t a, uint32_t b, uint32_t code,
                                        const char16_t* text,
                                        const std::u16string& token) noexcept {
  return MakeWideTokenError(a, b, code, text, nullptr, token.c_str());
}

// For a library at C:\dir\lib.dll and the suffix "abc" the token is "[lib.dll]abc". When the path
// cannot be read the file name is empty and the token starts with "[]".
ErrorRecordRef MakeModuleError(uint32_t a, uint32_t b, uint32_t code, const char16_t* text,
                               const ErrorRecord* subError, const char* suffix) noexcept {
  if (code == 0) return nullptr;
  char path[kModuleNameBuffer];
  DWORD n = GetModuleFileNameA(Processor::LibraryModule(), path, kModuleNameBuffer);
  const char* file = "";
  if (n > 0) {
    // A result equal to the buffer size means the path was cut, so the terminator goes into the
    // last byte, index 255.
    path[n < kModuleNameBuffer ? n : kModuleNameBuffer - 1] = 0;
    file = path;
    for (const char* p = path; *p != 0; ++p) {
      if (*p == '\\' || *p == '/') file = p + 1;
    }
  }
  const size_t fileLength = std::strlen(file);
  const size_t suffixLength = suffix != nullptr ? std::strlen(suffix) : 0;
  // Module path and suffix are bounded by the buffer and the caller's text.
  char small[kModuleNameBuffer + 64];
  const size_t tokenLength = fileLength + 2 + suffixLength;
  // The strict comparison leaves room for the terminator: 319 characters still fit the 320-byte
  // array, and 320 go to the heap.
  char* token = tokenLength < sizeof small ? small : new (std::nothrow) char[tokenLength + 1];
  if (token == nullptr) return OutOfMemoryError();
  token[0] = '[';
  std::memcpy(token + 1, file, fileLength);
  token[1 + fileLength] = ']';
  if (suffixLength > 0) std::memcpy(token + 2 + fileLength, suffix, suffixLength);
  token[tokenLength] = 0;
  // The record copies the token into its own block, so the buffer can go right afterwards.
  ErrorRecordRef r = MakeTokenError(a, b, code, text, subError, token);
  if (token != small) delete[] token;
  return r;
}

ErrorRecordRef MakeModuleError(uint64_t lineTag, uint32_t code, const char16_t* text) noexcept {
  return MakeModuleError(LineTagA(lineTag), LineTagB(lineTag), code, text, nullptr, "");
}

ErrorRecordRef MakeSystemErrorRecord(uint32_t windowsCode) noexcept {
  ErrorRecord* r =
      Allocate(kHeaderSize, &kSystemErrorKind, kSystemLineTagA, kSystemLineTagB, kErrorCodeWindows);
  if (r == nullptr) return OutOfMemoryError();
  // Replaces the block size that Allocate stored. Windows code 5 becomes 0x80070005, while 0 or a
  // value that is already a failure HRESULT is kept as it is.
  r->totalSize = HresultFromWindowsError(windowsCode);
  return ErrorRecordRef::Adopt(r);
}

// The local reference ends on return; SetSubError takes the one that lasts. An empty holder ends
// up with the system record itself.
void MakeSystemError(ErrorRecordRef& holder, uint32_t windowsCode) noexcept {
  ErrorRecordRef system = MakeSystemErrorRecord(windowsCode);
  SetSubError(holder, system.get());
}

void SetSubError(ErrorRecordRef& holder, ErrorRecord* sub) noexcept {
  if (!holder) {
    holder = ErrorRecordRef::Share(sub);
    return;
  }
  ErrorRecord* record = holder.get();
  // In place only when nobody else sees the record. (A sub-error whose chain
  // held the record would hold a reference to it, so only the record itself
  // could close a cycle here.)
  if (std::atomic_ref<uint32_t>(record->count).load(std::memory_order_acquire) == 1 &&
      record->kind != &kStaticPlainKind) {
    // A record that is its own cause would hold a reference to itself, and its count could never
    // reach 0.
    if (sub == record) return;
    ErrorRecord* old = record->subError;
    // The new cause is referenced before the old one is released: sub may be the old cause itself,
    // or be kept alive only by its chain, and the other order could destroy it first.
    AddErrorRecordRef(sub);
    record->subError = sub;
    ReleaseErrorRecord(old);
    return;
  }
  // A record cannot be caused by a chain it already causes.
  for (const ErrorRecord* cause = sub; cause != nullptr; cause = cause->subError) {
    // If sub was caused by this record, linking a clone above it would list the same error twice
    // in one chain.
    if (cause == record) return;
  }
  // Goes through the kind so that each layout is copied correctly and a static record yields a
  // heap copy that can be changed. The clone starts without a cause, so the record's former one
  // does not carry over.
  ErrorRecord* clone = record->kind->Clone(record);
  if (clone == nullptr) return;
  AddErrorRecordRef(sub);
  clone->subError = sub;
  // Assignment releases the holder's reference to the shared record, which lives on for its other
  // holders with its cause unchanged.
  holder = ErrorRecordRef::Adopt(clone);
}
