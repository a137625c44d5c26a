// The module descriptor: the member "ifx_module.xml" of the ZIP archive
// appended to a plug-in library or host program, an XML document (text or
// binary) whose root holds a "version" element with the connection protocol
// and the module's version numbers. Read by the plug-in module to choose how
// it connects, and by the host launcher; nothing here writes one.
#pragma once

#include <cstdint>

#include "core/processor_string.h"
#include "platform/byte_stream.h"

namespace Processor {

// The member that carries a module's descriptor.
inline constexpr char16_t kModuleDescriptorMember[] = u"ifx_module.xml";

// Reads the descriptor of the module file at `path`: true when the file
// holds one with a "version" element, false (nothing stored, no error) when
// the file is no archive, lacks the member, or the member is no readable
// document or has no "version". Each result pointer may be null; only the
// numbers asked for are read, in the order protocol, major, minor, build,
// and a number whose element is missing leaves its result as it was. An
// element without text gives 0; a text the Variant's unsigned conversion
// rejects raises its conversion error, and the numbers stored before it
// stay stored. Any thread; it opens a resource session of its own.
bool ReadModuleDescriptor(const String& path, uint32_t* protocol, uint32_t* major,
                          uint32_t* minor, uint32_t* build);

// The same over the member's bytes, read from `document` (the file reader
// and the fuzz harness).
bool ReadModuleDescriptor(ByteStream& document, uint32_t* protocol, uint32_t* major,
                          uint32_t* minor, uint32_t* build);

}  // namespace Processor
