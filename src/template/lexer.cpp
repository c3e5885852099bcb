#include "template/lexer.h"

#include <algorithm>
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
// comparisons per byte.
enum ByteClass : uint16_t {
  kSpaceByte = 1 << 0,       // space, tab, carriage return, line feed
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
    t[c] |= kTerminatorByte | kSpaceByte;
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
inline bool isSpaceByte(char c) {
  return hasClass(c, kSpaceByte);
}
inline bool isAsciiDigit(char c) {
  return c >= '0' && c <= '9';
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

// `kind` when the word at w, of the keyword's length, is that keyword. The length is known
// where this is called, so the comparison is one or two loads, not a call of memcmp.
template <size_t N>
inline TokenKind keywordOr(const char* w, const char (&keyword)[N], TokenKind kind) {
  return std::memcmp(w, keyword, N - 1) == 0 ? kind : TokenKind::kIdentifier;
}

// The length and the first byte tell the keywords apart, so a word costs at most one
// comparison of its bytes.
[[gnu::always_inline]] inline TokenKind keywordKind(const char* w, size_t size) {
  switch (size) {
    case 2:
      return keywordOr(w, "if", TokenKind::kIf);
    case 3:
      if (w[0] == 'e') return keywordOr(w, "end", TokenKind::kEnd);
      return keywordOr(w, "nil", TokenKind::kNil);
    case 4:
      if (w[0] == 'e') return keywordOr(w, "else", TokenKind::kElse);
      if (w[0] == 'w') return keywordOr(w, "with", TokenKind::kWith);
      return keywordOr(w, "true", TokenKind::kBool);
    case 5:
      switch (w[0]) {
        case 'b':
          return w[1] == 'l' ? keywordOr(w, "block", TokenKind::kBlock)
                             : keywordOr(w, "break", TokenKind::kBreak);
        case 'r':
          return keywordOr(w, "range", TokenKind::kRange);
        default:
          return keywordOr(w, "false", TokenKind::kBool);
      }
    case 6:
      return keywordOr(w, "define", TokenKind::kDefine);
    case 8:
      if (w[0] == 'c') return keywordOr(w, "continue", TokenKind::kContinue);
      return keywordOr(w, "template", TokenKind::kTemplate);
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

// Blocks without a brace looked at one by one before the run is taken for long text.
constexpr unsigned kBracelessBlocksBeforeMemchr = 4;

// After a block at i without a brace, where the search goes on: the next block while the run
// without braces is short, as between the actions of a dense page, where a call would cost
// more than it saves; then the next brace, found by memchr, or npos when none is left.
inline size_t afterBracelessBlock(const char* s, size_t i, size_t n, unsigned& braceless) {
  if (++braceless < kBracelessBlocksBeforeMemchr) return i + 16;
  braceless = 0;
  const void* hit = std::memchr(s + i + 16, '{', n - i - 16);
  return hit == nullptr ? std::string_view::npos
                        : static_cast<size_t>(static_cast<const char*>(hit) - s);
}
#endif

#if defined(__SSE2__)
// The ASCII letters, digits and underscores among the sixteen bytes at p, one bit each. SSE2
// compares signed bytes only, so each range is moved to begin at -128 and tested with one
// "less than"; bytes of 0x80 and above land outside every range.
inline unsigned wordBits(const char* p) {
  __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i folded = _mm_or_si128(b, _mm_set1_epi8(0x20));  // upper case to lower case
  __m128i letter = _mm_cmplt_epi8(
      _mm_add_epi8(folded, _mm_set1_epi8(static_cast<char>(0x80 - 'a'))), _mm_set1_epi8(-128 + 26));
  __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(b, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                                 _mm_set1_epi8(-128 + 10));
  __m128i underscore = _mm_cmpeq_epi8(b, _mm_set1_epi8('_'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, digit), underscore)));
}
#endif

// Where a quoted literal whose text begins at i ends: after its closing quote, or, when it
// does not close on its line, at the line feed or the end of the source.
struct QuotedEnd {
  size_t end;
  bool closed;
  bool escaped;  // a backslash was met
};

// The first byte at or after i that ends a run of plain bytes in a quoted literal, or n.
// Sixteen bytes are tested at once where sixteen remain: a literal is mostly plain bytes.
inline size_t quotedStop(const char* s, size_t i, size_t n) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\n')),
                                              _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))),
                                 _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')),
                                              _mm_cmpeq_epi8(b, _mm_set1_epi8('\''))));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (bits != 0) return i + static_cast<size_t>(std::countr_zero(bits));
  }
#endif
  while (i < n && !hasClass(s[i], kQuotedStop))
    ++i;
  return i;
}

inline QuotedEnd quotedEnd(const char* s, size_t n, size_t i, char quote) {
  bool escaped = false;
  while (true) {
    i = quotedStop(s, i, n);
    if (i >= n || s[i] == '\n') return {i, false, escaped};
    char c = s[i++];
    if (c == '\\') {
      if (i >= n || s[i] == '\n') return {i, false, escaped};
      ++i;
      escaped = true;
    } else if (c == quote) {
      return {i, true, escaped};
    }
  }
}

// Calls found(offset) for each run of two or more braces in `text`, in order: each can begin
// an action.
template <class Found>
inline void findLeftDelims(std::string_view text, Found found) {
  const char* s = text.data();
  size_t n = text.size();
  size_t i = 0;
  // A "{{" counts where the byte before it is no brace: "{{{" begins one action.
  unsigned braceBefore = 0;  // 1 when s[i - 1] is a brace
#if defined(__SSE2__)
  // Sixty-four bytes per step, as one mask of their braces: the mask shifted by one gives the
  // byte after and the byte before each position, and only the byte after the block is read
  // on its own. A dense page has a brace in most blocks; a block without one is long enough
  // to be taken for text, and the rest of that run is crossed by memchr.
  while (i + 64 < n) {
    uint64_t here = braceBits(s + i) | uint64_t{braceBits(s + i + 16)} << 16 |
                    uint64_t{braceBits(s + i + 32)} << 32 | uint64_t{braceBits(s + i + 48)} << 48;
    if (here == 0) {
      const void* hit = std::memchr(s + i + 64, '{', n - i - 64);
      if (hit == nullptr) return;
      i = static_cast<size_t>(static_cast<const char*>(hit) - s);
      braceBefore = 0;  // memchr stopped at the first brace after the block
      continue;
    }
    uint64_t braceAfter = (here >> 1) | uint64_t{s[i + 64] == '{'} << 63;
    for (uint64_t starts = here & braceAfter & ~((here << 1) | braceBefore); starts != 0;
         starts &= starts - 1)
      found(i + static_cast<size_t>(std::countr_zero(starts)));
    braceBefore = static_cast<unsigned>(here >> 63);
    i += 64;
  }
  while (i + 16 < n) {
    unsigned here = braceBits(s + i);
    unsigned braceAfter = (here >> 1) | (static_cast<unsigned>(s[i + 16] == '{') << 15);
    for (unsigned starts = here & braceAfter & ~((here << 1) | braceBefore); starts != 0;
         starts &= starts - 1)
      found(i + static_cast<size_t>(std::countr_zero(starts)));
    braceBefore = here >> 15;
    i += 16;
  }
#endif
  for (; i + 1 < n; ++i) {
    bool brace = s[i] == '{';
    if (brace && s[i + 1] == '{' && braceBefore == 0) found(i);
    braceBefore = brace;
  }
}

}  // namespace

size_t countLeftDelims(std::string_view text) {
  size_t count = 0;
  findLeftDelims(text, [&count](size_t) { ++count; });
  return count;
}

size_t Lexer::countLeftDelims() {
  keptDelims_ = nextDelim_ = 0;
  delimsKnownEnd_ = 0;
  if (src_.size() > UINT32_MAX) return tmpl::countLeftDelims(src_);
  size_t count = 0;
  findLeftDelims(src_, [this, &count](size_t at) {
    if (count < kKeptDelims) delims_[count] = static_cast<uint32_t>(at);
    ++count;
  });
  keptDelims_ = std::min(count, kKeptDelims);
  // Every delimiter up to the last one kept is known; past it, the scan searches.
  delimsKnownEnd_ = count <= kKeptDelims ? SIZE_MAX : delims_[kKeptDelims - 1] + size_t{1};
  return count;
}

// The first "{{" at or after a position `from` that does not follow a brace is the first run
// of braces that begins there or later: with `from` where the delimiters are known, the next
// one kept, or npos.
inline size_t Lexer::nextKnownDelim(size_t from) {
  while (nextDelim_ < keptDelims_ && delims_[nextDelim_] < from)
    ++nextDelim_;
  return nextDelim_ < keptDelims_ ? delims_[nextDelim_] : std::string_view::npos;
}

inline bool Lexer::delimsKnownFrom(size_t from) const {
  return from < delimsKnownEnd_ && (from == 0 || src_[from - 1] != '{');
}

// The first "{{" at or after `from`.
inline size_t Lexer::findLeftDelim(size_t from) {
  if (delimsKnownFrom(from)) return nextKnownDelim(from);
  const char* s = src_.data();
  size_t n = src_.size();
  size_t i = from;
#if defined(__SSE2__)
  unsigned braceless = 0;
  while (i + 17 <= n) {
    unsigned here = braceBits(s + i);
    if (here == 0) {
      i = afterBracelessBlock(s, i, n, braceless);
      if (i == std::string_view::npos) return i;
      continue;
    }
    braceless = 0;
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

void Lexer::finish(Token& t) {
  mode_ = Mode::kFinished;
  last_ = t;
}

// Out of line and cold, like every path that builds a message, so that the scanner's steps
// keep small frames. The error stands at pos_.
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

[[gnu::cold, gnu::noinline]] void Lexer::failBadCharacter(Token& t, size_t at) {
  pos_ = at;
  fail(t, "bad character ", describeRune(decodeRune(src_.substr(at)).rune));
}

inline bool Lexer::atLeftTrimMarker(size_t i) const {
  return i + 1 < src_.size() && src_[i] == '-' && isSpaceByte(src_[i + 1]);
}

// Whether a name may end before byte i: the end of the source, a terminator byte, or "}}".
inline bool Lexer::atTerminator(size_t i) const {
  return i >= src_.size() || endsName(i);
}

// atTerminator(i) for a byte i of the source.
inline bool Lexer::endsName(size_t i) const {
  char c = src_[i];
  if (hasClass(c, kTerminatorByte)) return true;
  return c == '}' && i + 1 < src_.size() && src_[i + 1] == '}';
}

// Outside an action: the left delimiter that the scan of the text before it found, or text.
// The common cases are taken here without a call: a delimiter without a comment after it,
// and text whose delimiter lies within the next sixteen bytes without a trim marker; text
// after a right trim marker, a longer run of text and a comment go to lexText.
void Lexer::nextOutsideAction(Token& t) {
  const char* s = src_.data();
  const size_t n = src_.size();
  const size_t from = pos_;
  // Here and below, the kind is written with the flags, in one store of four bytes.
  if (mode_ == Mode::kLeftDelim) {
    // Its end and that no comment follows are known from the scan of the text.
    t.kind = TokenKind::kLeftDelim;
    t.spaceBefore = false;
    t.plainDecimal = false;
    t.unescaped = false;
    t.pos = from;
    t.size = delimEnd_ - from;
    pos_ = delimEnd_;
    mode_ = Mode::kAction;
    parenDepth_ = 0;
    return;
  }
  if (mode_ == Mode::kFinished) [[unlikely]] {
    t = last_;
    return;
  }
  t.kind = TokenKind::kText;
  t.spaceBefore = false;
  t.plainDecimal = false;
  t.unescaped = false;
#if defined(__SSE2__)
  // A look at sixteen bytes finds the delimiter after most texts of a dense page, for less
  // than the look-up of the delimiters a count has kept, which pays for longer texts.
  if (!trimNextText_ && from + 17 <= n) {
    unsigned pairs = braceBits(s + from) & braceBits(s + from + 1);
    if (pairs != 0) {
      size_t delim = from + static_cast<size_t>(std::countr_zero(pairs));
      if (delim == from) {
        if (leftDelimAt(t, from)) return;
      } else if (!atLeftTrimMarker(delim + kLeftDelim.size())) {
        t.pos = from;
        t.size = delim - from;
        return textEndsAtLeftDelim(delim, delim + kLeftDelim.size());
      }
    }
  }
#endif
  lexText(t, from);
}

// After a text token that ends at the left delimiter at `delim`, which ends at `end` with its
// trim marker: the next step is that delimiter, or, when a comment follows it, the scan of
// text from there, which skips the comment.
inline void Lexer::textEndsAtLeftDelim(size_t delim, size_t end) {
  pos_ = delim;
  if (end + 1 < src_.size() && src_[end] == '/' && src_[end + 1] == '*') [[unlikely]] {
    mode_ = Mode::kText;
    return;
  }
  delimEnd_ = end;
  mode_ = Mode::kLeftDelim;
}

// The left delimiter at `at` when no comment follows it: its token, with the trim marker.
// False, having written nothing, before a comment.
[[gnu::always_inline]] inline bool Lexer::leftDelimAt(Token& t, size_t at) {
  const char* s = src_.data();
  const size_t n = src_.size();
  size_t p = at + kLeftDelim.size();
  if (atLeftTrimMarker(p)) p += kTrimMarkerSize;
  if (p + 1 < n && s[p] == '/' && s[p + 1] == '*') [[unlikely]]
    return false;
  t.kind = TokenKind::kLeftDelim;
  t.pos = at;
  t.size = p - at;
  pos_ = p;
  mode_ = Mode::kAction;
  parenDepth_ = 0;
  return true;
}

// Text from `from` up to the next "{{", with the trimming that the delimiters on either side
// ask for. A delimiter right at the start of the text is scanned in the same call, and a
// comment there makes the scan go on with the text after it.
[[gnu::noinline]] void Lexer::lexText(Token& t, size_t from) {
  const char* s = src_.data();
  const size_t n = src_.size();
  while (true) {
    if (trimNextText_) {
      trimNextText_ = false;
      while (from < n && isSpaceByte(s[from]))
        ++from;
    }
    size_t delim = findLeftDelim(from);
    if (delim == std::string_view::npos) {
      pos_ = n;
      if (from < n) {
        t.kind = TokenKind::kText;
        t.pos = from;
        t.size = n - from;
        return;
      }
      t.kind = TokenKind::kEof;
      t.pos = n;
      t.size = 0;
      return finish(t);
    }
    size_t textEnd = delim;
    size_t delimEnd = delim + kLeftDelim.size();
    if (atLeftTrimMarker(delimEnd)) {
      delimEnd += kTrimMarkerSize;
      while (textEnd > from && isSpaceByte(s[textEnd - 1]))
        --textEnd;
    }
    if (textEnd > from) {
      t.kind = TokenKind::kText;
      t.pos = from;
      t.size = textEnd - from;
      return textEndsAtLeftDelim(delim, delimEnd);
    }
    if (!lexLeftDelim(t, delim, from)) return;
  }
}

// The left delimiter at `at`, with its trim marker. Returns true when a comment follows it
// instead, with `resume` where the text after the comment begins; false when it has written
// the delimiter's token or a scan error.
bool Lexer::lexLeftDelim(Token& t, size_t at, size_t& resume) {
  if (leftDelimAt(t, at)) return false;
  size_t p = at + kLeftDelim.size();
  if (atLeftTrimMarker(p)) p += kTrimMarkerSize;
  return skipComment(t, p, resume);
}

// A comment makes no token: it ends at the first "*/", which must meet the right delimiter.
bool Lexer::skipComment(Token& t, size_t from, size_t& resume) {
  size_t close = src_.find("*/", from + 2);
  if (close == std::string_view::npos) {
    pos_ = from;
    fail(t, "unclosed comment");
    return false;
  }
  size_t p = close + 2;
  size_t n = src_.size();
  bool trim = false;
  bool closes = false;
  if (p < n && src_[p] == '}') {
    closes = p + 1 < n && src_[p + 1] == '}';
  } else if (p + 3 < n && isSpaceByte(src_[p]) && src_[p + 1] == '-' && src_[p + 2] == '}' &&
             src_[p + 3] == '}') {
    closes = trim = true;
  }
  if (!closes) {
    pos_ = p;
    fail(t, "comment ends before closing delimiter");
    return false;
  }
  resume = p + (trim ? kTrimMarkerSize : 0) + kRightDelim.size();
  trimNextText_ = trim;
  return true;
}

// The end of the run of ASCII word bytes that begins at `from`: the first other byte, or the
// end of the source.
inline size_t Lexer::asciiNameEnd(size_t from) const {
  const char* s = src_.data();
  size_t n = src_.size();
#if defined(__SSE2__)
  // Sixteen bytes at once where sixteen remain: a name costs the same few instructions
  // whatever its length, instead of a lookup and a branch per byte.
  while (from + 16 <= n) {
    unsigned others = ~wordBits(s + from) & 0xFFFF;
    if (others != 0) return from + static_cast<size_t>(std::countr_zero(others));
    from += 16;
  }
#endif
  while (from < n && hasClass(s[from], kWordByte))
    ++from;
  return from;
}

// asciiNameEnd for the common name, shorter than sixteen bytes and not near the end of the
// source: its end, found among the sixteen bytes at `from` without a loop, which also lets the
// compiler take the test's constants from memory as it uses them; a byte of the source stands
// there. npos for any other name.
inline size_t Lexer::shortNameEnd([[maybe_unused]] size_t from) const {
#if defined(__SSE2__)
  if (from + 16 <= src_.size()) [[likely]] {
    unsigned others = ~wordBits(src_.data() + from) & 0xFFFF;
    if (others != 0) [[likely]]
      return from + static_cast<size_t>(std::countr_zero(others));
  }
#endif
  return std::string_view::npos;
}

// The end of the name that begins at `from`: ASCII word bytes, and letters and digits of any
// script, which take a decoding each.
inline size_t Lexer::nameEnd(size_t from) const {
  from = asciiNameEnd(from);
  if (from < src_.size() && static_cast<unsigned char>(src_[from]) >= 0x80)
    return nonAsciiNameEnd(from);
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

// An identifier that begins with a letter or digit of any script, or goes on in one.
[[gnu::noinline]] void Lexer::lexIdentifier(Token& t, size_t start) {
  size_t end = nameEnd(start);
  if (!atTerminator(end)) return failBadCharacter(t, end);
  t.kind = keywordKind(src_.data() + start, end - start);
  t.pos = start;
  t.size = end - start;
  pos_ = end;
}

// White space, then the token after it. Most tokens follow a single space: the table's entry
// for the byte after it is loaded, which tells white space, where only a longer run takes
// the loop, and is the jump to the token's scan.
void Lexer::lexSpaceThenToken(Token& t, size_t at) {
  const char* s = src_.data();
  const size_t n = src_.size();
  size_t i = at + 1;
  // The end of the source is taken as more white space, which the loop ends at.
  TokenScan scan = i < n ? kTokenScans[static_cast<unsigned char>(s[i])] : kSpaceScan;
  if (scan == kSpaceScan) [[unlikely]] {
    while (i < n && isSpaceByte(s[i]))
      ++i;
    if (i >= n) return failUnclosedAction(t, i, true);
    scan = kTokenScans[static_cast<unsigned char>(s[i])];
  }
  t.spaceBefore = true;
  return scan(*this, t, i);
}

// "}}", or a lone "}".
void Lexer::lexRightBrace(Token& t, size_t at) {
  const char* s = src_.data();
  const size_t n = src_.size();
  if (at + 1 < n && s[at + 1] == '}') {
    if (parenDepth_ > 0) {
      pos_ = at;
      return fail(t, "unclosed left paren");
    }
    mode_ = Mode::kText;
    trimNextText_ = false;
    return setToken(t, TokenKind::kRightDelim, at, at + kRightDelim.size());
  }
  setToken(t, TokenKind::kChar, at, at + 1);
}

// A right trim marker when white space comes before the hyphen, else a number.
void Lexer::lexMinus(Token& t, size_t at) {
  const char* s = src_.data();
  const size_t n = src_.size();
  if (!t.spaceBefore || at + 2 >= n || s[at + 1] != '}' || s[at + 2] != '}')
    return lexNumberByGrammar(t, at);
  // The space before the hyphen belongs to the marker, so the token begins there, and only
  // white space before that space is white space before the token.
  size_t start = at - 1;
  t.spaceBefore = start > pos_;
  if (parenDepth_ > 0) {
    pos_ = start;
    return fail(t, "unclosed left paren");
  }
  mode_ = Mode::kText;
  trimNextText_ = true;
  setToken(t, TokenKind::kRightDelim, start, start + kTrimMarkerSize + kRightDelim.size());
}

// Most numbers in a page are a few decimal digits before a space or a delimiter: those are
// taken here and flagged, so that neither the scan nor the parser's reading of the value goes
// through the number grammar.
void Lexer::lexDigits(Token& t, size_t at) {
  const char* s = src_.data();
  const size_t n = src_.size();
  size_t end = at + 1;
  for (; end < n; ++end) {
    char c = s[end];
    if (isAsciiDigit(c)) continue;
    if (hasClass(c, kNumberByte)) return lexNumberByGrammar(t, at);
    break;
  }
  t.plainDecimal = true;
  setToken(t, TokenKind::kNumber, at, end);
}

void Lexer::lexDeclare(Token& t, size_t at) {
  if (at + 1 >= src_.size() || src_[at + 1] != '=') {
    pos_ = at;
    return fail(t, "expected :=");
  }
  setToken(t, TokenKind::kDeclare, at, at + 2);
}

void Lexer::lexLeftParen(Token& t, size_t at) {
  ++parenDepth_;
  setToken(t, TokenKind::kLeftParen, at, at + 1);
}

void Lexer::lexRightParen(Token& t, size_t at) {
  if (--parenDepth_ < 0) {
    pos_ = at + 1;
    return fail(t, "unexpected right paren");
  }
  setToken(t, TokenKind::kRightParen, at, at + 1);
}

template <TokenKind kind>
void Lexer::lexOneByte(Token& t, size_t at) {
  setToken(t, kind, at, at + 1);
}

inline void Lexer::setToken(Token& t, TokenKind kind, size_t at, size_t end) {
  t.kind = kind;
  t.pos = at;
  t.size = end - at;
  pos_ = end;
}

// The scans are members, for the lexer's state; each entry of the table is a function that
// has its scan inlined, so that the jump through the table goes straight to the scan. The
// scans that others share (the number grammar) and the rare paths stay calls of their own.
template <void (Lexer::*scan)(Token&, size_t)>
[[gnu::flatten]] void Lexer::scanWith(Lexer& lexer, Token& t, size_t at) {
  (lexer.*scan)(t, at);
}

constexpr Lexer::TokenScan Lexer::kSpaceScan = &scanWith<&Lexer::lexSpaceThenToken>;

constexpr std::array<Lexer::TokenScan, 256> Lexer::makeTokenScans() {
  std::array<TokenScan, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // A non-ASCII letter, a lone printable character, or an error.
    t[c] = &scanWith<&Lexer::lexOtherCharacter>;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')
      t[c] = &scanWith<&Lexer::lexName>;
    if (c >= '0' && c <= '9') t[c] = &scanWith<&Lexer::lexDigits>;
  }
  for (unsigned char c : std::string_view(" \t\r\n"))
    t[c] = kSpaceScan;
  t['+'] = &scanWith<&Lexer::lexNumberByGrammar>;
  t['-'] = &scanWith<&Lexer::lexMinus>;
  t['}'] = &scanWith<&Lexer::lexRightBrace>;
  t['"'] = t['\''] = &scanWith<&Lexer::lexQuoted>;
  t['`'] = &scanWith<&Lexer::lexRawQuote>;
  t['$'] = t['.'] = &scanWith<&Lexer::lexSigilName>;
  t['|'] = &scanWith<&Lexer::lexOneByte<TokenKind::kPipe>>;
  t['='] = &scanWith<&Lexer::lexOneByte<TokenKind::kAssign>>;
  t[','] = &scanWith<&Lexer::lexOneByte<TokenKind::kComma>>;
  t[':'] = &scanWith<&Lexer::lexDeclare>;
  t['('] = &scanWith<&Lexer::lexLeftParen>;
  t[')'] = &scanWith<&Lexer::lexRightParen>;
  return t;
}

constexpr std::array<Lexer::TokenScan, 256> Lexer::kTokenScans = Lexer::makeTokenScans();

[[gnu::cold, gnu::noinline]] void Lexer::failUnclosedAction(Token& t, size_t at, bool space) {
  t.spaceBefore = space;
  t.plainDecimal = false;
  t.unescaped = false;
  pos_ = at;
  fail(t, "unclosed action");
}

// An identifier or keyword whose first byte, at `at`, is an ASCII letter or underscore. A byte
// of 0x80 or more is no terminator, so a name that goes on in another script, like a bad
// character, a long name or one near the end of the source, leaves the common short ASCII
// name by a tail call, and this one calls nothing.
void Lexer::lexName(Token& t, size_t at) {
  size_t end = shortNameEnd(at + 1);
  if (end == std::string_view::npos || !endsName(end)) [[unlikely]]
    return lexIdentifier(t, at);
  t.kind = keywordKind(src_.data() + at, end - at);
  t.pos = at;
  t.size = end - at;
  pos_ = end;
}

// "$name", ".Name", or "$" or "." alone; ".5" is a number.
void Lexer::lexSigilName(Token& t, size_t at) {
  const char* s = src_.data();
  const size_t n = src_.size();
  size_t end = at + 1;
  TokenKind kind = s[at] == '$' ? TokenKind::kVariable : TokenKind::kField;
  if (kind == TokenKind::kField && end < n && isAsciiDigit(s[end]))
    return lexNumberByGrammar(t, at);
  // A short ASCII name or none, then a terminator: the common cases, as in lexName.
  end = shortNameEnd(end);
  if (end == std::string_view::npos || !endsName(end)) [[unlikely]]
    return lexSigilNameByBytes(t, at, kind);
  if (end == at + 1 && kind == TokenKind::kField) kind = TokenKind::kDot;
  t.kind = kind;
  t.pos = at;
  t.size = end - at;
  pos_ = end;
}

// A "$" or "." with any name after it, or with a bad character after it.
[[gnu::noinline]] void Lexer::lexSigilNameByBytes(Token& t, size_t at, TokenKind kind) {
  size_t end = at + 1;
  if (atTerminator(end)) {
    if (kind == TokenKind::kField) kind = TokenKind::kDot;
  } else {
    end = nameEnd(end);
    if (!atTerminator(end)) return failBadCharacter(t, end);
  }
  t.kind = kind;
  t.pos = at;
  t.size = end - at;
  pos_ = end;
}

// A string or character literal, whose opening quote is at `at`.
void Lexer::lexQuoted(Token& t, size_t at) {
  const char* s = src_.data();
#if defined(__SSE2__)
  // Most strings are short and hold no backslash: one look at the sixteen bytes after the
  // opening quote for a line feed, a backslash or a double quote finds the closing quote.
  // Anything else goes to the byte loop.
  if (s[at] == '"' && at + 17 <= src_.size()) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + at + 1));
    __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('\n')),
                                              _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))),
                                 _mm_cmpeq_epi8(b, _mm_set1_epi8('"')));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(stops));
    if (bits != 0) {
      size_t close = at + 1 + static_cast<size_t>(std::countr_zero(bits));
      if (s[close] == '"') {
        t.unescaped = true;
        t.kind = TokenKind::kString;
        t.pos = at;
        t.size = close + 1 - at;
        pos_ = close + 1;
        return;
      }
    }
  }
#endif
  lexQuotedByLoop(t, at);
}

[[gnu::noinline]] void Lexer::lexQuotedByLoop(Token& t, size_t at) {
  const char* s = src_.data();
  char quote = s[at];
  QuotedEnd q = quotedEnd(s, src_.size(), at + 1, quote);
  if (!q.closed) {
    pos_ = q.end;
    return fail(t, quote == '"' ? "unterminated quoted string" : "unterminated character constant");
  }
  t.unescaped = !q.escaped;
  t.kind = quote == '"' ? TokenKind::kString : TokenKind::kCharConstant;
  t.pos = at;
  t.size = q.end - at;
  pos_ = q.end;
}

// A name beginning with a non-ASCII letter, a lone printable ASCII character, or an error.
[[gnu::noinline]] void Lexer::lexOtherCharacter(Token& t, size_t at) {
  DecodedRune r = decodeRune(src_.substr(at));
  if (isAlphaNumeric(r.rune)) return lexIdentifier(t, at);
  if (r.rune < 0x80 && r.rune > ' ' && r.rune < 0x7F) {
    t.kind = TokenKind::kChar;
    t.pos = at;
    t.size = 1;
    pos_ = at + 1;
    return;
  }
  pos_ = at;
  fail(t, "unrecognized character in action: ", describeRune(r.rune));
}

void Lexer::lexRawQuote(Token& t, size_t at) {
  size_t close = src_.find('`', at + 1);
  if (close == std::string_view::npos) {
    pos_ = at;
    return fail(t, "unterminated raw quoted string");
  }
  t.kind = TokenKind::kRawString;
  t.pos = at;
  t.size = close + 1 - at;
  pos_ = close + 1;
}

// Takes the widest run from pos_ that can be part of a number; the parser checks it against
// the grammar of number literals.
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

// Out of line, so that the common numbers of decimal digits alone set up no frame for it.
[[gnu::noinline]] void Lexer::lexNumberByGrammar(Token& t, size_t start) {
  pos_ = start;
  auto bad = [&] { fail(t, "bad number syntax: ", src_.substr(start, pos_ - start)); };
  if (!scanNumber()) return bad();
  TokenKind kind = TokenKind::kNumber;
  if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) {
    // A complex literal such as 1+2i: no spaces, and the second number is imaginary.
    if (!scanNumber() || src_[pos_ - 1] != 'i') return bad();
    kind = TokenKind::kComplex;
  }
  t.kind = kind;
  t.pos = start;
  t.size = pos_ - start;
}

}  // namespace sitesrv::tmpl
