// Loading an XML document, text or binary, from a byte stream into an
// XmlElement tree. Used by the module-descriptor reader ("ifx_module.xml" in
// plug-in files) and for the resource table ("kesthub.xml").
#pragma once

#include <memory>

#include "core/error_record.h"
#include "platform/byte_stream.h"
#include "platform/xml_element.h"

// The loader; it holds no state. Any thread, one stream per call.
class XmlDocument {
 public:
  // Drops the element `root` holds, reads a document (binary when the stream
  // starts with "BXML", else UTF-8 text with an optional byte-order mark) and
  // stores its root there. Always reports the line (from 1) and column (from
  // 1) the text tokenizer reached. False on any fault: bad syntax, an
  // unknown reference, bad UTF-8, a control byte, a duplicate attribute, a
  // mismatched end tag, text before the root, a document type, a limit of
  // xml_limits.h, or a stream error; the tree built so far stays in `root`,
  // and `error` (when given) receives a record of the reason.
  static bool Load(std::unique_ptr<XmlElement>& root, ByteStream& stream, int* line, int* column,
                   ErrorRecordRef* error = nullptr);

  // The same for callers that treat a bad document as an error: throws
  // Common::Error with the reason. A binary document may be empty (null).
  static std::unique_ptr<XmlElement> Parse(ByteStream& stream);
};
