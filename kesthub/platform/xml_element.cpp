/*
 * Keeps children and texts in step: texts[i] precedes children[i], and one more text follows the
 * last child.
 */
#include "platform/xml_element.h"

XmlElement* XmlElement::FindChild(const char* childName) const {
  for (const auto& child : children) {
    if (child->name == childName) return child.get();
  }
  return nullptr;
}

XmlElement* XmlElement::AppendChild(std::string childName) {
  children.push_back(std::make_unique<XmlElement>(std::move(childName), this));
  texts.emplace_back();
  return children.back().get();
}

void XmlElement::Clear() {
  children.clear();
  attributes.clear();
  // One empty text remains because the parser appends to texts.back().
  texts.assign(1, Processor::String());
  name.clear();
}
