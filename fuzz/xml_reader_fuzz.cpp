// Feeds arbitrary bytes to the XML document loader, text and binary form
// alike (inputs starting with "BXML" take the binary path), as a plug-in's
// module descriptor would arrive. Any crash, leak, hang or sanitizer report
// is a fault; a false answer is the expected outcome for most inputs.
#include <cstddef>
#include <cstdint>

#include "platform/byte_stream.h"
#include "platform/xml_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryStream stream(data, size);
  std::unique_ptr<XmlElement> root;
  int line = 0;
  int column = 0;
  ErrorRecordRef error;
  const bool ok = XmlDocument::Load(root, stream, &line, &column, &error);
  // A success carries no reason; a failure always does.
  if (ok == static_cast<bool>(error)) __builtin_trap();
  if (root) (void)root->FindChild("name");
  return 0;
}
