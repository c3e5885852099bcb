#include "template/lexer.h"

#include <array>
#include <bit>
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

// What a byte can be inside an action, from one table lookup instead of a chain of
// comparisons per byte. White space is the scanner's own test (isSpaceByte).
enum ByteClass : uint16_t {
  kWordByte = 1 << 1,        // ASCII letter, digit or underscore
  kTerminatorByte = 1 << 2,  // may follow a name: white space . , | : ( )
  kDecimalByte = 1 << 3,     // the digits of each base, underscore included
  kHexByte = 1 << 4,
  kOctalByte = 1 << 5,
  kBinaryByte = 1 << 6,
  // May continue a number after its decimal digits: a letter, digit, underscore, ".", a sign
  // or a non-ASCII byte. A run of digits before any other byte is a whole number literal.
  kNumberByte = 1 << 7,
  // Ends a run of plain bytes in a quoted literal: a line feed, a backslash, either quote.
  kQuotedStop = 1 << 8,
};

constexpr std::array<uint16_t, 256> makeByteClasses() {
  std::array<uint16_t, 256> t{};
  for (unsigned char c : std::string_view("\n\\\"'"))
    t[c] |= kQuotedStop;
  for (unsigned char c : std::string_view(" \t\r\n"))
    t[c] |= kTerminatorByte;
  for (unsigned char c : std::string_view(".,|:()"))
    t[c] |= kTerminatorByte;
  for (int c = 0; c < 256; ++c) {
    bool lower = c >= 'a' && c <= 'z';
    bool upper = c >= 'A' && c <= 'Z';
    bool digit = c >= '0' && c <= '9';
    if (lower || upper || digit || c == '_') t[c] |= kWordByte | kNumberByte;
    if (digit || c == '_') t[c] |= kDecimalByte;
    if (digit || c == '_' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) t[c] |= kHexByte;
    if ((c >= '0' && c <= '7') || c == '_') t[c] |= kOctalByte;
    if (c == '0' || c == '1' || c == '_') t[c] |= kBinaryByte;
    if (c >= 0x80 || c == '.' || c == '+' || c == '-') t[c] |= kNumberByte;
  }
  return t;
}
constexpr std::array<uint16_t, 256> kByteClasses = makeByteClasses();

inline bool hasClass(char c, uint16_t cls) {
  return (kByteClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

bool isAlphaNumeric(char32_t r) {
  if (r < 0x80) return hasClass(static_cast<char>(r), kWordByte);
  return isLetter(r) || isDecimalDigit(r);
}

std::string describeRune(char32_t r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  return buf;
}

// The length and the first byte tell the keywords apart, so a word costs at most one
// comparison of its bytes.
TokenKind keywordKind(const char* w, size_t size) {
  auto is = [&](std::string_view keyword, TokenKind kind) {
    return std::memcmp(w, keyword.data(), size) == 0 ? kind : TokenKind::kIdentifier;
  };
  switch (size) {
    case 2:
      return is("if", TokenKind::kIf);
    case 3:
      if (w[0] == 'e') return is("end", TokenKind::kEnd);
      return is("nil", TokenKind::kNil);
    case 4:
      if (w[0] == 'e') return is("else", TokenKind::kElse);
      if (w[0] == 'w') return is("with", TokenKind::kWith);
      return is("true", TokenKind::kBool);
    case 5:
      switch (w[0]) {
        case 'b':
          return w[1] == 'l' ? is("block", TokenKind::kBlock) : is("break", TokenKind::kBreak);
        case 'r':
          return is("range", TokenKind::kRange);
        default:
          return is("false", TokenKind::kBool);
      }
    case 6:
      return is("define", TokenKind::kDefine);
    case 8:
      if (w[0] == 'c') return is("continue", TokenKind::kContinue);
      return is("template", TokenKind::kTemplate);
    default:
      return TokenKind::kIdentifier;
  }
}

#if defined(__SSE2__)
// The text is looked at sixteen positions at a time: a page dense with actions holds a
// delimiter every few dozen bytes, too often for a memchr per brace to pay. A run of plain
// text without a brace is crossed by memchr, several times faster over long text than these
// blocks.

// The braces among the sixteen bytes at p, one bit each.
unsigned braceBits(const char* p) {
  __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('{'))));
}

// After a block at i without a brace: the position of the next brace, or npos.
size_t nextBraceAfterBlock(const char* s, size_t i, size_t n) {
  const void* hit = std::memchr(s + i + 16, '{', n - i - 16);
  return hit == nullptr ? std::string_view::npos
                        : static_cast<size_t>(static_cast<const char*>(hit) - s);
}
#endif

}  // namespace

size_t countLeftDelims(std::string_view text) {
  const char* s = text.data();
  size_t n = text.size();
  size_t count = 0;
  // A "{{" counts where the brace before it is no brace: "{{{" begins one action.
  auto countAt = [&](size_t at) {
    count += s[at] == '{' && s[at + 1] == '{' && (at == 0 || s[at - 1] != '{');
  };
  if (n >= 2) countAt(0);
  size_t i = 1;
#if defined(__SSE2__)
  while (i + 17 <= n) {
    unsigned here = braceBits(s + i);
    if (here == 0) {
      i = nextBraceAfterBlock(s, i, n);
      if (i == std::string_view::npos) return count;
      continue;
    }
    // Few per block: counted one by one, cheaper than a population count without its
    // instruction.
    for (unsigned starts = here & braceBits(s + i + 1) & ~braceBits(s + i - 1); starts != 0;
         starts &= starts - 1)
      ++count;
    i += 16;
  }
#endif
  for (; i + 1 < n; ++i)
    countAt(i);
  return count;
}

// The first "{{" at or after `from`.
size_t Lexer::findLeftDelim(size_t from) const {
  const char* s = src_.data();
  size_t n = src_.size();
  size_t i = from;
#if defined(__SSE2__)
  while (i + 17 <= n) {
    unsigned here = braceBits(s + i);
    if (here == 0) {
      i = nextBraceAfterBlock(s, i, n);
      if (i == std::string_view::npos) return i;
      continue;
    }
    unsigned pairs = here & braceBits(s + i + 1);
    if (pairs != 0) return i + static_cast<size_t>(std::countr_zero(pairs));
    i += 16;
  }
#endif
  for (; i + 1 < n; ++i) {
    if (s[i] == '{' && s[i + 1] == '{') return i;
  }
  return std::string_view::npos;
}

inline void Lexer::emit(Token& t, TokenKind kind) {
  t.kind = kind;
  t.pos = start_;
  t.size = pos_ - start_;
  start_ = pos_;
}

void Lexer::finish(Token& t) {
  mode_ = Mode::kFinished;
  last_ = t;
}

// Out of line and cold, like every path that builds a message, so that the scanner's steps
// keep small frames.
[[gnu::cold, gnu::noinline]] void Lexer::fail(Token& t, std::string_view message,
                                              std::string_view more) {
  message_.assign(message);
  message_ += more;
  t.kind = TokenKind::kError;
  t.pos = pos_;
  t.size = 0;
  finish(t);
  if (sink_ != nullptr) sink_(sinkContext_, t, message_);
}

[[gnu::noinline]] void Lexer::failBadCharacter(Token& t) {
  fail(t, "bad character ", describeRune(decodeRune(src_.substr(pos_)).rune));
}

inline bool Lexer::atLeftTrimMarker(size_t i) const {
  return at(i, '-') && i + 1 < src_.size() && isSpaceByte(src_[i + 1]);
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

inline bool Lexer::atTerminator() const {
  if (pos_ >= src_.size()) return true;
  char c = src_[pos_];
  if (hasClass(c, kTerminatorByte)) return true;
  return c == '}' && at(pos_ + 1, '}');
}

void Lexer::nextOutsideAction(Token& t) {
  if (mode_ == Mode::kFinished) [[unlikely]] {
    t = last_;
    return;
  }
  t.spaceBefore = false;
  t.plainDecimal = false;
  t.unescaped = false;
  lexText(t);
}

// Text up to the next "{{", with the trimming that the delimiters on either side ask for.
void Lexer::lexText(Token& t) {
  if (pendingDelim_ != std::string_view::npos) {
    size_t at = pendingDelim_;
    pendingDelim_ = std::string_view::npos;
    return lexLeftDelim(t, at);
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
    t.kind = TokenKind::kText;
    t.pos = start_;
    t.size = textEnd - start_;
    pendingDelim_ = delim;
    pos_ = start_ = delim == std::string_view::npos ? src_.size() : delim;
    return;
  }
  if (delim == std::string_view::npos) {
    pos_ = start_ = src_.size();
    t.kind = TokenKind::kEof;
    t.pos = pos_;
    t.size = 0;
    return finish(t);
  }
  lexLeftDelim(t, delim);
}

void Lexer::lexLeftDelim(Token& t, size_t at) {
  pos_ = at + kLeftDelim.size();
  if (atLeftTrimMarker(pos_)) pos_ += kTrimMarkerSize;
  if (this->at(pos_, '/') && this->at(pos_ + 1, '*')) return lexComment(t, pos_);
  t.kind = TokenKind::kLeftDelim;
  t.pos = at;
  t.size = pos_ - at;
  start_ = pos_;
  mode_ = Mode::kAction;
  parenDepth_ = 0;
}

// A comment makes no token: it ends at the first "*/", which must meet the right delimiter.
void Lexer::lexComment(Token& t, size_t from) {
  size_t close = src_.find("*/", from + 2);
  if (close == std::string_view::npos) {
    pos_ = from;
    return fail(t, "unclosed comment");
  }
  pos_ = close + 2;
  bool trim = false;
  if (!atRightDelim(trim)) return fail(t, "comment ends before closing delimiter");
  pos_ += (trim ? kTrimMarkerSize : 0) + kRightDelim.size();
  start_ = pos_;
  trimNextText_ = trim;
  lexText(t);
}

void Lexer::lexRightDelim(Token& t, bool trim) {
  start_ = pos_;
  pos_ += (trim ? kTrimMarkerSize : 0) + kRightDelim.size();
  emit(t, TokenKind::kRightDelim);
  mode_ = Mode::kText;
  trimNextText_ = trim;
}

// The end of the name that begins at `from`: ASCII word bytes, and letters and digits of any
// script, which take a decoding each.
inline size_t Lexer::nameEnd(size_t from) const {
  const char* s = src_.data();
  size_t n = src_.size();
  while (from < n && hasClass(s[from], kWordByte))
    ++from;
  if (from < n && static_cast<unsigned char>(s[from]) >= 0x80) return nonAsciiNameEnd(from);
  return from;
}

size_t Lexer::nonAsciiNameEnd(size_t from) const {
  const char* s = src_.data();
  size_t n = src_.size();
  while (from < n) {
    unsigned char c = static_cast<unsigned char>(s[from]);
    if (c < 0x80) {
      if (!hasClass(s[from], kWordByte)) break;
      ++from;
      continue;
    }
    DecodedRune r = decodeRune(src_.substr(from));
    if (!isAlphaNumeric(r.rune)) break;
    from += r.size;
  }
  return from;
}

inline void Lexer::lexIdentifier(Token& t) {
  pos_ = nameEnd(pos_);
  if (!atTerminator()) return failBadCharacter(t);
  emit(t, keywordKind(src_.data() + start_, pos_ - start_));
}

// "$name", ".Name", or "$" or "." alone.
inline void Lexer::lexWord(Token& t, TokenKind kind) {
  if (atTerminator()) return emit(t, kind == TokenKind::kField ? TokenKind::kDot : kind);
  pos_ = nameEnd(pos_);
  if (!atTerminator()) return failBadCharacter(t);
  emit(t, kind);
}

void Lexer::lexActionToken(Token& t) {
  // White space separates tokens, but the space that begins a right trim marker belongs to
  // the marker.
  const char* s = src_.data();
  size_t n = src_.size();
  size_t from = pos_;
  size_t i = from;
  while (i < n && isSpaceByte(s[i]))
    ++i;
  if (i > from && i + 2 < n && s[i] == '-' && s[i + 1] == '}' && s[i + 2] == '}') --i;
  t.spaceBefore = i > from;
  t.plainDecimal = false;
  t.unescaped = false;
  pos_ = start_ = i;
  if (i >= n) return fail(t, "unclosed action");
  char c = s[i];
  switch (c) {
    case '}':
      if (!at(pos_ + 1, '}')) break;
      if (parenDepth_ > 0) return fail(t, "unclosed left paren");
      return lexRightDelim(t, false);
    case ' ':
    case '\t':
    case '\r':
    case '\n':
      // Only the space of a right trim marker is left after the white space.
      if (parenDepth_ > 0) return fail(t, "unclosed left paren");
      return lexRightDelim(t, true);
    case '=':
      ++pos_;
      return emit(t, TokenKind::kAssign);
    case ':':
      if (!at(pos_ + 1, '=')) return fail(t, "expected :=");
      pos_ += 2;
      return emit(t, TokenKind::kDeclare);
    case '|':
      ++pos_;
      return emit(t, TokenKind::kPipe);
    case ',':
      ++pos_;
      return emit(t, TokenKind::kComma);
    case '"':
      return lexQuote(t, '"', TokenKind::kString, "unterminated quoted string");
    case '\'':
      return lexQuote(t, '\'', TokenKind::kCharConstant, "unterminated character constant");
    case '`':
      return lexRawQuote(t);
    case '$':
      ++pos_;
      return lexWord(t, TokenKind::kVariable);
    case '.':
      // ".5" is a number; anything else after the dot is a field name or nothing.
      if (pos_ + 1 < src_.size() && src_[pos_ + 1] >= '0' && src_[pos_ + 1] <= '9')
        return lexNumber(t);
      ++pos_;
      return lexWord(t, TokenKind::kField);
    case '(':
      ++pos_;
      ++parenDepth_;
      return emit(t, TokenKind::kLeftParen);
    case ')':
      ++pos_;
      if (--parenDepth_ < 0) return fail(t, "unexpected right paren");
      return emit(t, TokenKind::kRightParen);
    case '+':
    case '-':
      return lexNumber(t);
    default:
      break;
  }
  if (c >= '0' && c <= '9') return lexNumber(t);
  if (hasClass(c, kWordByte)) return lexIdentifier(t);
  lexOtherCharacter(t);
}

// A name beginning with a non-ASCII letter, a lone printable ASCII character, or an error.
[[gnu::noinline]] void Lexer::lexOtherCharacter(Token& t) {
  DecodedRune r = decodeRune(src_.substr(pos_));
  if (isAlphaNumeric(r.rune)) return lexIdentifier(t);
  if (r.rune < 0x80 && r.rune > ' ' && r.rune < 0x7F) {
    ++pos_;
    return emit(t, TokenKind::kChar);
  }
  fail(t, "unrecognized character in action: ", describeRune(r.rune));
}

inline void Lexer::lexQuote(Token& t, char quote, TokenKind kind, const char* unterminated) {
  const char* s = src_.data();
  size_t n = src_.size();
  size_t i = pos_ + 1;
  bool escaped = false;
  while (true) {
    // The bytes that cannot end the literal or begin an escape go by with one lookup each.
    while (i < n && !hasClass(s[i], kQuotedStop))
      ++i;
    if (i >= n || s[i] == '\n') break;
    char c = s[i++];
    if (c == '\\') {
      if (i >= n || s[i] == '\n') break;
      ++i;
      escaped = true;
    } else if (c == quote) {
      pos_ = i;
      t.unescaped = !escaped;
      return emit(t, kind);
    }
  }
  pos_ = i;
  fail(t, unterminated);
}

void Lexer::lexRawQuote(Token& t) {
  size_t close = src_.find('`', pos_ + 1);
  if (close == std::string_view::npos) return fail(t, "unterminated raw quoted string");
  pos_ = close + 1;
  emit(t, TokenKind::kRawString);
}

// Takes the widest run that can be part of a number; the parser checks it against the
// grammar of number literals.
bool Lexer::scanNumber() {
  auto accept = [&](char a, char b) {
    if (pos_ < src_.size() && (src_[pos_] == a || src_[pos_] == b)) {
      ++pos_;
      return true;
    }
    return false;
  };
  auto acceptDigits = [&](uint16_t digits) {
    while (pos_ < src_.size() && hasClass(src_[pos_], digits))
      ++pos_;
  };
  accept('+', '-');
  uint16_t digits = kDecimalByte;
  if (accept('0', '0')) {
    if (accept('x', 'X')) {
      digits = kHexByte;
    } else if (accept('o', 'O')) {
      digits = kOctalByte;
    } else if (accept('b', 'B')) {
      digits = kBinaryByte;
    }
  }
  acceptDigits(digits);
  if (accept('.', '.')) acceptDigits(digits);
  if (digits == kDecimalByte && accept('e', 'E')) {
    accept('+', '-');
    acceptDigits(kDecimalByte);
  }
  if (digits == kHexByte && accept('p', 'P')) {
    accept('+', '-');
    acceptDigits(kDecimalByte);
  }
  accept('i', 'i');
  if (pos_ < src_.size() && isAlphaNumeric(decodeRune(src_.substr(pos_)).rune)) {
    pos_ += decodeRune(src_.substr(pos_)).size;
    return false;
  }
  return true;
}

inline void Lexer::lexNumber(Token& t) {
  // Most numbers in a page are a few decimal digits before a space or a delimiter: those are
  // taken here and flagged, so that neither the scan nor the parser's reading of the value
  // goes through the grammar. The grammar's scan is out of line, so that this common case
  // sets up no frame for it.
  const char* s = src_.data();
  size_t n = src_.size();
  size_t i = pos_;
  while (i < n && s[i] >= '0' && s[i] <= '9')
    ++i;
  if (i > pos_ && (i == n || !hasClass(s[i], kNumberByte))) {
    pos_ = i;
    t.plainDecimal = true;
    return emit(t, TokenKind::kNumber);
  }
  lexNumberByGrammar(t);
}

[[gnu::noinline]] void Lexer::lexNumberByGrammar(Token& t) {
  if (!scanNumber()) return fail(t, "bad number syntax: ", src_.substr(start_, pos_ - start_));
  if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) {
    // A complex literal such as 1+2i: no spaces, and the second number is imaginary.
    if (!scanNumber() || src_[pos_ - 1] != 'i') {
      return fail(t, "bad number syntax: ", src_.substr(start_, pos_ - start_));
    }
    return emit(t, TokenKind::kComplex);
  }
  emit(t, TokenKind::kNumber);
}

}  // namespace sitesrv::tmpl
