// The tokenizer of text XML (UTF-8) under the XML document loader. It also
// recognises the binary magic "BXML" at the start and then stops, leaving the
// stream on the first byte of the binary body.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/processor_string.h"
#include "platform/byte_stream.h"

enum class XmlToken : uint8_t {
  End = 0,
  Error = 1,
  StartTag = 2,       // a start-tag name, after "<"
  TagClose = 3,       // ">" closing a start or an end tag
  EmptyTagClose = 4,  // "/>"
  EndTag = 5,         // an end-tag name, after "</"
  AttributeName = 6,
  AttributeValueOpen = 7,  // "=" and an opening quote
  Text = 8,
  BinaryMagic = 9,
};

// Reads tokens from a stream it borrows for its lifetime. White space in
// content and attribute values collapses to one space; white space right
// after a start tag, before an end tag and at the ends of a value is dropped.
// After End, Error or BinaryMagic every further Next answers the same token.
// One user, one thread.
class XmlTokenizer {
 public:
  explicit XmlTokenizer(ByteStream& stream);
  XmlTokenizer(const XmlTokenizer&) = delete;
  XmlTokenizer& operator=(const XmlTokenizer&) = delete;

  XmlToken Next();
  XmlToken Kind() const noexcept { return kind_; }
  // The name of StartTag, EndTag and AttributeName tokens.
  const std::string& Name() const noexcept { return name_; }
  // The text of Text tokens.
  const Processor::String& Text() const noexcept { return text_; }

  // The position reached: line from 1, column from 1.
  int Line() const noexcept { return line_; }
  int Column() const noexcept { return column_ + 1; }
  // Why the Error token was given, and its code (0x40030 or 0x40032).
  const char16_t* ErrorText() const noexcept { return errorText_; }
  uint32_t ErrorCode() const noexcept { return errorCode_; }

 private:
  enum State : uint8_t {
    kStart = 0,
    kContent = 1,
    kCData = 2,
    kTag = 3,
    kDoubleQuoted = 4,
    kSingleQuoted = 5,
    kComment = 6,
    kInstruction = 7,
  };
  enum WhiteSpace : uint8_t { kNone = 0, kPending = 1, kIgnored = 2 };

  // Keeps at least `n` bytes ahead unless the input ends first.
  void Ensure(size_t n);
  // The byte `i` ahead, or -1 past the end of the input.
  int At(size_t i) const noexcept {
    return pos_ + i < end_ ? static_cast<int>(buffer_[pos_ + i]) : -1;
  }
  bool Looking(const char* literal) const noexcept;
  void Consume(size_t n) noexcept;

  XmlToken Fail(const char16_t* why, uint32_t code = 0);
  // Starts a text token, with the space that pending white space stands for.
  void BeginText();
  XmlToken PendingSpace();
  bool ReadName(std::string& out);
  bool StopsRun(int c) const noexcept;
  XmlToken TextRun();
  XmlToken Reference();
  // Decodes one UTF-8 character into the text; false on an invalid sequence.
  bool DecodeCharacter();

  // Each answers a token, or kContinue to run the loop again.
  static constexpr int kContinue = -1;
  int StepStart();
  int StepContent();
  int StepTag();
  int StepValue();
  int StepCData();
  int StepSkipped(const char* terminator);

  ByteStream& stream_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool endOfInput_ = false;

  State state_ = kStart;
  WhiteSpace whiteSpace_ = kIgnored;
  int line_ = 1;
  int column_ = 0;

  XmlToken kind_ = XmlToken::Text;
  bool started_ = false;
  std::string name_;
  Processor::String text_;
  const char16_t* errorText_ = u"";
  uint32_t errorCode_ = 0;
};
