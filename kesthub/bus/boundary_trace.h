// Where the boundary sends an error that has no error block to go into (an
// export or handler-table entry called with a null error out-parameter). The
// library's start-up connects this to the trace; until then such errors are
// dropped, as the trace's default threshold drops level 1.
#pragma once

#include <cstdint>

struct ErrorRecord;

using BoundaryTraceSink = void (*)(uint32_t level, const ErrorRecord* error);

// Set once at start-up (and by tests); null disconnects. Any thread.
void SetBoundaryTraceSink(BoundaryTraceSink sink) noexcept;
// Hands the error to the sink, if one is set. Any thread; never throws.
void TraceBoundaryError(uint32_t level, const ErrorRecord* error) noexcept;
