#include "template/lexer.h"

#include <cstdio>

#include "template/unicode.h"

namespace sitesrv::tmpl {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kDecimalDigits = "0123456789_";
constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF_";
// A trim marker is a hyphen and one space character: "{{- " and " -}}".
constexpr size_t kTrimMarkerSize = 2;

bool isSpaceChar(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool hasLeftTrimMarker(std::string_view s) {
  return s.size() >= kTrimMarkerSize && s[0] == '-' && isSpaceChar(s[1]);
}

bool hasRightTrimMarker(std::string_view s) {
  return s.size() >= kTrimMarkerSize && isSpaceChar(s[0]) && s[1] == '-';
}

bool isAlphaNumeric(char32_t r) {
  return r == '_' || isLetter(r) || isDecimalDigit(r);
}

std::string describeRune(char32_t r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  return buf;
}

TokenKind keywordKind(std::string_view word) {
  struct Keyword {
    std::string_view word;
    TokenKind kind;
  };
  static constexpr Keyword kKeywords[] = {
      {"block", TokenKind::kBlock},
      {"break", TokenKind::kBreak},
      {"continue", TokenKind::kContinue},
      {"define", TokenKind::kDefine},
      {"else", TokenKind::kElse},
      {"end", TokenKind::kEnd},
      {"if", TokenKind::kIf},
      {"range", TokenKind::kRange},
      {"template", TokenKind::kTemplate},
      {"with", TokenKind::kWith},
      {"true", TokenKind::kBool},
      {"false", TokenKind::kBool},
      {"nil", TokenKind::kNil},
  };
  for (const Keyword& k : kKeywords) {
    if (k.word == word) return k.kind;
  }
  return TokenKind::kIdentifier;
}

}  // namespace

Token Lexer::next() {
  if (finished_) return last_;
  Token t = insideAction_ ? lexInsideAction() : lexText();
  if (t.kind == TokenKind::kEof || t.kind == TokenKind::kError) {
    finished_ = true;
    last_ = t;
  }
  return t;
}

Token Lexer::emit(TokenKind kind) {
  Token t{kind, static_cast<uint32_t>(start_), src_.substr(start_, pos_ - start_)};
  start_ = pos_;
  return t;
}

Token Lexer::fail(std::string message) {
  message_ = std::move(message);
  return Token{TokenKind::kError, static_cast<uint32_t>(pos_), message_};
}

// Text up to the next "{{", with the trimming that the delimiters on either side ask for.
Token Lexer::lexText() {
  if (pendingDelim_ != std::string_view::npos) {
    size_t at = pendingDelim_;
    pendingDelim_ = std::string_view::npos;
    return lexLeftDelim(at);
  }
  if (trimNextText_) {
    trimNextText_ = false;
    while (pos_ < src_.size() && isSpaceChar(src_[pos_]))
      ++pos_;
    start_ = pos_;
  }
  size_t delim = src_.find(kLeftDelim, pos_);
  size_t textEnd = delim == std::string_view::npos ? src_.size() : delim;
  if (delim != std::string_view::npos &&
      hasLeftTrimMarker(src_.substr(delim + kLeftDelim.size()))) {
    while (textEnd > start_ && isSpaceChar(src_[textEnd - 1]))
      --textEnd;
  }
  if (textEnd > start_) {
    Token t{TokenKind::kText, static_cast<uint32_t>(start_), src_.substr(start_, textEnd - start_)};
    pendingDelim_ = delim;
    pos_ = start_ = delim == std::string_view::npos ? src_.size() : delim;
    return t;
  }
  if (delim == std::string_view::npos) {
    pos_ = start_ = src_.size();
    return Token{TokenKind::kEof, static_cast<uint32_t>(pos_), {}};
  }
  return lexLeftDelim(delim);
}

Token Lexer::lexLeftDelim(size_t at) {
  pos_ = at + kLeftDelim.size();
  if (hasLeftTrimMarker(src_.substr(pos_))) pos_ += kTrimMarkerSize;
  if (src_.substr(pos_, 2) == "/*") return lexComment(pos_);
  start_ = at;
  Token t{TokenKind::kLeftDelim, static_cast<uint32_t>(at), src_.substr(at, pos_ - at)};
  start_ = pos_;
  insideAction_ = true;
  parenDepth_ = 0;
  return t;
}

// A comment makes no token: it ends at the first "*/", which must meet the right delimiter.
Token Lexer::lexComment(size_t from) {
  size_t close = src_.find("*/", from + 2);
  if (close == std::string_view::npos) {
    pos_ = from;
    return fail("unclosed comment");
  }
  pos_ = close + 2;
  bool trim = false;
  if (!atRightDelim(trim)) return fail("comment ends before closing delimiter");
  pos_ += (trim ? kTrimMarkerSize : 0) + kRightDelim.size();
  start_ = pos_;
  trimNextText_ = trim;
  return lexText();
}

bool Lexer::atRightDelim(bool& trim) const {
  std::string_view rest = src_.substr(pos_);
  if (hasRightTrimMarker(rest) && rest.substr(kTrimMarkerSize, 2) == kRightDelim) {
    trim = true;
    return true;
  }
  trim = false;
  return rest.substr(0, 2) == kRightDelim;
}

Token Lexer::lexRightDelim(bool trim) {
  start_ = pos_;
  pos_ += (trim ? kTrimMarkerSize : 0) + kRightDelim.size();
  Token t = emit(TokenKind::kRightDelim);
  insideAction_ = false;
  trimNextText_ = trim;
  return t;
}

Token Lexer::lexInsideAction() {
  start_ = pos_;
  bool trim = false;
  if (atRightDelim(trim)) {
    if (parenDepth_ > 0) return fail("unclosed left paren");
    return lexRightDelim(trim);
  }
  if (pos_ >= src_.size()) return fail("unclosed action");
  char c = src_[pos_];
  if (isSpaceChar(c)) return lexSpace();
  switch (c) {
    case '=':
      ++pos_;
      return emit(TokenKind::kAssign);
    case ':':
      if (src_.substr(pos_, 2) != ":=") return fail("expected :=");
      pos_ += 2;
      return emit(TokenKind::kDeclare);
    case '|':
      ++pos_;
      return emit(TokenKind::kPipe);
    case '"':
      return lexQuote('"', TokenKind::kString, "unterminated quoted string");
    case '\'':
      return lexQuote('\'', TokenKind::kCharConstant, "unterminated character constant");
    case '`':
      return lexRawQuote();
    case '$':
      ++pos_;
      return lexWord(TokenKind::kVariable);
    case '.':
      // ".5" is a number; anything else after the dot is a field name or nothing.
      if (pos_ + 1 < src_.size() && src_[pos_ + 1] >= '0' && src_[pos_ + 1] <= '9')
        return lexNumber();
      ++pos_;
      return lexWord(TokenKind::kField);
    case '(':
      ++pos_;
      ++parenDepth_;
      return emit(TokenKind::kLeftParen);
    case ')':
      ++pos_;
      if (--parenDepth_ < 0) return fail("unexpected right paren");
      return emit(TokenKind::kRightParen);
    default:
      break;
  }
  if (c == '+' || c == '-' || (c >= '0' && c <= '9')) return lexNumber();
  DecodedRune r = decodeRune(src_.substr(pos_));
  if (isAlphaNumeric(r.rune)) return lexIdentifier();
  if (r.rune < 0x80 && r.rune > ' ' && r.rune < 0x7F) {
    ++pos_;
    return emit(TokenKind::kChar);
  }
  return fail("unrecognized character in action: " + describeRune(r.rune));
}

// A run of spaces; the last space stays when it begins a right trim marker.
Token Lexer::lexSpace() {
  while (pos_ < src_.size() && isSpaceChar(src_[pos_]))
    ++pos_;
  // A run of one space before "-}}" never gets here: lexInsideAction took it as the marker.
  if (hasRightTrimMarker(src_.substr(pos_ - 1)) &&
      src_.substr(pos_ - 1 + kTrimMarkerSize, 2) == kRightDelim) {
    --pos_;
  }
  return emit(TokenKind::kSpace);
}

Token Lexer::lexQuote(char quote, TokenKind kind, const char* unterminated) {
  ++pos_;
  while (true) {
    if (pos_ >= src_.size() || src_[pos_] == '\n') return fail(unterminated);
    char c = src_[pos_++];
    if (c == '\\') {
      if (pos_ >= src_.size() || src_[pos_] == '\n') return fail(unterminated);
      ++pos_;
    } else if (c == quote) {
      return emit(kind);
    }
  }
}

Token Lexer::lexRawQuote() {
  size_t close = src_.find('`', pos_ + 1);
  if (close == std::string_view::npos) return fail("unterminated raw quoted string");
  pos_ = close + 1;
  return emit(TokenKind::kRawString);
}

bool Lexer::accept(std::string_view chars) {
  if (pos_ < src_.size() && chars.find(src_[pos_]) != std::string_view::npos) {
    ++pos_;
    return true;
  }
  return false;
}

void Lexer::acceptRun(std::string_view chars) {
  while (accept(chars)) {
  }
}

// Takes the widest run that can be part of a number; the parser checks it against the
// grammar of number literals.
bool Lexer::scanNumber() {
  accept("+-");
  std::string_view digits = kDecimalDigits;
  if (accept("0")) {
    if (accept("xX")) {
      digits = kHexDigits;
    } else if (accept("oO")) {
      digits = "01234567_";
    } else if (accept("bB")) {
      digits = "01_";
    }
  }
  acceptRun(digits);
  if (accept(".")) acceptRun(digits);
  if (digits == kDecimalDigits && accept("eE")) {
    accept("+-");
    acceptRun(kDecimalDigits);
  }
  if (digits == kHexDigits && accept("pP")) {
    accept("+-");
    acceptRun(kDecimalDigits);
  }
  accept("i");
  if (pos_ < src_.size() && isAlphaNumeric(decodeRune(src_.substr(pos_)).rune)) {
    pos_ += decodeRune(src_.substr(pos_)).size;
    return false;
  }
  return true;
}

Token Lexer::lexNumber() {
  if (!scanNumber())
    return fail("bad number syntax: " + std::string(src_.substr(start_, pos_ - start_)));
  if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) {
    // A complex literal such as 1+2i: no spaces, and the second number is imaginary.
    if (!scanNumber() || src_[pos_ - 1] != 'i') {
      return fail("bad number syntax: " + std::string(src_.substr(start_, pos_ - start_)));
    }
    return emit(TokenKind::kComplex);
  }
  return emit(TokenKind::kNumber);
}

size_t Lexer::alphaNumericEnd(size_t from) const {
  while (from < src_.size()) {
    DecodedRune r = decodeRune(src_.substr(from));
    if (!isAlphaNumeric(r.rune)) break;
    from += r.size;
  }
  return from;
}

bool Lexer::atTerminator() const {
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
    default:
      return src_.substr(pos_, 2) == kRightDelim;
  }
}

// "$name", ".Name", or "$" or "." alone.
Token Lexer::lexWord(TokenKind kind) {
  if (atTerminator()) return emit(kind == TokenKind::kField ? TokenKind::kDot : kind);
  pos_ = alphaNumericEnd(pos_);
  if (!atTerminator())
    return fail("bad character " + describeRune(decodeRune(src_.substr(pos_)).rune));
  return emit(kind);
}

Token Lexer::lexIdentifier() {
  pos_ = alphaNumericEnd(pos_);
  if (!atTerminator())
    return fail("bad character " + describeRune(decodeRune(src_.substr(pos_)).rune));
  return emit(keywordKind(src_.substr(start_, pos_ - start_)));
}

}  // namespace sitesrv::tmpl
