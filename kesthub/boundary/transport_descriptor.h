// The transport descriptor: how a stream endpoint is reached (nothing, two
// entry functions of this process, a host and port, a named endpoint), as
// QueryStream requests and replies carry it between modules and processes,
// and its element form in a tagged block. Used by the interprocess servers,
// the boundary proxies and the stream code.
#pragma once

#include <cstdint>
#include <string>

#include "boundary/tagged_block.h"
#include "boundary/tagged_block_writer.h"

// Kind bits. The low five select the endpoint's form; a written descriptor
// has one of them.
constexpr uint32_t kTransportNone = 0x1;
constexpr uint32_t kTransportInProcess = 0x2;  // two entry functions
constexpr uint32_t kTransportHostPort = 0x4;
constexpr uint32_t kTransportNamed = 0x8;
constexpr uint32_t kTransportNamedAlt = 0x10;
constexpr uint32_t kTransportNamedMask = kTransportNamed | kTransportNamedAlt;
constexpr uint32_t kTransportAsAsked = 0x40;   // make the endpoint as the requester asked
constexpr uint32_t kTransportForwarded = 0x80;
constexpr uint32_t kTransportInput = 0x100;
constexpr uint32_t kTransportOutput = 0x200;
constexpr uint32_t kTransportAdapter = 0x800;

// A stream endpoint's description. Plain value; any thread.
struct TransportDescriptor {
  uint32_t kind = 0;
  std::string name;  // endpoint or host name
  uint32_t value1 = 0;  // port or endpoint value; the read entry of an in-process endpoint
  uint32_t value2 = 0;  // the write entry (in-process); the input group's second value
  uint32_t value3 = 0;  // the input group's first value
  uint32_t value4 = 0;  // the output group's second value
  uint32_t value5 = 0;  // the output group's first value

  bool operator==(const TransportDescriptor&) const = default;
};

// The kind that a server or plug-in mode word stands for: 0 in-process,
// 1 host and port, 2 and 3 the named forms, any other none.
uint32_t TransportKindForMode(uint32_t mode) noexcept;

// Appends the descriptor's elements: none for kind 0, only the kind for
// kind 0x1, else the kind and the fields its form uses (zero values and an
// empty name are left out, except the in-process entries, which are written
// even when 0).
void AddTransportDescriptor(TaggedBlockWriter& writer, const TransportDescriptor& descriptor);

// Where a block came from. Only a block built in this process may carry the
// entry functions of an in-process endpoint: the library calls them, so a
// code address from another process or a peer is never taken.
enum class DescriptorSource : uint8_t { kThisProcess, kOutside };

// Reads the descriptor fields of a block into `descriptor` (fields whose
// element is absent keep what they held; a later element wins) and, when
// `ref` is not null, the object reference 0x1080006; answers whether a
// reference was seen. Raises 0x120018 for a malformed block, the carried
// error for an error element, and, for a block from outside, 0x120018 when
// it carries an entry function or an in-process kind.
bool ReadTransportDescriptor(TaggedBlockReader block, TransportDescriptor& descriptor,
                             KestrumObjectRef* ref, DescriptorSource source);
