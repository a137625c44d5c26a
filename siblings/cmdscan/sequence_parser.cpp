/*
 * Turns a sequence text into program units in one pass, without building a tree. Advance scans one
 * token ahead into token_, and the grammar methods call each other from the loosest binding to the
 * tightest: Or, And, Not, Test, Term. Each writes its operands before its own code, so the program
 * comes out in postfix order. Errors leave as a thrown Rejection that carries the start of the
 * current token, and the half-written program goes away with the parser.
 */
#include "siblings/cmdscan/sequence_parser.h"

#include <charconv>
#include <cstring>

#include "siblings/cmdscan/cmdscan.h"

namespace Cmdscan {

namespace {

enum class Kind {
  kEnd,
  kOpen,
  kClose,
  kOperator,  // codes in `first` and `second` (0 for none)
  kName,
  kInteger,
  kDouble,
  kText,
  kOr,
  kAnd,
  kNot,
  kUpper,
  kTrue,
  kFalse,
  kEmpty,
};

// The one token of lookahead. Advance resets it whole, so fields that do not belong to the current
// kind hold their defaults.
struct Token {
  Kind kind = Kind::kEnd;
  size_t position = 0;
  uint16_t first = 0;
  uint16_t second = 0;
  std::string name;       // kName
  std::u16string text;    // kText
  bool negative = false;  // kInteger
  uint64_t magnitude = 0;
  double number = 0;      // kDouble
};

// The character tests accept ASCII only, which is why the readers below can cast accepted units to
// char without loss.
bool IsLetter(char16_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char16_t c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char16_t c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsSpace(char16_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Keyword {
  const char* word;
  Kind kind;
  uint16_t code;
};
// Words must be in lower case here, because ReadWord lowers its input before it compares. The code
// matters for kOperator entries alone.
constexpr Keyword kKeywords[] = {
    {"or", Kind::kOr, 0},
    {"and", Kind::kAnd, 0},
    {"not", Kind::kNot, 0},
    {"upper", Kind::kUpper, 0},
    {"true", Kind::kTrue, 0},
    {"false", Kind::kFalse, 0},
    {"empty", Kind::kEmpty, 0},
    {"contains", Kind::kOperator, 0x211},
    {"match", Kind::kOperator, 0x212},
    {"matchnocase", Kind::kOperator, 0x213},
    {"startswith", Kind::kOperator, 0x214},
    {"endswith", Kind::kOperator, 0x215},
};

class Parser {
 public:
  Parser(const char16_t* text, size_t length) : text_(text), length_(length) {}

  std::vector<uint16_t> Parse() {
    // The bound is checked before any scanning, and it also keeps string lengths within the 32
    // bits that the writer uses.
    if (length_ > CMDSCAN_MAX_TEXT_UNITS) {
      throw Rejection{CMDSCAN_MAX_TEXT_UNITS, "the end: a text holds at most 1048576 units"};
    }
    Advance();
    // A text that is empty or all spaces is accepted and yields just the header unit.
    if (token_.kind != Kind::kEnd) {
      Or();
      // Or stops at the first token it cannot use, so a stray ")" or a second comparison, as in "a
      // = b = c", is refused here.
      if (token_.kind != Kind::kEnd) Reject("an operator, \"and\", \"or\" or the end");
    }
    return writer_.Units();
  }

 private:
  [[noreturn]] void Reject(const char* expected) const { throw Rejection{token_.position, expected}; }

  // Parentheses, "upper" and "not" share this one depth, which bounds the recursion and so the
  // stack. A throw skips Leave, which does no harm because the parser is not used again.
  void Enter() {
    if (++depth_ > CMDSCAN_MAX_NESTING) Reject("at most 256 levels of nesting");
  }
  void Leave() { --depth_; }

  void Or() {
    And();
    // The loop makes the operator left-associative without recursion: "a or b or c" writes a, b,
    // 0x122, c, 0x122.
    while (token_.kind == Kind::kOr) {
      Advance();
      And();
      writer_.Code(0x122);
    }
  }
  void And() {
    Not();
    while (token_.kind == Kind::kAnd) {
      Advance();
      Not();
      writer_.Code(0x121);
    }
  }
  // Binds more loosely than a comparison: "not a = b" negates the result of the whole test.
  // Repeated "not" recurses, so each one costs a nesting level.
  void Not() {
    if (token_.kind != Kind::kNot) {
      Test();
      return;
    }
    Enter();
    Advance();
    Not();
    Leave();
    writer_.Code(kCodeNot);
  }
  void Test() {
    Term();
    if (token_.kind != Kind::kOperator) return;
    // The codes are copied first because Advance overwrites token_. They are written after the
    // second term, so "a != 3" gives a, 3, 0x145, kCodeNot.
    const uint16_t first = token_.first;
    const uint16_t second = token_.second;
    Advance();
    Term();
    writer_.Code(first);
    if (second != 0) writer_.Code(second);
  }
  void Term() {
    // The bracketed cases return early, since Expect has already moved past the ")"; the
    // single-token cases break to the shared Advance at the end.
    switch (token_.kind) {
      case Kind::kOpen:
        Enter();
        Advance();
        Or();
        Expect(Kind::kClose, "\")\"");
        Leave();
        return;
      case Kind::kUpper:
        Advance();
        Expect(Kind::kOpen, "\"(\" after \"upper\"");
        Enter();
        Or();
        Expect(Kind::kClose, "\")\"");
        Leave();
        writer_.Code(0x201);
        return;
      case Kind::kName:
        writer_.Identifier(token_.name);
        writer_.Code(kCodeVariable);
        break;
      case Kind::kInteger:
        if (token_.negative) {
          // Integer has limited a negative magnitude to 2^63, so the wrapped difference is the
          // intended int64_t, down to INT64_MIN.
          writer_.Signed(static_cast<int64_t>(0 - token_.magnitude));
        } else {
          writer_.Unsigned(token_.magnitude);
        }
        writer_.Code(kCodeConstant);
        break;
      case Kind::kDouble:
        writer_.Double(token_.number);
        writer_.Code(kCodeConstant);
        break;
      case Kind::kText:
        writer_.Text(token_.text);
        writer_.Code(kCodeConstant);
        break;
      case Kind::kTrue:
      case Kind::kFalse:
        writer_.Signed(token_.kind == Kind::kTrue ? 1 : 0);
        writer_.Code(kCodeConstant);
        break;
      case Kind::kEmpty:
        writer_.Empty();
        writer_.Code(kCodeConstant);
        break;
      default:
        Reject("a term");
    }
    Advance();
  }
  void Expect(Kind kind, const char* what) {
    if (token_.kind != kind) Reject(what);
    Advance();
  }

  // Reading past the end gives NUL, so lookahead needs no bounds check of its own.
  char16_t At(size_t i) const { return i < length_ ? text_[i] : u'\0'; }

  void Advance() {
    while (at_ < length_ && IsSpace(text_[at_])) ++at_;
    token_ = Token{};
    // Set before the token is scanned, so that an error inside it, such as a missing closing
    // quote, is reported at its first unit.
    token_.position = at_;
    if (at_ >= length_) return;
    const char16_t c = text_[at_];
    const char16_t next = At(at_ + 1);
    auto op = [&](size_t units, uint16_t first, uint16_t second = 0) {
      token_.kind = Kind::kOperator;
      token_.first = first;
      token_.second = second;
      at_ += units;
    };
    switch (c) {
      case '(':
        token_.kind = Kind::kOpen;
        ++at_;
        return;
      case ')':
        token_.kind = Kind::kClose;
        ++at_;
        return;
      case '<':
        if (next == '=') return op(2, 0x143);
        if (next == '>') return op(2, 0x145, kCodeNot);
        return op(1, 0x141);
      case '>':
        if (next == '=') return op(2, 0x144);
        return op(1, 0x142);
      case '=':
        return op(next == '=' ? 2 : 1, 0x145);
      case '!':
        if (next == '=') return op(2, 0x145, kCodeNot);
        Reject("\"!=\"");
      case '\'':
      case '"':
        return ReadText(c);
      default:
        break;
    }
    // A minus sign counts only directly before a digit; there is no subtraction, and "-.5" is
    // refused.
    if (IsDigit(c) || (c == '-' && IsDigit(next))) return ReadNumber();
    if (IsLetter(c)) return ReadWord();
    Reject("a term or an operator");
  }

  void ReadText(char16_t quote) {
    size_t i = at_ + 1;
    for (;;) {
      if (i >= length_) Reject("a closing quote for the text that starts here");
      // A doubled quote stands for one quote: 'it''s' reads as it's. The other kind of quote is an
      // ordinary character inside the text.
      if (text_[i] == quote) {
        if (At(i + 1) != quote) break;
        ++i;
      }
      token_.text.push_back(text_[i]);
      ++i;
    }
    token_.kind = Kind::kText;
    at_ = i + 1;
  }

  void ReadNumber() {
    size_t i = at_;
    token_.negative = text_[i] == '-';
    if (token_.negative) ++i;
    std::string ascii;
    if (text_[i] == '0' && (At(i + 1) == 'x' || At(i + 1) == 'X')) {
      i += 2;
      while (i < length_ && IsHexDigit(text_[i])) ascii.push_back(static_cast<char>(text_[i++]));
      if (ascii.empty()) Reject("hexadecimal digits after \"0x\"");
      Integer(ascii, 16, i);
      return;
    }
    bool isDouble = false;
    while (i < length_ && IsDigit(text_[i])) ascii.push_back(static_cast<char>(text_[i++]));
    if (At(i) == '.') {
      isDouble = true;
      ascii.push_back('.');
      ++i;
      while (i < length_ && IsDigit(text_[i])) ascii.push_back(static_cast<char>(text_[i++]));
    }
    if (At(i) == 'e' || At(i) == 'E') {
      size_t j = i + 1;
      if (At(j) == '+' || At(j) == '-') ++j;
      // Without a digit after it, the "e" is not an exponent: "2e" reads as the integer 2 followed
      // by the name "e".
      if (IsDigit(At(j))) {
        isDouble = true;
        ascii.append(1, 'e');
        if (At(i + 1) == '-') ascii.push_back('-');
        i = j;
        while (i < length_ && IsDigit(text_[i])) ascii.push_back(static_cast<char>(text_[i++]));
      }
    }
    if (!isDouble) {
      Integer(ascii, 10, i);
      return;
    }
    double value = 0;
    const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    // Values too large for a double, such as 1e999, are refused here and do not reach the writer
    // as infinity.
    if (error != std::errc() || end != ascii.data() + ascii.size()) Reject("a number in range");
    token_.kind = Kind::kDouble;
    token_.number = token_.negative ? -value : value;
    at_ = i;
  }

  void Integer(const std::string& digits, int base, size_t end) {
    uint64_t magnitude = 0;
    const auto [stop, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (error != std::errc() || stop != digits.data() + digits.size()) Reject("a number in range");
    // A negative number may reach 2^63, the size of INT64_MIN, while a positive one may use all 64
    // bits.
    if (token_.negative && magnitude > (uint64_t{1} << 63)) Reject("a number in range");
    token_.kind = Kind::kInteger;
    token_.magnitude = magnitude;
    at_ = end;
  }

  // Dots belong to a word, so "a.b" is one name. Keywords match whole words in any case ("OR" but
  // not "orders"), while a name keeps the case it was written in.
  void ReadWord() {
    size_t i = at_;
    std::string word;
    while (i < length_ && (IsLetter(text_[i]) || IsDigit(text_[i]) || text_[i] == '.')) {
      word.push_back(static_cast<char>(text_[i++]));
    }
    at_ = i;
    std::string lower(word);
    for (char& ch : lower) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    for (const Keyword& keyword : kKeywords) {
      if (lower == keyword.word) {
        token_.kind = keyword.kind;
        token_.first = keyword.code;
        return;
      }
    }
    token_.kind = Kind::kName;
    token_.name = std::move(word);
  }

  // Borrowed from the caller, so it must stay valid until Parse returns; the returned units are a
  // copy.
  const char16_t* text_;
  size_t length_;
  size_t at_ = 0;
  uint32_t depth_ = 0;
  Token token_;
  ProgramWriter writer_;
};

}  // namespace

std::vector<uint16_t> ParseSequenceText(const char16_t* text, size_t length) {
  return Parser(text, length).Parse();
}

}  // namespace Cmdscan
