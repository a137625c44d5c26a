/*
 * Turns a byte stream into an XmlElement tree and, on failure, an error record. Load lets the
 * first token choose the path: a binary document goes to BinaryXmlReader on the same stream,
 * anything else to the recursive TextParser. The text path shares one tokenizer, whose current
 * token is the parser's whole look-ahead, so each step must leave the next unhandled token
 * current. Parse wraps Load and turns a false result into an exception.
 */
#include "platform/xml_document.h"

#include <string>

#include "core/error.h"
#include "platform/binary_xml_reader.h"
#include "platform/xml_limits.h"
#include "platform/xml_tokenizer.h"

namespace {

// Parses text-form elements, recursing once per level of nesting (bounded by
// kMaxXmlDepth), and remembers the first fault.
class TextParser {
 public:
  explicit TextParser(XmlTokenizer& tokens) : tokens_(tokens) {}

  // On entry the tokenizer must be just past the element's name; on success it stands on the token
  // after the element's end. The root has depth 1.
  bool Element(XmlElement& element, uint32_t depth);
  bool Fail(const char16_t* why, uint32_t code = kErrorXmlSyntax) {
    if (why_ == nullptr) {
      why_ = why;
      code_ = code;
    }
    return false;
  }
  // A tokenizer error outranks the parser's view of the token it got.
  bool Unexpected(const char16_t* why) {
    if (tokens_.Kind() == XmlToken::Error) return Fail(tokens_.ErrorText(), tokens_.ErrorCode());
    return Fail(why);
  }
  const char16_t* Why() const { return why_; }
  uint32_t Code() const { return code_; }
  const std::u16string& Detail() const { return detail_; }

 private:
  // Joins pieces of one text. The limit covers the joined length and is tested first, so a refused
  // piece leaves `to` unchanged.
  bool Append(Processor::String& to, const Processor::String& text) {
    if (to.length() + text.length() > static_cast<int32_t>(kMaxXmlTextLength)) {
      return Fail(u"text too long", kErrorXmlTooLong);
    }
    to.append(text);
    return true;
  }

  XmlTokenizer& tokens_;
  const char16_t* why_ = nullptr;
  uint32_t code_ = 0;
  std::u16string detail_;
};

// Copies unit by unit without decoding UTF-8, which suits ASCII such as the digits of a position.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool TextParser::Element(XmlElement& element, uint32_t depth) {
  while (tokens_.Kind() == XmlToken::AttributeName) {
    std::string name = tokens_.Name();
    if (element.attributes.count(name) != 0) {
      detail_ = u" \"" + Widen(name) + u"\"";
      return Fail(u"duplicate attribute");
    }
    if (tokens_.Next() != XmlToken::AttributeValueOpen) {
      return Unexpected(u"attribute without \"=\" and a quote");
    }
    Processor::String value;
    // A value may arrive in several Text tokens. An Error token ends this loop too; the start-tag
    // check below then reports it.
    while (tokens_.Next() == XmlToken::Text) {
      if (!Append(value, tokens_.Text())) return false;
    }
    element.attributes.emplace(std::move(name), std::move(value));
  }
  if (tokens_.Kind() == XmlToken::EmptyTagClose) {
    tokens_.Next();
    return true;
  }
  if (tokens_.Kind() != XmlToken::TagClose) return Unexpected(u"malformed start tag");

  tokens_.Next();
  for (;;) {
    const XmlToken kind = tokens_.Kind();
    if (kind == XmlToken::EndTag) break;
    if (kind == XmlToken::StartTag) {
      // Tested before the child is appended, so a refused element never enters the tree, and
      // exactly kMaxXmlDepth levels pass.
      if (depth >= kMaxXmlDepth) return Fail(u"elements nested too deeply", kErrorXmlTooDeep);
      XmlElement* child = element.AppendChild(tokens_.Name());
      tokens_.Next();
      if (!Element(*child, depth + 1)) return false;
      continue;
    }
    if (kind == XmlToken::Text) {
      // The last text is the run after the latest child: `<p>one <a/> two</p>` yields "one " and "
      // two", because AppendChild opens a new run.
      if (!Append(element.texts.back(), tokens_.Text())) return false;
      tokens_.Next();
      continue;
    }
    if (kind == XmlToken::End) {
      detail_ = u" <" + Widen(element.name) + u">";
      return Fail(u"document ends inside element");
    }
    return Unexpected(u"unexpected token in content");
  }
  if (tokens_.Name() != element.name) {
    detail_ = u" </" + Widen(tokens_.Name()) + u"> for <" + Widen(element.name) + u">";
    return Fail(u"mismatched end tag");
  }
  if (tokens_.Next() != XmlToken::TagClose) return Unexpected(u"malformed end tag");
  // Steps past the ">" so that the caller sees what follows this element.
  tokens_.Next();
  return true;
}

// For a second attribute x, `why` and `detail` join to: duplicate attribute "x".
ErrorRecordRef SyntaxError(uint32_t code, const char16_t* why, const std::u16string& detail,
                           int line, int column) {
  std::string position = " at line " + std::to_string(line) + ", column " + std::to_string(column);
  std::u16string text = u"Malformed XML document" + Widen(position) + u": " + why + detail + u".";
  return MakeErrorWithText(0x01, kXmlDocumentTagB, code, text.c_str());
}

}  // namespace

bool XmlDocument::Load(std::unique_ptr<XmlElement>& root, ByteStream& stream, int* line,
                       int* column, ErrorRecordRef* error) {
  root.reset();
  if (error != nullptr) error->Reset();
  XmlTokenizer tokens(stream);
  ErrorRecordRef reason;
  bool ok = false;

  const XmlToken first = tokens.Next();
  if (first == XmlToken::BinaryMagic) {
    XmlTreeBuilder builder(root);
    BinaryXmlReader reader(stream, builder);
    ok = reader.Read();
    reason = reader.Error();
  } else {
    TextParser parser(tokens);
    if (first == XmlToken::StartTag) {
      root = std::make_unique<XmlElement>(tokens.Name());
      tokens.Next();
      ok = parser.Element(*root, 1);
      if (ok && tokens.Kind() != XmlToken::End) {
        ok = parser.Unexpected(u"content after the root element");
      }
    } else if (first == XmlToken::Text) {
      parser.Fail(u"text before the root element");
    } else if (first == XmlToken::End) {
      parser.Fail(u"no root element");
    } else {
      parser.Unexpected(u"no root element");
    }
    if (!ok) {
      reason =
          SyntaxError(parser.Code(), parser.Why(), parser.Detail(), tokens.Line(), tokens.Column());
    }
    // Asked even after a successful parse, since a failed read can look like the plain end of the
    // document.
    if (StreamHasError(stream)) {
      // A failing stream explains the fault better than the syntax it left.
      ok = false;
      reason = stream.GetError();
    }
  }

  if (line != nullptr) *line = tokens.Line();
  if (column != nullptr) *column = tokens.Column();
  if (error != nullptr && !ok) *error = std::move(reason);
  return ok;
}

std::unique_ptr<XmlElement> XmlDocument::Parse(ByteStream& stream) {
  std::unique_ptr<XmlElement> root;
  ErrorRecordRef error;
  if (!Load(root, stream, nullptr, nullptr, &error)) {
    // Stands in when Load failed without a record, so the exception still carries a code.
    if (!error) error = MakeError(0x02, kXmlDocumentTagB, kErrorXmlSyntax);
    throw Common::Error(std::move(error));
  }
  return root;
}
