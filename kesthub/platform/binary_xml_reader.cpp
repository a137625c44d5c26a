/*
 * Decodes a binary XML document by recursive descent, passing what it finds to a sink as events,
 * and builds an element tree from such events. Read takes the two leading bytes, then one of the
 * two element readers calls itself for each child; both rest on the same varint, string and name
 * helpers. A helper that fails records an error and returns false, and its callers return at once.
 * A failure midway leaves the sink with the events already sent.
 */
#include "platform/binary_xml_reader.h"

#include <algorithm>

#include "core/utf8_text.h"
#include "platform/xml_limits.h"

namespace {

// Claimed lengths are read in textCount of this size, so memory grows only
// with bytes that are really there.
constexpr uint32_t kReadChunk = 4096;

}  // namespace

XmlNode::~XmlNode() = default;

void XmlTreeBuilder::StartElement(const std::string& name) {
  if (stack_.empty()) {
    root_ = std::make_unique<XmlElement>(name);
    // The stack holds plain pointers into the tree that root_ owns, so that tree must stay in
    // place until the last EndElement.
    stack_.push_back(root_.get());
    return;
  }
  stack_.push_back(stack_.back()->AppendChild(name));
}

void XmlTreeBuilder::Attribute(const std::string& name, const Processor::String& value) {
  // With no element open the event is dropped, because back() on an empty stack is undefined.
  if (stack_.empty()) return;
  stack_.back()->attributes.emplace(name, value);
}

void XmlTreeBuilder::Text(const Processor::String& text) {
  if (stack_.empty()) return;
  stack_.back()->texts.back() = text;
}

void XmlTreeBuilder::EndElement() {
  if (!stack_.empty()) stack_.pop_back();
}

bool BinaryXmlReader::Fail(uint32_t site, uint32_t code, const char16_t* text) {
  // The first error of a read is kept; later ones are usually its consequence.
  if (!error_) error_ = MakeErrorWithText(site, kBinaryXmlTagB, code, text);
  return false;
}

bool BinaryXmlReader::StreamFailed() {
  if (StreamIsGood(stream_)) return false;
  if (!error_) error_ = stream_.GetError();
  return true;
}

bool BinaryXmlReader::ReadByte(uint8_t& value) {
  value = 0;
  ReadExact(stream_, &value, 1);
  return !StreamFailed();
}

bool BinaryXmlReader::ReadVarint(uint32_t& value) {
  value = 0;
  for (uint32_t i = 0; i < kMaxBinaryXmlVarintBytes; ++i) {
    uint8_t b = 0;
    if (!ReadByte(b)) return false;
    // The fifth byte holds the top 4 bits and ends the number.
    if (i == kMaxBinaryXmlVarintBytes - 1 && (b & 0xF0) != 0) break;
    // Each byte adds seven bits above the earlier ones: AC 02 gives 0x2C, then 2 << 7, together 44
    // + 256 = 300.
    value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return true;
  }
  return Fail(0x01, kErrorXmlTooLong, u"Binary XML number is longer than 32 bits.");
}

bool BinaryXmlReader::ReadString(Processor::String& out) {
  out.remove();
  uint32_t count = 0;
  if (!ReadVarint(count)) return false;
  if (count > kMaxBinaryXmlStringLength) {
    return Fail(0x02, kErrorXmlTooLong, u"Binary XML string is too long.");
  }
  bytes_.clear();
  // A count of 10000 is read as 4096, 4096 and 1808 bytes.
  while (bytes_.size() < count) {
    const uint32_t chunk =
        std::min<uint32_t>(count - static_cast<uint32_t>(bytes_.size()), kReadChunk);
    const size_t at = bytes_.size();
    bytes_.resize(at + chunk);
    ReadExact(stream_, bytes_.data() + at, chunk);
    if (StreamFailed()) return false;
  }
  Utf8ToUtf16(out, reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size());
  return true;
}

bool BinaryXmlReader::ResolveName(uint32_t id, std::string& name) {
  auto found = names_.find(id);
  if (found != names_.end()) {
    name = found->second;
    return true;
  }
  uint32_t count = 0;
  if (!ReadVarint(count)) return false;
  if (count > kMaxXmlNameLength) {
    return Fail(0x03, kErrorXmlTooLong, u"Binary XML name is too long.");
  }
  if (names_.size() >= kMaxBinaryXmlNames) {
    return Fail(0x04, kErrorXmlTooLong, u"Binary XML document defines too many names.");
  }
  name.assign(count, '\0');
  if (count > 0) {
    ReadExact(stream_, name.data(), count);
    if (StreamFailed()) return false;
  }
  // Elements and attributes share this map, so an id defined by an attribute can later name an
  // element.
  names_.emplace(id, name);
  return true;
}

bool BinaryXmlReader::ReadElementV1(uint32_t depth) {
  // The test comes before any recursion, so the limit also bounds the use of the call stack.
  if (depth > kMaxXmlDepth) {
    return Fail(0x05, kErrorXmlTooDeep, u"Binary XML elements are nested too deeply.");
  }
  uint32_t id = 0;
  std::string name;
  if (!ReadVarint(id) || !ResolveName(id, name)) return false;
  sink_.StartElement(name);
  // The count is one byte, not a varint, so an element has at most 255 attributes.
  uint8_t attributes = 0;
  if (!ReadByte(attributes)) return false;
  Processor::String value;
  for (uint32_t i = 0; i < attributes; ++i) {
    if (!ReadVarint(id) || !ResolveName(id, name) || !ReadString(value)) return false;
    sink_.Attribute(name, value);
  }
  // The count is one more than the number of children: 3 means text, child, text, child, text.
  uint32_t textCount = 0;
  if (!ReadVarint(textCount)) return false;
  if (textCount == 0) {
    return Fail(0x06, kErrorBinaryXmlMalformed, u"Binary XML element has no text count.");
  }
  if (!ReadString(value)) return false;
  sink_.Text(value);
  // Each further text follows a child. The count reserves nothing, so a
  // false count only ends in a short read.
  for (uint32_t i = 1; i < textCount; ++i) {
    if (!ReadElementV1(depth + 1) || !ReadString(value)) return false;
    sink_.Text(value);
  }
  sink_.EndElement();
  return true;
}

bool BinaryXmlReader::ReadElementV2(uint32_t depth, bool& present) {
  present = false;
  uint32_t id = 0;
  if (!ReadVarint(id)) return false;
  // This must come before the depth test: a leaf at kMaxXmlDepth reads the terminator of its empty
  // child list with depth kMaxXmlDepth + 1 and would otherwise be refused.
  if (id == 0) return true;
  present = true;
  if (depth > kMaxXmlDepth) {
    return Fail(0x07, kErrorXmlTooDeep, u"Binary XML elements are nested too deeply.");
  }
  std::string name;
  if (!ResolveName(id, name)) return false;
  sink_.StartElement(name);
  Processor::String value;
  for (;;) {
    if (!ReadVarint(id)) return false;
    // Zero ends the attributes as well as the children, so no version 2 name can have id 0.
    if (id == 0) break;
    if (!ResolveName(id, name) || !ReadString(value)) return false;
    sink_.Attribute(name, value);
  }
  if (!ReadString(value)) return false;
  sink_.Text(value);
  for (;;) {
    bool child = false;
    if (!ReadElementV2(depth + 1, child)) return false;
    if (!child) break;
    if (!ReadString(value)) return false;
    sink_.Text(value);
  }
  sink_.EndElement();
  return true;
}

bool BinaryXmlReader::Read() {
  error_.Reset();
  // Ids have meaning within one document only.
  names_.clear();
  sink_.StartDocument();
  uint8_t version = 0;
  uint8_t unused = 0;
  // Both bytes are read before the version is judged, so a document that ends after its version
  // byte is a short read, whatever that version is.
  if (!ReadByte(version) || !ReadByte(unused)) return false;
  bool ok = false;
  if (version == 1) {
    ok = ReadElementV1(1);
  } else if (version == 2) {
    bool present = false;
    ok = ReadElementV2(1, present);
  } else {
    return Fail(0x08, kErrorBinaryXmlVersion, u"Binary XML document has an unknown version.");
  }
  if (!ok) return false;
  sink_.EndDocument();
  return !StreamFailed();
}
