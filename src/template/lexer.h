#pragma once
// The scanner of the template language: text runs, delimiters and the tokens inside actions.
// Trim markers, comments and white space are resolved here, so the parser never sees them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sitesrv::tmpl {

enum class TokenKind : uint8_t {
  kError,  // the message is Lexer::message(); the scan stops
  kEof,
  kText,
  kLeftDelim,
  kRightDelim,
  kPipe,
  kDeclare,  // :=
  kAssign,   // =
  kComma,
  kChar,  // any other printable ASCII character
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

struct Token {
  TokenKind kind = TokenKind::kEof;
  bool spaceBefore = false;  // white space inside the action separates it from the token before
  // A kNumber of decimal digits alone, such as 42 or 017, which the parser can mostly read
  // without the number grammar.
  bool plainDecimal = false;
  // A kString without a backslash, whose value is its text between the quotes: the scan has
  // crossed it already, so the parser need not search it for escapes again.
  bool unescaped = false;
  size_t pos = 0;   // byte offset of the token in the source
  size_t size = 0;  // bytes of the token (for kText after trimming); 0 for kError
};

// How many actions `text` can hold: its runs of "{{" and more braces, each of which begins at
// most one action that parses. Callers size their tables from it.
size_t countLeftDelims(std::string_view text);

class Lexer {
 public:
  // Told of a scan error as the scan meets it, with the kError token and its message: a
  // parser that is told needs no test of each token for an error.
  using ErrorSink = void (*)(void* context, const Token& error, std::string_view message);

  explicit Lexer(std::string_view source, ErrorSink sink = nullptr, void* context = nullptr)
      : src_(source), sink_(sink), sinkContext_(context) {}

  // The bytes of a token from this lexer; the message for kError.
  std::string_view text(const Token& t) const {
    if (t.kind == TokenKind::kError) return message_;
    return std::string_view(src_.data() + t.pos, t.size);
  }

  // Counts the left delimiters of the source as countLeftDelims does, for a parser that sizes
  // its tables from the count, and keeps where they stand: the scan of text then goes from one
  // to the next instead of crossing the text a second time. Call it before the first next().
  size_t countLeftDelims();

  // Scans the next token into `t`; after kEof or kError, the same token again. Inline, and
  // the scan inside an action tested first: most tokens are there, and they then cost the
  // parser one comparison and one call through the table of scans.
  void next(Token& t) {
    if (mode_ == Mode::kAction) [[likely]]
      return lexActionToken(t);
    nextOutsideAction(t);
  }

 private:
  // Where the scan stands: in text, at a left delimiter that the scan of the text before it
  // found without a comment after it (ending at delimEnd_), inside an action, or done (after
  // kEof or kError).
  enum class Mode : uint8_t { kText, kLeftDelim, kAction, kFinished };

  void nextOutsideAction(Token& t);
  void lexText(Token& t, size_t from);
  void textEndsAtLeftDelim(size_t delim, size_t end);
  bool leftDelimAt(Token& t, size_t at);
  bool lexLeftDelim(Token& t, size_t at, size_t& resume);
  bool skipComment(Token& t, size_t from, size_t& resume);
  void lexActionToken(Token& t);
  void failUnclosedAction(Token& t, size_t at, bool space);
  // The table of the scans of a token inside an action, by its first byte: an entry is a
  // function that runs one of the members below on the token that begins at `at`.
  using TokenScan = void (*)(Lexer&, Token&, size_t at);
  template <void (Lexer::*scan)(Token&, size_t)>
  static void scanWith(Lexer& lexer, Token& t, size_t at);
  static constexpr std::array<TokenScan, 256> makeTokenScans();
  static const std::array<TokenScan, 256> kTokenScans;
  static const TokenScan kSpaceScan;  // the entry of white space
  void lexSpaceThenToken(Token& t, size_t at);
  void lexRightBrace(Token& t, size_t at);
  void lexMinus(Token& t, size_t at);
  void lexDigits(Token& t, size_t at);
  void lexDeclare(Token& t, size_t at);
  void lexLeftParen(Token& t, size_t at);
  void lexRightParen(Token& t, size_t at);
  template <TokenKind kind>
  void lexOneByte(Token& t, size_t at);
  void setToken(Token& t, TokenKind kind, size_t at, size_t end);
  void lexName(Token& t, size_t at);
  void lexSigilName(Token& t, size_t at);
  void lexSigilNameByBytes(Token& t, size_t at, TokenKind kind);
  void lexQuoted(Token& t, size_t at);
  void lexQuotedByLoop(Token& t, size_t at);
  void lexRawQuote(Token& t, size_t at);
  void lexNumberByGrammar(Token& t, size_t start);
  void lexOtherCharacter(Token& t, size_t at);
  void lexIdentifier(Token& t, size_t start);
  bool scanNumber();
  void failBadCharacter(Token& t, size_t at);
  [[nodiscard]] bool atLeftTrimMarker(size_t i) const;
  [[nodiscard]] size_t findLeftDelim(size_t from);
  [[nodiscard]] bool delimsKnownFrom(size_t from) const;
  [[nodiscard]] size_t nextKnownDelim(size_t from);
  [[nodiscard]] size_t asciiNameEnd(size_t from) const;
  [[nodiscard]] size_t shortNameEnd(size_t from) const;
  [[nodiscard]] size_t nameEnd(size_t from) const;
  [[nodiscard]] size_t nonAsciiNameEnd(size_t from) const;
  [[nodiscard]] bool atTerminator(size_t i) const;
  [[nodiscard]] bool endsName(size_t i) const;

  void finish(Token& t);  // t is kEof or kError: the scan ends with it
  void fail(Token& t, std::string_view message, std::string_view more = {});

  std::string_view src_;
  ErrorSink sink_;
  void* sinkContext_;
  // Where the next token begins; during the number grammar's scan and before a failure, where
  // the scan stands.
  size_t pos_ = 0;
  size_t delimEnd_ = 0;  // in Mode::kLeftDelim, where the delimiter ends
  Mode mode_ = Mode::kText;
  bool trimNextText_ = false;  // a right trim marker ended the last action
  int parenDepth_ = 0;
  std::string message_;  // storage for the text of kError
  // The offsets of the first left delimiters when countLeftDelims() has found them, and the
  // first of them that the scan has not passed. Kept in the lexer, so that a page's count
  // costs no allocation; a page with more delimiters searches for those past the last kept.
  // A source of 4 GiB or more, which no template file is, keeps none.
  static constexpr size_t kKeptDelims = 512;
  std::array<uint32_t, kKeptDelims> delims_;
  size_t keptDelims_ = 0;
  size_t nextDelim_ = 0;
  size_t delimsKnownEnd_ = 0;  // every delimiter before this offset is kept; 0 for none
  Token last_;
};

// One token inside an action. Its first byte picks the function that scans it from a table,
// in one load and one indirect jump, before any other test: white space is one of its
// entries, whose function skips it and jumps through the table again. Each function writes
// the token and the position after it. Inline, so that the parser's call of next() is the
// jump through the table.
inline void Lexer::lexActionToken(Token& t) {
  const size_t i = pos_;
  if (i >= src_.size()) [[unlikely]]
    return failUnclosedAction(t, i, false);
  // The kind is cleared with the flags, which lets the compiler write the four bytes in one
  // store; every scan writes the kind it finds.
  t.kind = TokenKind::kError;
  t.spaceBefore = false;
  t.plainDecimal = false;
  t.unescaped = false;
  return kTokenScans[static_cast<unsigned char>(src_[i])](*this, t, i);
}

}  // namespace sitesrv::tmpl
