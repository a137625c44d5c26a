// The element tree that the XML reader builds from text XML and binary XML
// alike: names stay narrow (the document's bytes), attribute values and texts
// are UTF-16. Read by the module-descriptor reader and the resource table.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/processor_string.h"

// One element: its name, attributes, children and the texts around them.
// texts always holds one entry more than children: texts[0] is the text
// before the first child, texts[i + 1] the text after child i. Owned by its
// parent (the root by the caller's std::unique_ptr); not for concurrent
// writes, any number of concurrent readers.
class XmlElement {
 public:
  XmlElement() : texts(1) {}
  explicit XmlElement(std::string elementName, XmlElement* parentElement = nullptr)
      : name(std::move(elementName)), texts(1), parent(parentElement) {}
  XmlElement(const XmlElement&) = delete;
  XmlElement& operator=(const XmlElement&) = delete;

  // The first child, in document order, of that name; null when none.
  XmlElement* FindChild(const char* childName) const;
  // Appends a child (with its empty text slot after it) and answers it.
  XmlElement* AppendChild(std::string childName);
  // Drops the children (recursively), the attributes and the name; the texts
  // go back to one empty text.
  void Clear();

  std::string name;
  std::map<std::string, Processor::String> attributes;
  std::vector<std::unique_ptr<XmlElement>> children;
  std::vector<Processor::String> texts;
  XmlElement* parent = nullptr;
};
