// The recursive-descent parser of sequence texts (the language is in
// cmdscan.h): one parse per object, on one thread. It recurses only per
// nesting level, which it bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "siblings/cmdscan/program_writer.h"

namespace Cmdscan {

// Why a text was refused: where (units from 0) and what was expected.
struct Rejection {
  size_t position;
  std::string expected;
};

// The program text of `length` units at `text` (no NUL inside), the header
// first. Raises Rejection; std::bad_alloc passes on.
std::vector<uint16_t> ParseSequenceText(const char16_t* text, size_t length);

}  // namespace Cmdscan
