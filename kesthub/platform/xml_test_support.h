// Helpers shared by the XML reader's tests: a compact text form of a tree,
// so that a table of cases can state the whole expected result in one line.
#pragma once

#include <string>

#include "core/utf8_text.h"
#include "platform/xml_element.h"

namespace xml_test {

inline std::string Utf8(const Processor::String& s) {
  std::string out;
  Utf16ToUtf8(out, s.getBuffer(), static_cast<size_t>(s.length()));
  return out;
}

// name{a="1",b="2"}("text 0",child,"text 1",...)
inline std::string Dump(const XmlElement* e) {
  if (e == nullptr) return "null";
  std::string out = e->name;
  if (!e->attributes.empty()) {
    out += "{";
    bool first = true;
    for (const auto& [name, value] : e->attributes) {
      if (!first) out += ",";
      first = false;
      out += name + "=\"" + Utf8(value) + "\"";
    }
    out += "}";
  }
  out += "(";
  for (size_t i = 0; i < e->texts.size(); ++i) {
    if (i > 0) out += "," + Dump(e->children[i - 1].get()) + ",";
    out += "\"" + Utf8(e->texts[i]) + "\"";
  }
  return out + ")";
}

}  // namespace xml_test
