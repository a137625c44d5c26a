// Streams between processes. Entry functions mean nothing in another
// process, so a QueryStream that came over a connection is answered with a
// transport endpoint over the object's streams (TCP on loopback, the
// endpoint side listening), and the requesting side's peer handler joins it
// into an in-process stream of its own, which it hands out by entry
// functions as for any stream of this process. The start-up step "object
// protocol" installs both.
#pragma once

#include "boundary/transport_descriptor.h"
#include "core/ref_object.h"

namespace Processor {

// The serving side for a requester in another process: null for no
// direction, for "no stream" and for a direction the object lacks; else
// the endpoint (with the synchronizer beside it for 0x800), the descriptor
// rewritten to the endpoint's {0x10 | directions | 0x800, host, port,
// token}. Raises 0x120028 for a synchronised request of the older
// protocol, and the transport's errors. Any thread.
ResultRef<RefObject> OpenTransportStream(RefObject* object, TransportDescriptor& descriptor);

// The requesting side: connects to the endpoint a peer answered (kind
// 0x10) with `remote`, the peer's endpoint object, as the stream's target,
// and answers the exported stream over it (with `remote` beside it, whose
// synchronizers the caller drives, for 0x800); `local` becomes its
// in-process descriptor. Null for any other form. Any thread.
ResultRef<RefObject> JoinTransportStream(const TransportDescriptor& answered, RefObject* remote,
                                         TransportDescriptor& local);

}  // namespace Processor
