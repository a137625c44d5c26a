// The error records raised when a lazily bound sibling library or one of
// its functions cannot be had: no message text, the library's registered
// path as the UTF-16 field "path" and, for a missing function, its name or
// ordinal as the field "function"; the system error of the failed step is
// the sub-error.
#pragma once

#include <cstdint>

#include "core/error_record.h"

namespace Processor {

constexpr uint32_t kErrorSiblingNotLoaded = 0x140fa1;
constexpr uint32_t kErrorSiblingFunctionByName = 0x140fa2;
constexpr uint32_t kErrorSiblingFunctionByOrdinal = 0x140fa3;

// Each answers a counted record (the shared out-of-memory record when
// memory runs out); a null path or name counts as empty. Never throw.
ErrorRecordRef MakeSiblingLoadFailure(const char16_t* path, uint32_t systemError) noexcept;
ErrorRecordRef MakeSiblingMissingFunction(const char16_t* path, const char* function,
                                          uint32_t systemError) noexcept;
ErrorRecordRef MakeSiblingMissingOrdinal(const char16_t* path, uint64_t ordinal,
                                         uint32_t systemError) noexcept;

}  // namespace Processor
