#include "template/lexer.h"

#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "template/unicode.h"

namespace sitesrv::tmpl {
namespace {

constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
// A trim marker is a hyphen and one space character: "{{- " and " -}}".
constexpr size_t kTrimMarkerSize = 2;

bool isAlphaNumeric(char32_t r) {
  if (r < 0x80)
    return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  return isLetter(r) || isDecimalDigit(r);
}

std::string describeRune(char32_t r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  return buf;
}

// The length alone tells most keywords apart, so a word costs at most two comparisons.
TokenKind keywordKind(std::string_view word) {
  switch (word.size()) {
    case 2:
      if (word == "if") return TokenKind::kIf;
      break;
    case 3:
      if (word == "end") return TokenKind::kEnd;
      if (word == "nil") return TokenKind::kNil;
      break;
    case 4:
      if (word == "else") return TokenKind::kElse;
      if (word == "with") return TokenKind::kWith;
      if (word == "true") return TokenKind::kBool;
      break;
    case 5:
      if (word == "block") return TokenKind::kBlock;
      if (word == "break") return TokenKind::kBreak;
      if (word == "range") return TokenKind::kRange;
      if (word == "false") return TokenKind::kBool;
      break;
    case 6:
      if (word == "define") return TokenKind::kDefine;
      break;
    case 8:
      if (word == "continue") return TokenKind::kContinue;
      if (word == "template") return TokenKind::kTemplate;
      break;
    default:
      break;
  }
  return TokenKind::kIdentifier;
}

}  // namespace

Token Lexer::finish(Token t) {
  finished_ = true;
  last_ = t;
  return t;
}

Token Lexer::fail(std::string message) {
  message_ = std::move(message);
  return finish(Token::make(TokenKind::kError, pos_, 0));
}

bool Lexer::atLeftTrimMarker(size_t i) const {
  return at(i, '-') && i + 1 < src_.size() && isSpaceByte(src_[i + 1]);
}

namespace {

void addLeftDelim(LeftDelims& found, size_t at, size_t& counted) {
  found.offsets.push_back(at);
  if (at >= counted) {
    ++found.actions;
    counted = at + 2;  // "{{{" holds two delimiters but begins one action
  }
}

}  // namespace

LeftDelims findLeftDelims(std::string_view text) {
  LeftDelims found;
  // Room for the actions of a usual page, so that the list takes one allocation.
  constexpr size_t kDelimsReserved = 64;
  found.offsets.reserve(kDelimsReserved);
  const char* s = text.data();
  size_t n = text.size();
  size_t counted = 0;  // offsets below this are inside a delimiter already counted
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen positions at a time: a page dense with actions holds a delimiter every few dozen
  // bytes, too often for a memchr per brace to pay; a run of plain text is crossed by memchr.
  const __m128i brace = _mm_set1_epi8('{');
  for (; i + 17 <= n; i += 16) {
    __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i isBrace = _mm_cmpeq_epi8(here, brace);
    if (_mm_movemask_epi8(isBrace) == 0) {
      const void* hit = std::memchr(s + i + 16, '{', n - i - 16);
      if (hit == nullptr) return found;
      i = static_cast<size_t>(static_cast<const char*>(hit) - s) - 16;
      continue;
    }
    __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
    // A bit for each position where a brace is followed by another.
    auto pairs = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(isBrace, _mm_cmpeq_epi8(next, brace))));
    for (; pairs != 0; pairs &= pairs - 1)
      addLeftDelim(found, i + static_cast<size_t>(__builtin_ctz(pairs)), counted);
  }
#endif
  for (; i + 1 < n; ++i) {
    if (s[i] == '{' && s[i + 1] == '{') addLeftDelim(found, i, counted);
  }
  return found;
}

// The next "{{" at or after `from`, which only grows from one call to the next.
size_t Lexer::findLeftDelim(size_t from) {
  while (nextDelim_ < leftDelims_.size() && leftDelims_[nextDelim_] < from)
    ++nextDelim_;
  return nextDelim_ < leftDelims_.size() ? leftDelims_[nextDelim_] : std::string_view::npos;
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
    while (pos_ < src_.size() && isSpaceByte(src_[pos_]))
      ++pos_;
    start_ = pos_;
  }
  size_t delim = findLeftDelim(pos_);
  size_t textEnd = delim == std::string_view::npos ? src_.size() : delim;
  if (delim != std::string_view::npos && atLeftTrimMarker(delim + kLeftDelim.size())) {
    while (textEnd > start_ && isSpaceByte(src_[textEnd - 1]))
      --textEnd;
  }
  if (textEnd > start_) {
    Token t = Token::make(TokenKind::kText, start_, textEnd - start_);
    pendingDelim_ = delim;
    pos_ = start_ = delim == std::string_view::npos ? src_.size() : delim;
    return t;
  }
  if (delim == std::string_view::npos) {
    pos_ = start_ = src_.size();
    return finish(Token::make(TokenKind::kEof, pos_, 0));
  }
  return lexLeftDelim(delim);
}

Token Lexer::lexLeftDelim(size_t at) {
  pos_ = at + kLeftDelim.size();
  if (atLeftTrimMarker(pos_)) pos_ += kTrimMarkerSize;
  if (this->at(pos_, '/') && this->at(pos_ + 1, '*')) return lexComment(pos_);
  Token t = Token::make(TokenKind::kLeftDelim, at, pos_ - at);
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

Token Lexer::lexRightDelim(bool trim) {
  start_ = pos_;
  pos_ += (trim ? kTrimMarkerSize : 0) + kRightDelim.size();
  Token t = emit(TokenKind::kRightDelim);
  insideAction_ = false;
  trimNextText_ = trim;
  return t;
}

inline Token Lexer::lexIdentifier() {
  pos_ = alphaNumericEnd(pos_);
  if (!atTerminator())
    return fail("bad character " + describeRune(decodeRune(src_.substr(pos_)).rune));
  return emit(keywordKind(std::string_view(src_.data() + start_, pos_ - start_)));
}

// Skips a run of white space, but not the space that begins a right trim marker; tells whether
// anything was skipped.
inline bool Lexer::skipSpace() {
  size_t from = pos_;
  while (pos_ < src_.size() && isSpaceByte(src_[pos_]))
    ++pos_;
  if (pos_ > from && at(pos_, '-') && at(pos_ + 1, '}') && at(pos_ + 2, '}')) --pos_;
  return pos_ > from;
}

inline Token Lexer::lexActionToken() {
  start_ = pos_;
  bool trim = false;
  if (atRightDelim(trim)) {
    if (parenDepth_ > 0) return fail("unclosed left paren");
    return lexRightDelim(trim);
  }
  if (pos_ >= src_.size()) return fail("unclosed action");
  char c = src_[pos_];
  switch (c) {
    case '=':
      ++pos_;
      return emit(TokenKind::kAssign);
    case ':':
      if (!at(pos_ + 1, '=')) return fail("expected :=");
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
  if (isAsciiWordByte(static_cast<unsigned char>(c))) return lexIdentifier();
  DecodedRune r = decodeRune(src_.substr(pos_));
  if (isAlphaNumeric(r.rune)) return lexIdentifier();
  if (r.rune < 0x80 && r.rune > ' ' && r.rune < 0x7F) {
    ++pos_;
    return emit(TokenKind::kChar);
  }
  return fail("unrecognized character in action: " + describeRune(r.rune));
}

Token Lexer::lexInsideAction() {
  bool spaced = skipSpace();
  Token t = lexActionToken();
  t.spaceBefore = spaced;
  return t;
}

Token Lexer::lexQuote(char quote, TokenKind kind, const char* unterminated) {
  const char* s = src_.data();
  size_t n = src_.size();
  size_t i = pos_ + 1;
  while (true) {
    if (i >= n || s[i] == '\n') break;
    char c = s[i++];
    if (c == '\\') {
      if (i >= n || s[i] == '\n') break;
      ++i;
    } else if (c == quote) {
      pos_ = i;
      return emit(kind);
    }
  }
  pos_ = i;
  return fail(unterminated);
}

Token Lexer::lexRawQuote() {
  size_t close = src_.find('`', pos_ + 1);
  if (close == std::string_view::npos) return fail("unterminated raw quoted string");
  pos_ = close + 1;
  return emit(TokenKind::kRawString);
}

bool Lexer::accept(char a, char b) {
  if (pos_ < src_.size() && (src_[pos_] == a || src_[pos_] == b)) {
    ++pos_;
    return true;
  }
  return false;
}

bool Lexer::isDigitOf(Digits d, char c) {
  if (c == '_') return true;
  switch (d) {
    case Digits::kDecimal:
      return c >= '0' && c <= '9';
    case Digits::kHex:
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    case Digits::kOctal:
      return c >= '0' && c <= '7';
    case Digits::kBinary:
      return c == '0' || c == '1';
  }
  return false;
}

void Lexer::acceptDigits(Digits digits) {
  while (pos_ < src_.size() && isDigitOf(digits, src_[pos_]))
    ++pos_;
}

// Takes the widest run that can be part of a number; the parser checks it against the
// grammar of number literals.
bool Lexer::scanNumber() {
  accept('+', '-');
  Digits digits = Digits::kDecimal;
  if (accept('0', '0')) {
    if (accept('x', 'X')) {
      digits = Digits::kHex;
    } else if (accept('o', 'O')) {
      digits = Digits::kOctal;
    } else if (accept('b', 'B')) {
      digits = Digits::kBinary;
    }
  }
  acceptDigits(digits);
  if (accept('.', '.')) acceptDigits(digits);
  if (digits == Digits::kDecimal && accept('e', 'E')) {
    accept('+', '-');
    acceptDigits(Digits::kDecimal);
  }
  if (digits == Digits::kHex && accept('p', 'P')) {
    accept('+', '-');
    acceptDigits(Digits::kDecimal);
  }
  accept('i', 'i');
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

// The rest of a name from its first non-ASCII byte on, decoding each character.
size_t Lexer::nonAsciiNameEnd(size_t from) const {
  const char* s = src_.data();
  size_t n = src_.size();
  while (from < n) {
    unsigned char c = static_cast<unsigned char>(s[from]);
    if (c < 0x80) {
      if (!isAsciiWordByte(c)) break;
      ++from;
      continue;
    }
    DecodedRune r = decodeRune(src_.substr(from));
    if (!isAlphaNumeric(r.rune)) break;
    from += r.size;
  }
  return from;
}

// "$name", ".Name", or "$" or "." alone.
Token Lexer::lexWord(TokenKind kind) {
  if (atTerminator()) return emit(kind == TokenKind::kField ? TokenKind::kDot : kind);
  pos_ = alphaNumericEnd(pos_);
  if (!atTerminator())
    return fail("bad character " + describeRune(decodeRune(src_.substr(pos_)).rune));
  return emit(kind);
}

}  // namespace sitesrv::tmpl
