#pragma once
// The scanner of the template language: text runs, delimiters and the tokens inside actions.
// Trim markers, comments and white space are resolved here, so the parser never sees them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sitesrv::tmpl {

enum class TokenKind : uint8_t {
  kError,  // text holds the message; the scan stops
  kEof,
  kText,
  kLeftDelim,
  kRightDelim,
  kPipe,
  kDeclare,  // :=
  kAssign,   // =
  kChar,     // any other printable ASCII character, such as ","
  kLeftParen,
  kRightParen,
  kString,
  kRawString,
  kCharConstant,
  kNumber,
  kComplex,  // two numbers joined by a sign, the second imaginary: 1+2i
  kBool,
  kNil,
  kDot,
  kField,     // ".Name"
  kVariable,  // "$" or "$name"
  kIdentifier,
  // Keywords.
  kBlock,
  kBreak,
  kContinue,
  kDefine,
  kElse,
  kEnd,
  kIf,
  kRange,
  kTemplate,
  kWith,
};

// Sixteen bytes, so that a token is returned in two registers: through memory it stalls the copy
// after it. Its bytes are Lexer::text(token).
struct Token {
  static Token make(TokenKind kind, size_t pos, size_t size) {
    Token t;
    t.kind = kind;
    t.pos = pos;
    t.size = size;
    return t;
  }
  uint64_t pos : 56 = 0;  // byte offset of the token in the source
  TokenKind kind : 8 = TokenKind::kEof;
  uint64_t size : 63 = 0;        // bytes of the token (for kText after trimming); 0 for kError
  bool spaceBefore : 1 = false;  // white space inside the action separates it from the token before
};
static_assert(sizeof(Token) == 16);

// Where a text's left delimiters stand: the offset of every "{{", overlapping ones included
// ("{{{" holds two), and how many actions they can begin, counted as the scanner takes them.
// One memchr pass finds them all, so that the scanner never searches the text again.
struct LeftDelims {
  std::vector<size_t> offsets;
  size_t actions = 0;
};
LeftDelims findLeftDelims(std::string_view text);

class Lexer {
 public:
  // `leftDelims` holds findLeftDelims(source).offsets; both must outlive the lexer.
  Lexer(std::string_view source, std::span<const size_t> leftDelims)
      : src_(source), leftDelims_(leftDelims) {}

  // The bytes of a token from this lexer; the message for kError.
  std::string_view text(const Token& t) const {
    if (t.kind == TokenKind::kError) return message_;
    return std::string_view(src_.data() + t.pos, t.size);
  }

  // The next token; after kEof or kError, the same token again.
  Token next() {
    if (finished_) return last_;
    // The token goes back as it came, in registers: the scanners that end the scan record
    // their last token themselves.
    return insideAction_ ? lexInsideAction() : lexText();
  }

 private:
  Token finish(Token t);  // kEof or kError: the scan ends with `t`
  Token lexText();
  Token lexLeftDelim(size_t at);
  Token lexComment(size_t from);
  Token lexInsideAction();
  Token lexActionToken();
  bool skipSpace();
  Token lexQuote(char quote, TokenKind kind, const char* unterminated);
  Token lexRawQuote();
  Token lexNumber();
  Token lexWord(TokenKind kind);
  Token lexIdentifier();
  Token lexRightDelim(bool trim);

  bool scanNumber();
  bool atTerminator() const;
  // Whether a right delimiter starts at pos_, and whether it has a trim marker (" -}}").
  bool atRightDelim(bool& trim) const;
  bool at(size_t i, char c) const;  // whether byte i exists and is c
  bool atLeftTrimMarker(size_t i) const;
  size_t findLeftDelim(size_t from);
  bool accept(char a, char b);  // takes the next byte when it is a or b
  // The digits a number literal may hold after its base prefix, underscores included.
  enum class Digits : uint8_t { kDecimal, kHex, kOctal, kBinary };
  static bool isDigitOf(Digits d, char c);
  void acceptDigits(Digits digits);
  size_t alphaNumericEnd(size_t from) const;
  size_t nonAsciiNameEnd(size_t from) const;
  static bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool isAsciiWordByte(unsigned char c);

  Token emit(TokenKind kind);
  Token fail(std::string message);

  std::string_view src_;
  std::span<const size_t> leftDelims_;
  size_t nextDelim_ = 0;  // leftDelims_ before this index lie behind the scan
  size_t start_ = 0;      // start of the token being scanned
  size_t pos_ = 0;
  bool insideAction_ = false;
  bool trimNextText_ = false;  // a right trim marker ended the last action
  int parenDepth_ = 0;
  size_t pendingDelim_ = std::string_view::npos;  // a "{{" found while scanning text
  std::string message_;                           // storage for the text of kError
  Token last_;
  bool finished_ = false;
};

// The scanner's smallest steps, inline since every token takes several of them.

inline bool Lexer::at(size_t i, char c) const {
  return i < src_.size() && src_[i] == c;
}

inline bool Lexer::atRightDelim(bool& trim) const {
  trim = false;
  if (at(pos_, '}')) return at(pos_ + 1, '}');
  if (pos_ < src_.size() && isSpaceByte(src_[pos_]) && at(pos_ + 1, '-') && at(pos_ + 2, '}') &&
      at(pos_ + 3, '}')) {
    trim = true;
    return true;
  }
  return false;
}

inline Token Lexer::emit(TokenKind kind) {
  Token t = Token::make(kind, start_, pos_ - start_);
  start_ = pos_;
  return t;
}

inline bool Lexer::isAsciiWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

inline size_t Lexer::alphaNumericEnd(size_t from) const {
  const char* s = src_.data();
  size_t n = src_.size();
  while (from < n && isAsciiWordByte(static_cast<unsigned char>(s[from])))
    ++from;
  if (from < n && static_cast<unsigned char>(s[from]) >= 0x80) return nonAsciiNameEnd(from);
  return from;
}

inline bool Lexer::atTerminator() const {
  if (pos_ >= src_.size()) return true;
  switch (src_[pos_]) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '.':
    case ',':
    case '|':
    case ':':
    case ')':
    case '(':
      return true;
    case '}':
      return at(pos_ + 1, '}');
    default:
      return false;
  }
}

}  // namespace sitesrv::tmpl
