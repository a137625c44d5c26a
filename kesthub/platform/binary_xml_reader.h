// The reader of binary XML ("BXML", versions 1 and 2), the form of the
// library's resource table, and the event sinks it feeds. XmlDocument::Load
// hands the stream over after the 4-byte magic.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error_record.h"
#include "core/processor_string.h"
#include "platform/byte_stream.h"
#include "platform/xml_element.h"

// The events of a document; every one defaults to doing nothing. Called on
// the reading thread only.
class XmlNode {
 public:
  virtual ~XmlNode();
  virtual void StartDocument() {}
  virtual void StartElement(const std::string& /*name*/) {}
  virtual void Attribute(const std::string& /*name*/, const Processor::String& /*value*/) {}
  virtual void Text(const Processor::String& /*text*/) {}
  virtual void EndElement() {}
  virtual void EndDocument() {}
};

// Builds an XmlElement tree into the caller's root pointer, which it borrows
// for its lifetime. A new element joins the element on top of its stack, or
// becomes the root (replacing an older one); Text sets the last text slot of
// the top element; of two attributes of one name the first is kept.
class XmlTreeBuilder : public XmlNode {
 public:
  explicit XmlTreeBuilder(std::unique_ptr<XmlElement>& root) : root_(root) {}

  void StartElement(const std::string& name) override;
  void Attribute(const std::string& name, const Processor::String& value) override;
  void Text(const Processor::String& text) override;
  void EndElement() override;

 private:
  std::unique_ptr<XmlElement>& root_;
  std::vector<XmlElement*> stack_;
};

// Reads one binary document from a stream positioned just after "BXML":
// {u8 version 1 or 2, u8 not interpreted, the root element}. Primitives are
// varints (7 bits a byte, low group first, at most 5 bytes), strings (a
// varint byte count and UTF-8) and name references (a varint id, followed by
// a byte count and the name the first time the id is met). Borrows the
// stream and the sink for its lifetime; one user, one thread.
class BinaryXmlReader {
 public:
  BinaryXmlReader(ByteStream& stream, XmlNode& sink) : stream_(stream), sink_(sink) {}
  BinaryXmlReader(const BinaryXmlReader&) = delete;
  BinaryXmlReader& operator=(const BinaryXmlReader&) = delete;

  // True when the document was read whole and the stream holds no error. A
  // version-2 root of id 0 is an empty document: true, and no element.
  bool Read();
  // Why Read failed: the stream's error (0x40002 for a document cut short)
  // or one of the reader's (xml_limits.h); null after success.
  const ErrorRecordRef& Error() const noexcept { return error_; }

 private:
  bool Fail(uint32_t site, uint32_t code, const char16_t* text);
  bool StreamFailed();
  bool ReadByte(uint8_t& value);
  bool ReadVarint(uint32_t& value);
  bool ReadString(Processor::String& out);
  // The name of `id`, reading and defining it when the id is new.
  bool ResolveName(uint32_t id, std::string& name);
  bool ReadElementV1(uint32_t depth);
  // `present` is false when the element read is the id-0 terminator.
  bool ReadElementV2(uint32_t depth, bool& present);

  ByteStream& stream_;
  XmlNode& sink_;
  std::map<uint32_t, std::string> names_;
  std::string bytes_;
  ErrorRecordRef error_;
};
