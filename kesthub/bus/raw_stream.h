// The two byte-stream faces every stream of the library implements or
// consumes (something to read bytes from, something to write bytes to), and
// the error-source face whose metaclass stream objects are seen through.
// The object bus uses them for the stream synchronizer; the streams
// subsystem builds its stream objects on the same classes.
#pragma once

#include <cstdint>

#include "interfaces/interface_metaclass.h"
#include "interfaces/interface_ref.h"

namespace Processor {

// Counts are 64-bit byte counts. Read blocks until at least minCount bytes
// are stored and stores at most maxCount; a result below minCount means the
// stream has ended. maxCount 0 answers 0 at once. Errors are Common::Error.
class RawInputStream : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x9f0b4589;
  virtual uint64_t Read(void* buffer, uint64_t minCount, uint64_t maxCount) = 0;
};

// Write blocks until at least minCount bytes are taken and takes at most
// maxCount; a write that cannot complete raises Common::Error.
class RawOutputStream : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0x9f0b46ef;
  virtual uint64_t Write(const void* buffer, uint64_t minCount, uint64_t maxCount) = 0;
};

// The face of stream objects that can report the error that ended them; it
// has no operation the bus calls.
class StreamErrorSource : public virtual Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xad18c426;
};

}  // namespace Processor
