// The marshal seam over the stream subsystem: the header, the item writers
// and readers of streams/stream_items.h and the in-process stream pair of
// streams/local_stream_pair.h, with the pair's reader-gone signal. The
// library's start-up installs it ("enumerator streams"); tests that want
// real bytes install it with StreamPairSeamScope (stream_test_support.h).
#pragma once

#include "enumerators/marshal_seam.h"

namespace Kestrum {

const MarshalSeam& StreamPairMarshalSeam() noexcept;

}  // namespace Kestrum
