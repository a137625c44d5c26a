// The text of an error chain given in its byte form (version 0x01, then the
// records, top first). Shared by DoSerializeErrorFormat and the message
// formatter's error-data arguments. The bytes come from other modules and
// are checked completely before anything of a record is written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "siblings/locfmt/text_sink.h"

namespace Locfmt {

constexpr uint8_t kErrorFormVersion = 0x01;
// A block larger than this is not an error chain but a mistake.
constexpr size_t kMaxErrorBlockSize = 1u << 20;
// Records rendered at most; a longer chain stops quietly there.
constexpr int kMaxErrorRecords = 64;
// A record's head: code, line tag A, line tag B.
constexpr size_t kErrorRecordHead = 12;

void WriteErrorBlock(TextSink& out, const uint8_t* data, size_t size);

}  // namespace Locfmt
