// "Kestrum.ComputerIdentifier": a computer that can be reached over the
// network, as the connector sees it. Its objects live in other processes
// and modules; this library describes the interface (computer_identifier_
// records.cpp) and calls it.
#pragma once

#include <cstdint>

#include "core/processor_string.h"
#include "global/global_interfaces.h"

namespace Kestrum {

// Any thread, as the implementation allows.
class ComputerIdentifier : public virtual Processor::Interface {
 public:
  static constexpr uint32_t kInterfaceId = 0xed6d532b;
  static constexpr const char kInterfaceName[] = "Kestrum.ComputerIdentifier";
  static constexpr Processor::CastForm kCastForm = Processor::CastForm::kProxied;

  virtual bool IsAvailable() = 0;
  virtual Processor::String Name() = 0;
  virtual bool IsProtocolSupported(uint32_t protocol, uint32_t minVersion, uint32_t version) = 0;
  virtual uint32_t GetCommonVersion(uint32_t protocol, uint32_t minVersion, uint32_t version) = 0;
  // A socket handle authenticated with `logon` (null: none given); -1 when
  // no socket was made.
  virtual int64_t Connect(uint32_t protocol, uint32_t minVersion, uint32_t version,
                          Logon* logon) = 0;
};

}  // namespace Kestrum
