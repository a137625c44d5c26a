// The resource table: a binary XML document ("BXML", version 1 or 2) whose
// root `resource` holds `string` elements, each with the attribute `name`
// and its value as the element's text. Read by the resource loader; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "siblings/resource/resource_error.h"

namespace Resource {

// Elements nested deeper than this are refused.
constexpr size_t kMaxTableDepth = 64;
// Distinct names one document may define.
constexpr size_t kMaxTableNames = 4096;

using ResourceStrings = std::map<std::string, std::u16string, std::less<>>;

// Parses the document in `data` into `strings` (a name given twice keeps its
// first value). Every count is checked against the bytes that remain; a
// malformed, truncated or over-long document answers false with `error`.
bool ParseResourceTable(const uint8_t* data, size_t size, ResourceStrings& strings,
                        ResourceError& error);

}  // namespace Resource
