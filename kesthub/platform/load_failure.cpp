/*
 * Builds the error records for a sibling library that did not load or that lacks a function. The
 * three Make functions give Build a kind, a code and a number of extra bytes, and Build lays out
 * one block: header, extra bytes, path, then any function name. The kind is a table of functions
 * through which the fields are read back by name, so what a Make function writes and what the
 * functions of its kind expect must change together. Positions are kept as offsets from the start
 * of the record, not as pointers, which lets CloneRecord copy the block whole.
 */
#include "platform/load_failure.h"

#include <cstdlib>
#include <cstring>

namespace Processor {
namespace {

constexpr uint64_t kLoadFailureLineTag = 0x5a1c0e39b7d2f417;
constexpr uint32_t kHeaderSize = sizeof(ErrorRecord);
// By name: the offset of the function's name in the word after the header.
// By ordinal: the 64-bit ordinal in the two words after the header.
constexpr uint32_t kFunctionWord = kHeaderSize;

size_t Units(const char16_t* text) {
  return text == nullptr ? 0 : std::char_traits<char16_t>::length(text);
}

bool Named(const char* name, const char* wanted) {
  return name != nullptr && std::strcmp(name, wanted) == 0;
}

// Goes through memcpy, so the offset needs no alignment.
uint32_t ReadWord(const ErrorRecord* r, uint32_t offset) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(r) + offset, sizeof v);
  return v;
}

void FreeRecord(ErrorRecord* r) { std::free(r); }

// Null when memory runs out. The copy starts with its own count of 1 and without a sub-error:
// memcpy brings over the pointer but counts no reference for it.
ErrorRecord* CloneRecord(const ErrorRecord* r) {
  void* block = std::malloc(r->totalSize);
  if (block == nullptr) return nullptr;
  std::memcpy(block, r, r->totalSize);
  auto* copy = static_cast<ErrorRecord*>(block);
  copy->count = 1;
  copy->subError = nullptr;
  return copy;
}

void NoText(const ErrorRecord*, String& out) { out.remove(); }
uint64_t NoNumber(const ErrorRecord*, const char*) { return 0; }
const char* NoNarrow(const ErrorRecord*, const char*) { return nullptr; }

const char16_t* Path(const ErrorRecord* r, const char* name) {
  if (!Named(name, "path")) return nullptr;
  return reinterpret_cast<const char16_t*>(reinterpret_cast<const uint8_t*>(r) + r->textOffset);
}

const char* FunctionName(const ErrorRecord* r, const char* name) {
  if (!Named(name, "function")) return nullptr;
  return reinterpret_cast<const char*>(r) + ReadWord(r, kFunctionWord);
}

// Joins the two words low half first, which matches the memcpy of the whole ordinal on a
// little-endian machine: 0x100000002 is stored as the words 2 and 1.
uint64_t Ordinal(const ErrorRecord* r, const char* name) {
  if (!Named(name, "function")) return 0;
  return ReadWord(r, kFunctionWord) | (static_cast<uint64_t>(ReadWord(r, kFunctionWord + 4)) << 32);
}

const char* PathOnly(const ErrorRecord*) { return "path"; }
const char* PathAndFunction(const ErrorRecord*) { return "path,function"; }

constexpr ErrorRecordKind kNotLoadedKind = {FreeRecord, CloneRecord, NoText, NoNumber,
                                            NoNarrow,   Path,        PathOnly};
constexpr ErrorRecordKind kByNameKind = {FreeRecord,   CloneRecord, NoText, NoNumber,
                                         FunctionName, Path,        PathAndFunction};
constexpr ErrorRecordKind kByOrdinalKind = {FreeRecord, CloneRecord, NoText, Ordinal,
                                            NoNarrow,   Path,        PathAndFunction};

// A record of `extra` bytes after the header, then the path; the caller
// fills the extra bytes and what follows the path.
ErrorRecordRef Build(const ErrorRecordKind* kind, uint32_t code, uint32_t extra,
                     const char16_t* path, size_t trailing, uint32_t systemError,
                     uint8_t*& after) noexcept {
  // The size includes the 16-bit NUL: "abc" takes (3 + 1) * 2 = 8 bytes, of which 6 are copied
  // below and the last 2 stay zero from calloc. A null path takes 2 bytes and reads as empty.
  const size_t pathBytes = (Units(path) + 1) * sizeof(char16_t);
  const size_t size = kHeaderSize + extra + pathBytes + trailing;
  void* block = std::calloc(1, size);
  if (block == nullptr) return OutOfMemoryError();
  auto* r = static_cast<ErrorRecord*>(block);
  r->count = 1;
  r->code = code;
  r->kind = kind;
  r->lineTagA = LineTagA(kLoadFailureLineTag);
  r->lineTagB = LineTagB(kLoadFailureLineTag);
  r->totalSize = static_cast<uint32_t>(size);
  r->textOffset = kHeaderSize + extra;
  uint8_t* bytes = static_cast<uint8_t*>(block);
  if (path != nullptr) std::memcpy(bytes + r->textOffset, path, pathBytes - sizeof(char16_t));
  after = bytes + r->textOffset + pathBytes;
  ErrorRecordRef record = ErrorRecordRef::Adopt(r);
  MakeSystemError(record, systemError);
  return record;
}

}  // namespace

ErrorRecordRef MakeSiblingLoadFailure(const char16_t* path, uint32_t systemError) noexcept {
  uint8_t* after = nullptr;
  return Build(&kNotLoadedKind, kErrorSiblingNotLoaded, 0, path, 0, systemError, after);
}

ErrorRecordRef MakeSiblingMissingFunction(const char16_t* path, const char* function,
                                          uint32_t systemError) noexcept {
  if (function == nullptr) function = "";
  const size_t nameBytes = std::strlen(function) + 1;
  uint8_t* after = nullptr;
  ErrorRecordRef record = Build(&kByNameKind, kErrorSiblingFunctionByName, 4, path, nameBytes,
                                systemError, after);
  // When memory ran out, Build answered the shared record, which has another kind and no room for
  // a name, and `after` is still null, so nothing may be written.
  if (record->kind != &kByNameKind) return record;
  std::memcpy(after, function, nameBytes);
  // Where FunctionName will find the name: with the path "abc" it is kHeaderSize + 4 + 8, past the
  // offset word and the path.
  const auto offset = static_cast<uint32_t>(after - reinterpret_cast<uint8_t*>(record.get()));
  std::memcpy(reinterpret_cast<uint8_t*>(record.get()) + kFunctionWord, &offset, sizeof offset);
  return record;
}

ErrorRecordRef MakeSiblingMissingOrdinal(const char16_t* path, uint64_t ordinal,
                                         uint32_t systemError) noexcept {
  uint8_t* after = nullptr;
  ErrorRecordRef record = Build(&kByOrdinalKind, kErrorSiblingFunctionByOrdinal, 8, path, 0,
                                systemError, after);
  if (record->kind != &kByOrdinalKind) return record;
  std::memcpy(reinterpret_cast<uint8_t*>(record.get()) + kFunctionWord, &ordinal, sizeof ordinal);
  return record;
}

}  // namespace Processor
