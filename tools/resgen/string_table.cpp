/*
 * Parses the string source into a list and serialises that list as a binary XML document.
 * ParseStringSource keeps source order and refuses bad or repeated names; BuildStringTable walks
 * the list once and drives DocumentWriter, which appends to a single buffer. The writer remembers
 * the name ids it has met, so the order of calls decides where a name is spelled out.
 */
#include "tools/resgen/string_table.h"

#include <set>

#include "tools/resgen/source_text.h"

namespace Resgen {
namespace {

bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '-' || c == '.';
}

// Writes the binary XML primitives.
class DocumentWriter {
 public:
  // Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
  void Varint(uint32_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<uint8_t>(value | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(value));
  }
  void Text(std::string_view text) {
    Varint(static_cast<uint32_t>(text.size()));
    out_.insert(out_.end(), text.begin(), text.end());
  }
  // A name reference: the id, and the name itself the first time.
  void Name(uint32_t id, std::string_view name) {
    Varint(id);
    if (defined_.insert(id).second) Text(name);
  }
  void Byte(uint8_t value) { out_.push_back(value); }
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  std::vector<uint8_t> out_;
  std::set<uint32_t> defined_;
};

}  // namespace

std::vector<ResourceString> ParseStringSource(std::string_view content, const std::string& file) {
  std::vector<ResourceString> strings;
  std::set<std::string> seen;
  for (const SourceLine& line : MeaningfulLines(content)) {
    const std::string where = file + ":" + std::to_string(line.number);
    // Only the first space separates; further ones belong to the value.
    size_t space = line.text.find(' ');
    std::string name = line.text.substr(0, space);
    std::string value = space == std::string::npos ? std::string() : line.text.substr(space + 1);
    if (name.empty()) throw SourceError(where + ": expected \"<name> <value>\"");
    for (char c : name) {
      if (!NameCharacter(c)) throw SourceError(where + ": a name of letters, digits, _ - .");
    }
    // Called for its checks alone: the result is dropped, as the table stores the value as UTF-8.
    CheckedUtf16(value, where);
    if (!seen.insert(name).second) throw SourceError(where + ": \"" + name + "\" given twice");
    if (strings.size() >= kMaxStrings) throw SourceError(where + ": too many strings");
    strings.push_back({std::move(name), std::move(value)});
  }
  return strings;
}

std::vector<uint8_t> BuildStringTable(const std::vector<ResourceString>& strings) {
  DocumentWriter doc;
  for (char c : std::string_view("BXML")) doc.Byte(static_cast<uint8_t>(c));
  doc.Byte(1);  // version
  doc.Byte(1);
  doc.Name(0, "resource");
  doc.Byte(0);  // no attributes
  // The root has one text before its first child and one after each child, so two strings give 3.
  doc.Varint(static_cast<uint32_t>(strings.size() + 1));
  doc.Text("");
  for (const ResourceString& entry : strings) {
    doc.Name(1, "string");
    doc.Byte(1);
    doc.Name(2, "name");
    doc.Text(entry.name);
    doc.Varint(1);
    doc.Text(entry.value);
    doc.Text("");  // the root's text after this child
  }
  return doc.Take();
}

}  // namespace Resgen
