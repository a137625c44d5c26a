/*
 * Turns a protocol and version number into a small XML document kept in an archive at the end of a
 * module file, and back again. Writing goes from the struct through DescriptorXml to the archive
 * writer; reading goes through the resource functions into memory and from there to the library's
 * own descriptor parser. The two text parsers serve the command line and touch no file. The
 * functions share no state, and the failures they throw on purpose are of one type,
 * ModuleFileError.
 */
#include "tools/kestmodule/module_file.h"

#include <vector>

#include "core/error.h"
#include "platform/byte_stream.h"
#include "plugins/module_descriptor.h"
#include "siblings/resource/resource.h"
#include "tools/resgen/zip_writer.h"

namespace Kestmodule {

std::optional<uint32_t> ParseNumber(const std::string& text) {
  // The largest accepted number, 4294967295, has ten digits, and ten nines still fit 64 bits, so
  // the loop cannot overflow and one range check at the end is enough. Leading zeros count towards
  // the ten.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Stores each part as soon as it is read, so after false the descriptor may hold the first parts
// of the refused text.
bool ParseVersion(const std::string& text, Descriptor& descriptor) {
  uint32_t* const parts[] = {&descriptor.major, &descriptor.minor, &descriptor.build};
  size_t at = 0;
  for (size_t i = 0; i < 3; ++i) {
    const size_t end = i < 2 ? text.find('.', at) : text.size();
    if (end == std::string::npos) return false;
    const std::optional<uint32_t> number = ParseNumber(text.substr(at, end - at));
    if (!number) return false;
    *parts[i] = *number;
    at = end + 1;
  }
  return true;
}

std::string DescriptorXml(const Descriptor& d) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<module><version><protocol>" +
         std::to_string(d.protocol) + "</protocol><major>" + std::to_string(d.major) +
         "</major><minor>" + std::to_string(d.minor) + "</minor><build>" +
         std::to_string(d.build) + "</build></version></module>\n";
}

void WriteDescriptor(const std::string& path, const Descriptor& descriptor) {
  const std::string xml = DescriptorXml(descriptor);
  try {
    Resgen::AppendArchive(path, {{"ifx_module.xml", std::vector<uint8_t>(xml.begin(), xml.end())}});
  } catch (const Resgen::ArchiveError& error) {
    // Translated so that callers catch the same type for writing and reading.
    throw ModuleFileError(error.what());
  }
}

std::optional<Descriptor> ReadDescriptor(const std::string& path) {
  const std::u16string widePath(path.begin(), path.end());
  RESOURCE_HANDLE file = 0;
  // A file that cannot be opened and a file without the member give the same answer: nothing.
  if (!OpenResourceFileZipApi(&file, widePath.c_str(), u"ifx_module.xml", 0) || file == 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  uint8_t buffer[4096];
  DWORD count = 0;
  while (ReadResourceFileApi(file, buffer, sizeof buffer, &count) && count != 0) {
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
  // Closed before the parsing, which may throw.
  CloseResourceFileApi(file);
  MemoryStream stream(bytes.data(), bytes.size());
  Descriptor descriptor;
  try {
    if (!Processor::ReadModuleDescriptor(stream, &descriptor.protocol, &descriptor.major,
                                         &descriptor.minor, &descriptor.build)) {
      return std::nullopt;
    }
  } catch (const Common::Error& error) {
    throw ModuleFileError("the descriptor holds a number that is no unsigned 32-bit value (error 0x" +
                          [](uint32_t c) {
                            char hex[16];
                            snprintf(hex, sizeof hex, "%x", c);
                            return std::string(hex);
                          }(error.Code()) +
                          ")");
  }
  return descriptor;
}

}  // namespace Kestmodule
