/*
 * Turns a byte stream of text XML into tokens, one per call of Next. Next runs the step method of
 * the current state until one answers a token; a step that merely moves on answers kContinue. The
 * steps peek with Ensure, At and Looking, then advance with Consume, which also keeps the line and
 * column. whiteSpace_ outlives single tokens and states: a run of white space is noted there and
 * becomes one space when text follows, or is dropped. No element stack is kept, so matching end
 * tags to start tags and judging the order of tokens is left to the caller.
 */
#include "platform/xml_tokenizer.h"

#include <algorithm>
#include <cstring>

#include "platform/xml_limits.h"

namespace {

// Blocks read once the form is known; in the start state only the 4 bytes
// that tell the forms apart are asked for, so that the binary reader finds
// the stream on the first byte after "BXML".
constexpr size_t kReadBlock = 1024;
constexpr size_t kStartBytes = 4;
// The longest fixed sequence any state looks for: "<![CDATA[".
constexpr size_t kLookAhead = 9;

// The character tests take an int because At answers -1 past the end of the input; -1 fails every
// one of them, so a loop over name characters or digits ends there by itself.
bool IsWhiteSpace(int c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
bool IsControl(int c) { return c >= 0 && c < 0x20; }
bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
// Names are ASCII: a byte from 0x80 up ends a name and cannot start one.
bool IsNameStart(int c) { return IsLetter(c) || c == '_' || c == ':'; }
bool IsNameChar(int c) { return IsNameStart(c) || IsDigit(c) || c == '-' || c == '.'; }
bool IsContinuation(int c) { return c >= 0x80 && c <= 0xBF; }

int HexValue(int c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

XmlTokenizer::XmlTokenizer(ByteStream& stream) : stream_(stream) {}

// Called before peeking, since At cannot tell a byte not yet read from the end of the input. It
// may move the buffer's contents, so positions are kept as indexes and no pointer into the buffer
// may be held across a call.
void XmlTokenizer::Ensure(size_t n) {
  if (end_ - pos_ >= n || endOfInput_) return;
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < n && !endOfInput_) {
    // In the start state exactly the missing bytes are requested; a full block here would swallow
    // part of a binary body that another reader is to take from the stream.
    const size_t request = state_ == kStart ? n - end_ : std::max(kReadBlock, n - end_);
    if (buffer_.size() < end_ + request) buffer_.resize(end_ + request);
    uint32_t count = static_cast<uint32_t>(request);
    stream_.Read(buffer_.data() + end_, static_cast<uint32_t>(request), count);
    // The count is held to the request so that end_ cannot pass the buffer's size. A short read
    // just loops again; a count of 0 marks the end for good.
    count = std::min(count, static_cast<uint32_t>(request));
    if (count == 0) {
      endOfInput_ = true;
      break;
    }
    end_ += count;
  }
}

// Needs the literal's length ensured beforehand. Past the end At gives -1, which equals no byte,
// so a cut-off literal does not match.
bool XmlTokenizer::Looking(const char* literal) const noexcept {
  for (size_t i = 0; literal[i] != 0; ++i) {
    if (At(i) != static_cast<uint8_t>(literal[i])) return false;
  }
  return true;
}

void XmlTokenizer::Consume(size_t n) noexcept {
  for (size_t i = 0; i < n && pos_ < end_; ++i) {
    const uint8_t c = buffer_[pos_++];
    if (c == '\t') {
      // column_ counts from 0 and a tab moves it to the next multiple of 8: from 3, (3 | 7) + 1 =
      // 8; from 8 it goes to 16.
      column_ = (column_ | 7) + 1;
    } else if (c == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
  }
}

// A code of 0 stands for the general syntax error. Name and text are emptied so that a half-read
// name or run does not go out with the Error token.
XmlToken XmlTokenizer::Fail(const char16_t* why, uint32_t code) {
  errorText_ = why;
  errorCode_ = code != 0 ? code : kErrorXmlSyntax;
  text_.remove();
  name_.clear();
  return kind_ = XmlToken::Error;
}

void XmlTokenizer::BeginText() {
  text_.remove();
  // Pending white space is paid out here as one leading space. Setting kNone afterwards makes the
  // next white space count again, also where it was being ignored after a start tag or an opening
  // quote.
  if (whiteSpace_ == kPending) text_.append(u' ');
  whiteSpace_ = kNone;
}

// Gives a lone space as a token before a start tag or a CDATA section. The "<" is not consumed:
// the next call meets it again, now with nothing pending, and goes on to the markup.
XmlToken XmlTokenizer::PendingSpace() {
  BeginText();
  return XmlToken::Text;
}

bool XmlTokenizer::ReadName(std::string& out) {
  out.clear();
  for (;;) {
    Ensure(1);
    const int c = At(0);
    if (!IsNameChar(c)) return true;
    // Tested before the append, so a name of exactly 1024 bytes passes and one more byte fails.
    if (out.size() >= kMaxXmlNameLength) return false;
    out.push_back(static_cast<char>(c));
    Consume(1);
  }
}

// Decides where a text run ends in the current state. In CDATA "<", "&" and spaces are plain text
// and a lone "]" goes on; just the whole "]]>" stops it, which is why the caller must have 3 bytes
// ensured.
bool XmlTokenizer::StopsRun(int c) const noexcept {
  if (c < 0 || IsControl(c)) return true;
  switch (state_) {
    case kContent:
      return IsWhiteSpace(c) || c == '<' || c == '&';
    case kDoubleQuoted:
      return IsWhiteSpace(c) || c == '<' || c == '&' || c == '"';
    case kSingleQuoted:
      return IsWhiteSpace(c) || c == '<' || c == '&' || c == '\'';
    case kCData:
      return c == ']' && At(1) == ']' && At(2) == '>';
    default:
      return true;
  }
}

// The caller has already ruled out the end of input. Sequences of one to three bytes are taken, so
// each character fills one UTF-16 unit; lead bytes from 0xF0 up are refused. Example: E2 82 AC
// gives 0x2000 | 0x80 | 0x2C = 0x20AC. A sequence cut off by the end fails too, as -1 is no
// continuation byte.
bool XmlTokenizer::DecodeCharacter() {
  Ensure(3);
  const int b0 = At(0);
  if (b0 < 0x80) {
    text_.append(static_cast<char16_t>(b0));
    Consume(1);
    return true;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    Consume(1);
    const int b1 = At(0);
    if (!IsContinuation(b1)) return false;
    text_.append(static_cast<char16_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F)));
    Consume(1);
    return true;
  }
  if (b0 < 0xE0 || b0 > 0xEF) return false;
  int low = 0x80;
  int high = 0xBF;
  if (b0 == 0xE0) low = 0xA0;   // overlong forms
  if (b0 == 0xED) high = 0x9F;  // surrogates
  Consume(1);
  const int b1 = At(0);
  if (b1 < low || b1 > high) return false;
  Consume(1);
  const int b2 = At(0);
  if (!IsContinuation(b2)) return false;
  const uint32_t value = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
  // U+FFFE and U+FFFF are refused here as they are in references.
  if (value >= 0xFFFE) return false;
  text_.append(static_cast<char16_t>(value));
  Consume(1);
  return true;
}

XmlToken XmlTokenizer::TextRun() {
  BeginText();
  // At the length cap the run ends with the state unchanged, and the next call carries on with the
  // rest. whiteSpace_ is kNone by then, so no space slips in at the seam.
  while (text_.length() < static_cast<int32_t>(kMaxXmlTokenLength)) {
    Ensure(3);
    if (StopsRun(At(0))) break;
    if (!DecodeCharacter()) return Fail(u"invalid UTF-8 sequence");
  }
  return XmlToken::Text;
}

// Answers one character as a Text token of its own. It bypasses the white space handling, so a
// space written as "&#32;" is kept even where a plain one would be dropped.
XmlToken XmlTokenizer::Reference() {
  BeginText();
  Consume(1);  // "&"
  Ensure(kLookAhead);
  uint32_t value = 0;
  if (At(0) == '#') {
    Consume(1);
    Ensure(1);
    const bool hex = At(0) == 'x';
    if (hex) Consume(1);
    int digits = 0;
    for (;;) {
      Ensure(1);
      const int c = At(0);
      // Example: "&#x41;" runs through 4 and then 4 * 16 + 1 = 65, the letter A. A character that
      // is no digit of the base gives -1 and ends the loop.
      const int d = hex ? HexValue(c) : (IsDigit(c) ? c - '0' : -1);
      if (d < 0) break;
      // Saturates: anything past 0xFFFF is out of range anyway.
      value = std::min<uint32_t>(value * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x10000);
      ++digits;
      Consume(1);
    }
    if (digits == 0) return Fail(u"character reference without digits");
    if (At(0) != ';') return Fail(u"character reference without \";\"");
    Consume(1);
    if (value >= 0xFFFE || (value >= 0xD800 && value <= 0xDFFF)) {
      return Fail(u"character reference out of range");
    }
    text_.append(static_cast<char16_t>(value));
    return XmlToken::Text;
  }
  struct Entity {
    const char* name;
    char16_t character;
  };
  // The names include the ";", so a reference without it matches none of them and fails.
  static constexpr Entity kEntities[] = {
      {"lt;", u'<'}, {"gt;", u'>'}, {"amp;", u'&'}, {"quot;", u'"'}, {"apos;", u'\''}};
  for (const Entity& e : kEntities) {
    if (Looking(e.name)) {
      Consume(std::strlen(e.name));
      text_.append(e.character);
      return XmlToken::Text;
    }
  }
  return Fail(u"unknown entity reference");
}

int XmlTokenizer::StepStart() {
  Ensure(kStartBytes);
  if (Looking("BXML")) {
    Consume(4);
    return static_cast<int>(XmlToken::BinaryMagic);
  }
  // A UTF-8 byte order mark is skipped. Any other bytes read so far stay in the buffer for the
  // content state.
  if (Looking("\xEF\xBB\xBF")) Consume(3);
  state_ = kContent;
  return kContinue;
}

int XmlTokenizer::StepContent() {
  Ensure(kLookAhead);
  const int c = At(0);
  // White space still pending at the end of the document is dropped with it.
  if (c < 0) return static_cast<int>(XmlToken::End);
  if (IsWhiteSpace(c)) {
    Consume(1);
    if (whiteSpace_ == kNone) whiteSpace_ = kPending;
    return kContinue;
  }
  if (c == '<') {
    const int c1 = At(1);
    if (IsNameStart(c1)) {
      if (whiteSpace_ == kPending) return static_cast<int>(PendingSpace());
      Consume(1);
      if (!ReadName(name_)) return static_cast<int>(Fail(u"name too long", kErrorXmlTooLong));
      state_ = kTag;
      whiteSpace_ = kIgnored;
      return static_cast<int>(XmlToken::StartTag);
    }
    if (c1 == '/') {
      if (!IsNameStart(At(2))) return static_cast<int>(Fail(u"end tag without a name"));
      Consume(2);
      if (!ReadName(name_)) return static_cast<int>(Fail(u"name too long", kErrorXmlTooLong));
      state_ = kTag;
      // Pending white space before an end tag is dropped here, while kNone lets white space after
      // that tag count.
      whiteSpace_ = kNone;
      return static_cast<int>(XmlToken::EndTag);
    }
    // Comments and instructions leave whiteSpace_ alone: "a <!--x--> b" gives "a" and " b", with
    // one space for both gaps. This test and the CDATA one must precede the general "<!" refusal
    // below.
    if (Looking("<!--")) {
      Consume(4);
      state_ = kComment;
      return kContinue;
    }
    if (Looking("<![CDATA[")) {
      if (whiteSpace_ == kPending) return static_cast<int>(PendingSpace());
      Consume(9);
      state_ = kCData;
      return kContinue;
    }
    if (c1 == '!') {
      return static_cast<int>(Fail(u"declarations (such as a document type) are not supported"));
    }
    if (c1 == '?') {
      Consume(2);
      state_ = kInstruction;
      return kContinue;
    }
    return static_cast<int>(Fail(u"\"<\" not followed by a name"));
  }
  if (c == '&') return static_cast<int>(Reference());
  if (IsControl(c)) return static_cast<int>(Fail(u"control character"));
  return static_cast<int>(TextRun());
}

// Serves start and end tags alike. ">" leaves whiteSpace_ as it was, so white space is ignored
// after a start tag but counts after an end tag; "/>" sets kNone because the element is already
// over.
int XmlTokenizer::StepTag() {
  Ensure(2);
  const int c = At(0);
  if (IsWhiteSpace(c)) {
    Consume(1);
    return kContinue;
  }
  if (c == '>') {
    Consume(1);
    state_ = kContent;
    return static_cast<int>(XmlToken::TagClose);
  }
  if (c == '/' && At(1) == '>') {
    Consume(2);
    state_ = kContent;
    whiteSpace_ = kNone;
    return static_cast<int>(XmlToken::EmptyTagClose);
  }
  if (IsNameStart(c)) {
    if (!ReadName(name_)) return static_cast<int>(Fail(u"name too long", kErrorXmlTooLong));
    return static_cast<int>(XmlToken::AttributeName);
  }
  if (c == '=') {
    Consume(1);
    for (;;) {
      Ensure(1);
      if (!IsWhiteSpace(At(0))) break;
      Consume(1);
    }
    const int quote = At(0);
    if (quote != '"' && quote != '\'')
      return static_cast<int>(Fail(u"\"=\" not followed by a quote"));
    Consume(1);
    state_ = quote == '"' ? kDoubleQuoted : kSingleQuoted;
    whiteSpace_ = kIgnored;
    return static_cast<int>(XmlToken::AttributeValueOpen);
  }
  if (c < 0) return static_cast<int>(Fail(u"document ends inside a tag"));
  return static_cast<int>(Fail(u"unexpected character in a tag"));
}

int XmlTokenizer::StepValue() {
  Ensure(1);
  const int c = At(0);
  const int quote = state_ == kDoubleQuoted ? '"' : '\'';
  if (c < 0) return static_cast<int>(Fail(u"document ends inside an attribute value"));
  if (c == quote) {
    Consume(1);
    // The closing quote gives no token: the caller sees the value end when something other than
    // Text arrives, and an empty value yields no Text at all. Overwriting a pending mark drops
    // trailing white space.
    state_ = kTag;
    whiteSpace_ = kIgnored;
    return kContinue;
  }
  if (c == '<') return static_cast<int>(Fail(u"\"<\" inside an attribute value"));
  if (c == '&') return static_cast<int>(Reference());
  if (IsWhiteSpace(c)) {
    Consume(1);
    if (whiteSpace_ == kNone) whiteSpace_ = kPending;
    return kContinue;
  }
  if (IsControl(c)) return static_cast<int>(Fail(u"control character"));
  return static_cast<int>(TextRun());
}

int XmlTokenizer::StepCData() {
  Ensure(3);
  const int c = At(0);
  if (c < 0) return static_cast<int>(Fail(u"document ends inside a CDATA section"));
  if (Looking("]]>")) {
    Consume(3);
    state_ = kContent;
    return kContinue;
  }
  if (c == '\t' || c == '\n') {
    BeginText();
    text_.append(static_cast<char16_t>(c));
    Consume(1);
    return static_cast<int>(XmlToken::Text);
  }
  // Carriage returns are dropped, so CR LF inside CDATA arrives as a single LF.
  if (c == '\r') {
    Consume(1);
    return kContinue;
  }
  if (IsControl(c)) return static_cast<int>(Fail(u"control character"));
  return static_cast<int>(TextRun());
}

int XmlTokenizer::StepSkipped(const char* terminator) {
  const size_t length = std::strlen(terminator);
  Ensure(length);
  const int c = At(0);
  if (c < 0) {
    return static_cast<int>(Fail(state_ == kComment
                                     ? u"document ends inside a comment"
                                     : u"document ends inside a processing instruction"));
  }
  if (Looking(terminator)) {
    Consume(length);
    state_ = kContent;
    return kContinue;
  }
  if (IsControl(c) && !IsWhiteSpace(c)) return static_cast<int>(Fail(u"control character"));
  // Skipped bytes are passed one at a time without UTF-8 decoding.
  Consume(1);
  return kContinue;
}

XmlToken XmlTokenizer::Next() {
  if (started_ &&
      (kind_ == XmlToken::End || kind_ == XmlToken::Error || kind_ == XmlToken::BinaryMagic)) {
    // Repeating a final token without running a step keeps the stream untouched, which matters
    // after BinaryMagic when another reader has taken it over.
    return kind_;
  }
  started_ = true;
  // Name and text belong to the current token; a caller that needs them longer must copy them
  // before the next call.
  name_.clear();
  text_.remove();
  for (;;) {
    int result = kContinue;
    switch (state_) {
      case kStart:
        result = StepStart();
        break;
      case kContent:
        result = StepContent();
        break;
      case kTag:
        result = StepTag();
        break;
      case kDoubleQuoted:
      case kSingleQuoted:
        result = StepValue();
        break;
      case kCData:
        result = StepCData();
        break;
      case kComment:
        result = StepSkipped("-->");
        break;
      case kInstruction:
        result = StepSkipped("?>");
        break;
    }
    if (result != kContinue) return kind_ = static_cast<XmlToken>(result);
  }
}
