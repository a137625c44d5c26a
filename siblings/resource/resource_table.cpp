/*
 * Decodes a binary XML document in one forward pass and collects the named strings directly below
 * its root. A single cursor, pos_, moves through the bytes; the small readers for numbers, texts
 * and names check it against the size and advance it, and the element reader calls itself for
 * children. The first reader to fail records a message, and false travels back up to the public
 * function. That function clears the output on failure, so its caller gets a whole table or an
 * empty one.
 */
#include "siblings/resource/resource_table.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "siblings/resource/resource_text.h"

namespace Resource {
namespace {

// One pass over the document. Elements below the root are parsed fully (so
// that their size is checked) but only the `string` children of the root are
// kept.
class TableParser {
 public:
  TableParser(const uint8_t* data, size_t size, ResourceStrings& strings)
      : data_(data), size_(size), strings_(strings) {}

  bool Parse() {
    // The size is tested first, so data_ is not touched when the document is empty. The byte at
    // index 5 belongs to the header but is skipped unread.
    if (size_ < 6 || std::memcmp(data_, "BXML", 4) != 0) return Fail("not a binary XML document");
    version_ = data_[4];
    if (version_ != 1 && version_ != 2) return Fail("unknown binary XML version");
    pos_ = 6;
    bool present = false;
    if (!Element(0, present)) return false;
    if (!present || !rootSeen_) return Fail("the document has no root element `resource`");
    if (pos_ != size_) return Fail("bytes follow the root element");
    return true;
  }

  const std::string& Problem() const { return problem_; }

 private:
  bool Fail(const char* problem) {
    if (problem_.empty()) problem_ = problem;
    return false;
  }

  // Seven bits per byte, lowest group first, high bit set while more follow: AC 02 is 44 + (2 <<
  // 7) = 300. The fifth byte has room for only four bits (28 + 4 = 32), and the 0xF0 test also
  // refuses a sixth byte.
  bool Varint(uint32_t& value) {
    value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (pos_ >= size_) return Fail("the document ends inside a number");
      uint8_t byte = data_[pos_++];
      if (shift == 28 && (byte & 0xF0) != 0) return Fail("a number exceeds 32 bits");
      value |= static_cast<uint32_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return Fail("a number exceeds 32 bits");
  }

  bool Bytes(std::string_view& out) {
    uint32_t length = 0;
    if (!Varint(length)) return false;
    // pos_ never passes size_, so the difference cannot wrap; comparing pos_ + length instead
    // could overflow where size_t has 32 bits.
    if (length > size_ - pos_) return Fail("a text runs past the end of the document");
    out = std::string_view(reinterpret_cast<const char*>(data_ + pos_), length);
    pos_ += length;
    return true;
  }

  bool Text(std::u16string& out) {
    std::string_view bytes;
    if (!Bytes(bytes)) return false;
    auto text = Utf8ToUtf16(bytes);
    if (!text) return Fail("a text is not valid UTF-8");
    out = std::move(*text);
    return true;
  }

  // A name reference whose id has been read; defines the id on first use.
  bool Name(uint32_t id, std::string_view& name) {
    auto found = names_.find(id);
    if (found != names_.end()) {
      name = found->second;
      return true;
    }
    if (names_.size() >= kMaxTableNames) return Fail("the document defines too many names");
    std::string_view bytes;
    if (!Bytes(bytes)) return false;
    if (bytes.find('\0') != std::string_view::npos) return Fail("a name holds a NUL byte");
    // The map owns the text, and its entries stay put when it grows, so the view stays valid while
    // later elements define more names.
    name = names_.emplace(id, std::string(bytes)).first->second;
    return true;
  }

  // Reads one element at `depth` (0 = the root). In version 2 an id of 0
  // stands for no element and sets `present` false.
  bool Element(size_t depth, bool& present) {
    present = false;
    // Bounds the recursion, so a deeply nested document cannot exhaust the stack.
    if (depth >= kMaxTableDepth) return Fail("elements are nested too deeply");
    uint32_t id = 0;
    if (!Varint(id)) return false;
    if (version_ == 2 && id == 0) return true;
    present = true;
    std::string_view name;
    if (!Name(id, name)) return false;

    if (depth == 0) {
      if (name != "resource") return Fail("the root element is not `resource`");
      rootSeen_ = true;
    }
    const bool keep = depth == 1 && name == "string";
    std::string key;
    bool hasKey = false;
    std::u16string value;

    auto attribute = [&](uint32_t attributeId) {
      std::string_view attributeName;
      std::u16string attributeValue;
      if (!Name(attributeId, attributeName) || !Text(attributeValue)) return false;
      // The first `name` attribute wins; later ones are still decoded to move the cursor. Outside
      // kept elements the ASCII rule does not apply.
      if (keep && !hasKey && attributeName == "name") {
        key.clear();
        for (char16_t c : attributeValue) {
          if (c == 0 || c > 0x7F) return Fail("a resource name is not plain ASCII");
          key += static_cast<char>(c);
        }
        hasKey = true;
      }
      return true;
    };
    auto text = [&]() {
      std::u16string segment;
      if (!Text(segment)) return false;
      // Text around child elements is joined into one value. A child's own text is left out,
      // because its call has its own `keep`, false at depth 2.
      if (keep) value += segment;
      return true;
    };

    if (version_ == 1) {
      if (pos_ >= size_) return Fail("the document ends inside an element");
      uint8_t attributes = data_[pos_++];
      for (uint8_t i = 0; i < attributes; ++i) {
        uint32_t attributeId = 0;
        if (!Varint(attributeId) || !attribute(attributeId)) return false;
      }
      uint32_t texts = 0;
      if (!Varint(texts)) return false;
      if (texts == 0) return Fail("an element has no text count");
      // Each text needs at least one byte: a count cannot outrun the data.
      if (texts > size_ - pos_) return Fail("a text count runs past the end of the document");
      // Texts and children alternate, starting and ending with a text, so a count of 3 means two
      // children.
      if (!text()) return false;
      for (uint32_t i = 1; i < texts; ++i) {
        bool child = false;
        if (!Element(depth + 1, child) || !text()) return false;
      }
    } else {
      for (;;) {
        uint32_t attributeId = 0;
        if (!Varint(attributeId)) return false;
        if (attributeId == 0) break;
        if (!attribute(attributeId)) return false;
      }
      if (!text()) return false;
      for (;;) {
        bool child = false;
        if (!Element(depth + 1, child)) return false;
        if (!child) break;
        if (!text()) return false;
      }
    }
    // A `string` without a `name` attribute is read but not kept.
    if (keep && hasKey) strings_.emplace(std::move(key), std::move(value));
    return true;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint8_t version_ = 0;
  bool rootSeen_ = false;
  std::unordered_map<uint32_t, std::string> names_;
  ResourceStrings& strings_;
  std::string problem_;
};

}  // namespace

bool ParseResourceTable(const uint8_t* data, size_t size, ResourceStrings& strings,
                        ResourceError& error) {
  strings.clear();
  TableParser parser(data, size, strings);
  if (parser.Parse()) return true;
  // Strings read before the failure are discarded. error.token is left as the caller set it.
  strings.clear();
  error.code = kErrorOpen;
  error.site = 0x20;
  error.text = "The resource table is malformed: " + parser.Problem() + ".";
  return false;
}

}  // namespace Resource
