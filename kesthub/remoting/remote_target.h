// RemoteTarget: the face of an object held elsewhere as the typed proxies
// reach it. It is the object-bound interface (Surrogate, 0xa1522d26) that
// the object table's imported entries implement and every proxy implements
// again by forwarding, so that a proxy can stand on a proxy:
//   GetObjectId     the 64-bit object id {object word, interface id}
//   TakeReference   one more of the remote references held, nothing sent;
//                   the count before
//   AddReference    one more remote reference, asked of the holder (43016)
//   GetContext      the resolve context: 0 when the object lives in this
//                   process, where a direct dispatch handle may be asked for
//   GetHandlerTable the 13 entries; entry 8 carries fast invokes
//   GetChunkOwner   the context (chunk container) the object's typed
//                   proxies are kept in, one per interface id
#pragma once

#include "interfaces/bound_metaclass.h"

namespace Processor::Remoting {

using RemoteTarget = Surrogate;

}  // namespace Processor::Remoting
