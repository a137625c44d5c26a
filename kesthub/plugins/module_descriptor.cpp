/*
 * Gets a module's version numbers from the XML document packed with it. The overload taking a path
 * opens the file as an archive, finds the descriptor member and hands its stream to the other
 * overload, which parses it and looks below the root's version element. Absence is answered with
 * false at each stage, while a malformed number leaves as an exception.
 */
#include "plugins/module_descriptor.h"

#include <memory>
#include <string>

#include "core/variant.h"
#include "platform/resource_file_stream.h"
#include "platform/xml_document.h"

namespace Processor {
namespace {

// The number an element states; an element with no text at all counts as 0
// rather than as a conversion failure of the empty text.
uint32_t ElementNumber(const XmlElement& element) {
  // The first text that is not empty decides and later ones are not read: texts "" and "19" give
  // 19.
  for (const String& text : element.texts) {
    if (!text.isEmpty()) return Variant(static_cast<const icu::UnicodeString&>(text)).ToULong();
  }
  return 0;
}

}  // namespace

bool ReadModuleDescriptor(const String& path, uint32_t* protocol, uint32_t* major,
                          uint32_t* minor, uint32_t* build) {
  const std::u16string archivePath(path.getBuffer(), static_cast<size_t>(path.length()));
  std::unique_ptr<ResourceDataFile> archive = OpenResourceDataFile(archivePath);
  std::unique_ptr<ResourceFileStream> member = archive->Open(kModuleDescriptorMember);
  if (!member) return false;
  return ReadModuleDescriptor(*member, protocol, major, minor, build);
}

bool ReadModuleDescriptor(ByteStream& document, uint32_t* protocol, uint32_t* major,
                          uint32_t* minor, uint32_t* build) {
  std::unique_ptr<XmlElement> root;
  if (!XmlDocument::Load(root, document, nullptr, nullptr) || !root) return false;
  const XmlElement* version = root->FindChild("version");
  if (version == nullptr) return false;
  const struct {
    const char* name;
    uint32_t* result;
  } numbers[] = {{"protocol", protocol}, {"major", major}, {"minor", minor}, {"build", build}};
  // Numbers are stored as they are converted, so an exception at major leaves protocol stored and
  // minor and build untouched.
  for (const auto& number : numbers) {
    if (number.result == nullptr) continue;
    if (const XmlElement* element = version->FindChild(number.name)) {
      *number.result = ElementNumber(*element);
    }
  }
  return true;
}

}  // namespace Processor
