#include "template/format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "template/unicode.h"

namespace sitesrv::tmpl {
namespace {

// Widths and precisions beyond this are refused: nobody means them, and they would let one
// short format ask for gigabytes.
constexpr int kMaxWidth = 1000000;
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

struct Directive {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool zero = false;
  bool space = false;
  bool sharpV = false;  // %#v: the sharp flag given to %v
  bool hasWidth = false;
  bool hasPrecision = false;
  int width = 0;
  int precision = 0;
};

// Number of characters in `body`: its size when every byte is ASCII, as in numbers and most
// strings, which so need no decoding.
size_t charCount(std::string_view body) {
  for (char c : body) {
    if (static_cast<unsigned char>(c) >= 0x80) return runeCount(body);
  }
  return body.size();
}

// Pads `body` to the width with spaces (or zeros when asked) on the left, or spaces on the
// right under "-". Width counts characters, not bytes.
void pad(std::string& out, const Directive& directive, std::string_view body) {
  if (!directive.hasWidth) {
    out += body;  // nothing to pad, so the characters need no counting
    return;
  }
  size_t chars = charCount(body);
  size_t fill = static_cast<size_t>(directive.width) > chars ? directive.width - chars : 0;
  if (directive.minus) {
    out += body;
    if (fill > 0) out.append(fill, ' ');
  } else {
    if (fill > 0) out.append(fill, directive.zero ? '0' : ' ');
    out += body;
  }
}

void padSpaces(std::string& out, Directive directive, std::string_view body) {
  directive.zero = false;
  pad(out, directive, body);
}

void appendHexEscape(std::string& out, char prefix, uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kLowerHex[(value >> shift) & 0xF];
}

// One character of a quoted literal; `quote` is the literal's own quote character.
void appendEscapedRune(std::string& out, char32_t rune, char quote, bool asciiOnly) {
  if (rune == static_cast<char32_t>(quote) || rune == '\\') {
    out += '\\';
    out += static_cast<char>(rune);
    return;
  }
  if (isPrintable(rune) && (!asciiOnly || rune < 0x80)) {
    appendUtf8(out, rune);
    return;
  }
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (rune < ' ' || rune == 0x7F) {
    appendHexEscape(out, 'x', rune, 2);
  } else if (rune < 0x10000) {
    appendHexEscape(out, 'u', rune, 4);
  } else {
    appendHexEscape(out, 'U', rune, 8);
  }
}

// A raw (backquoted) literal can show the string when it holds no control character but tab,
// no backquote, only valid UTF-8 and no byte-order mark.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (d.rune == kReplacementChar && d.size == 1) return false;
    if (d.rune == '`' || d.rune == 0xFEFF || d.rune == 0x7F) return false;
    if (d.rune < ' ' && d.rune != '\t') return false;
    s.remove_prefix(d.size);
  }
  return true;
}

std::string_view truncateToPrecision(std::string_view s, const Directive& directive) {
  if (!directive.hasPrecision) return s;
  size_t pos = 0;
  for (int n = 0; n < directive.precision && pos < s.size(); ++n)
    pos += decodeRune(s.substr(pos)).size;
  return s.substr(0, pos);
}

// The digits of `u` in base kBase, written backwards so that they end at `end`; gives the first.
// The base is a constant, so that the division is a multiplication.
template <unsigned kBase>
char* digitsBefore(char* end, uint64_t u, const char* digits) {
  do {
    *--end = digits[u % kBase];
    u /= kBase;
  } while (u != 0);
  return end;
}

void formatInteger(std::string& out, const Directive& directive, int64_t value, bool isSigned,
                   int base, char32_t verb) {
  const char* digits = verb == 'X' ? kUpperHex : kLowerHex;
  bool negative = isSigned && value < 0;
  uint64_t u = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  int minDigits = 0;
  if (directive.hasPrecision) {
    minDigits = directive.precision;
    // Precision 0 and the value 0 print nothing but the padding.
    if (minDigits == 0 && u == 0) return padSpaces(out, directive, "");
  } else if (directive.zero && directive.hasWidth) {
    minDigits = directive.width - ((negative || directive.plus || directive.space) ? 1 : 0);
  }
  char buf[64];  // room for 64 binary digits
  char* end = buf + sizeof buf;
  char* first;
  switch (base) {
    case 10:
      first = digitsBefore<10>(end, u, digits);
      break;
    case 16:
      first = digitsBefore<16>(end, u, digits);
      break;
    case 8:
      first = digitsBefore<8>(end, u, digits);
      break;
    default:
      first = digitsBefore<2>(end, u, digits);
      break;
  }
  size_t count = static_cast<size_t>(end - first);
  size_t zeros = minDigits > static_cast<int>(count) ? minDigits - count : 0;
  // The sign, then "0o" for %O, then the prefix of the alternate form; zeros; the digits.
  char prefix[6];
  size_t n = 0;
  if (negative) {
    prefix[n++] = '-';
  } else if (directive.plus) {
    prefix[n++] = '+';
  } else if (directive.space) {
    prefix[n++] = ' ';
  }
  if (verb == 'O') prefix[n++] = '0', prefix[n++] = 'o';
  if (directive.sharp) {
    if (base == 2) prefix[n++] = '0', prefix[n++] = 'b';
    if (base == 8 && zeros == 0 && *first != '0') prefix[n++] = '0';
    if (base == 16) prefix[n++] = '0', prefix[n++] = digits[16];
  }
  // Padded with spaces: the zeros of the "0" flag are digits, counted above.
  size_t total = n + zeros + count;
  size_t fill = directive.hasWidth && static_cast<size_t>(directive.width) > total
                    ? directive.width - total
                    : 0;
  if (fill > 0 && !directive.minus) out.append(fill, ' ');
  if (n > 0) out.append(prefix, n);
  if (zeros > 0) out.append(zeros, '0');
  out.append(first, count);
  if (fill > 0 && directive.minus) out.append(fill, ' ');
}

void formatUnicode(std::string& out, const Directive& directive, int64_t value) {
  uint64_t u = static_cast<uint64_t>(value);
  std::string body = "U+";
  std::string hex;
  do {
    hex += kUpperHex[u % 16];
    u /= 16;
  } while (u != 0);
  int minDigits = directive.hasPrecision && directive.precision > 4 ? directive.precision : 4;
  while (static_cast<int>(hex.size()) < minDigits)
    hex += '0';
  body.append(hex.rbegin(), hex.rend());
  if (directive.sharp && value >= 0 && value <= kMaxCodePoint &&
      isPrintable(static_cast<char32_t>(value))) {
    body += " '";
    appendUtf8(body, static_cast<char32_t>(value));
    body += '\'';
  }
  padSpaces(out, directive, body);
}

char32_t runeOf(int64_t value) {
  if (value < 0 || value > kMaxCodePoint) return kReplacementChar;
  return static_cast<char32_t>(value);
}

// Digits of |v| under a C conversion, which rounds correctly; signs are Go-style, added later.
std::string cFormat(double v, char conversion, int precision, bool sharp) {
  char directive[8];
  char* p = directive;
  *p++ = '%';
  if (sharp) *p++ = '#';
  *p++ = '.';
  *p++ = '*';
  *p++ = conversion;
  *p = '\0';
  int n = std::snprintf(nullptr, 0, directive, precision, v);
  std::string s(static_cast<size_t>(n), '\0');
  std::snprintf(s.data(), s.size() + 1, directive, precision, v);
  return s;
}

// Hexadecimal float as %a writes it, but with at least two exponent digits.
std::string hexFloat(double v, const Directive& directive, bool upper) {
  char spec2[8] = "%.*a";
  if (upper) spec2[3] = 'A';
  int precision = directive.hasPrecision ? directive.precision : -1;
  int n = std::snprintf(nullptr, 0, spec2, precision, v);
  std::string s(static_cast<size_t>(n), '\0');
  std::snprintf(s.data(), s.size() + 1, spec2, precision, v);
  size_t p = s.find_first_of("pP");
  if (p != std::string::npos && s.size() - p == 3) s.insert(p + 2, "0");
  return s;
}

// The binary exponent form: decimal mantissa, "p", power of two, as in 4503599627370496p-52.
std::string binaryExponentFloat(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  int exponent = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
  if (exponent == 0) {
    exponent = 1;
  } else {
    mantissa |= uint64_t{1} << 52;
  }
  exponent -= 1075;
  std::string s = std::to_string(mantissa) + "p";
  if (exponent >= 0) s += '+';
  s += std::to_string(exponent);
  return s;
}

// The magnitude of v under one float verb, without sign.
std::string floatDigits(double v, const Directive& directive, char32_t verb) {
  v = std::fabs(v);
  switch (verb) {
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      return cFormat(v, verb == 'F' ? 'f' : static_cast<char>(verb),
                     directive.hasPrecision ? directive.precision : 6, directive.sharp);
    case 'g':
    case 'G':
    case 'v':
      if (directive.hasPrecision || directive.sharp) {
        return cFormat(v, verb == 'G' ? 'G' : 'g', directive.hasPrecision ? directive.precision : 6,
                       directive.sharp);
      } else {
        std::string s;
        appendShortestFloat(s, v, verb == 'G' ? 'E' : 'e');
        return s;
      }
    case 'x':
    case 'X':
      return hexFloat(v, directive, verb == 'X');
    default:  // 'b'
      return binaryExponentFloat(v);
  }
}

void formatFloat(std::string& out, const Directive& directive, double v, char32_t verb) {
  bool negative = std::signbit(v);
  if (std::isnan(v) || std::isinf(v)) {
    // Not numbers: never padded with zeros, and NaN has a sign only when one is asked for.
    std::string body;
    if (std::isnan(v)) {
      if (directive.plus)
        body += '+';
      else if (directive.space)
        body += ' ';
      body += "NaN";
    } else {
      body += negative ? '-' : (directive.plus ? '+' : (directive.space ? ' ' : '+'));
      body += "Inf";
    }
    return padSpaces(out, directive, body);
  }
  std::string digits = floatDigits(v, directive, verb);
  char sign = negative ? '-' : (directive.plus ? '+' : (directive.space ? ' ' : '\0'));
  if (sign != '\0' && directive.zero && directive.hasWidth && !directive.minus &&
      directive.width > static_cast<int>(digits.size()) + 1) {
    // Zero padding goes between the sign and the digits.
    out += sign;
    out.append(directive.width - digits.size() - 1, '0');
    out += digits;
    return;
  }
  if (sign != '\0') digits.insert(digits.begin(), sign);
  pad(out, directive, digits);
}

void formatComplex(std::string& out, Directive directive, const Value& v, char32_t verb) {
  out += '(';
  formatFloat(out, directive, v.real(), verb);
  directive.plus = true;  // the imaginary part always shows its sign
  formatFloat(out, directive, v.imag(), verb);
  out += "i)";
}

void formatString(std::string& out, const Directive& directive, std::string_view s, char32_t verb) {
  if (verb == 's' || (verb == 'v' && !directive.sharpV))
    return pad(out, directive, truncateToPrecision(s, directive));
  if (verb == 'q' || verb == 'v') {
    std::string body;
    s = truncateToPrecision(s, directive);
    if (directive.sharp && canBackquote(s)) {
      body += '`';
      body += s;
      body += '`';
    } else {
      appendQuoted(body, s, directive.plus);
    }
    return pad(out, directive, body);
  }
  // 'x' or 'X': two digits per byte, at most `precision` bytes.
  const char* digits = verb == 'X' ? kUpperHex : kLowerHex;
  size_t n = directive.hasPrecision ? std::min<size_t>(s.size(), directive.precision) : s.size();
  std::string body;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0 && directive.space) body += ' ';
    if (directive.sharp && (i == 0 || directive.space)) body += std::string{'0', digits[16]};
    unsigned char b = static_cast<unsigned char>(s[i]);
    body += digits[b >> 4];
    body += digits[b & 0xF];
  }
  pad(out, directive, body);
}

void badVerb(std::string& out, char32_t verb, const Value& v);

// Formats one argument under one verb; returns false when the verb does not fit the kind.
bool formatArgument(std::string& out, Directive directive, char32_t verb, const Value& v) {
  switch (v.kind()) {
    case ValueKind::kEmpty:
    case ValueKind::kNil:
      if (verb != 'v') return false;
      pad(out, directive, "<nil>");
      return true;
    case ValueKind::kBool:
      if (verb != 'v' && verb != 't') return false;
      pad(out, directive, v.asBool() ? "true" : "false");
      return true;
    case ValueKind::kInt:
    case ValueKind::kByte: {
      bool isSigned = v.kind() == ValueKind::kInt;
      switch (verb) {
        case 'v':
          if (directive.sharpV && !isSigned) {
            directive.sharp = true;
            formatInteger(out, directive, v.asInt(), false, 16, 'x');
          } else {
            formatInteger(out, directive, v.asInt(), isSigned, 10, verb);
          }
          return true;
        case 'd':
          formatInteger(out, directive, v.asInt(), isSigned, 10, verb);
          return true;
        case 'b':
          formatInteger(out, directive, v.asInt(), isSigned, 2, verb);
          return true;
        case 'o':
        case 'O':
          formatInteger(out, directive, v.asInt(), isSigned, 8, verb);
          return true;
        case 'x':
        case 'X':
          formatInteger(out, directive, v.asInt(), isSigned, 16, verb);
          return true;
        case 'c': {
          std::string body;
          appendUtf8(body, runeOf(v.asInt()));
          padSpaces(out, directive, body);
          return true;
        }
        case 'q': {
          std::string body;
          appendQuotedRune(body, runeOf(v.asInt()), directive.plus);
          padSpaces(out, directive, body);
          return true;
        }
        case 'U':
          formatUnicode(out, directive, v.asInt());
          return true;
        default:
          return false;
      }
    }
    case ValueKind::kFloat:
    case ValueKind::kComplex:
      if (std::strchr("vbeEfFgGxX", static_cast<int>(verb)) == nullptr || verb == 0) return false;
      if (v.kind() == ValueKind::kFloat) {
        formatFloat(out, directive, v.asFloat(), verb);
      } else {
        formatComplex(out, directive, v, verb);
      }
      return true;
    case ValueKind::kString:
      if (verb != 'v' && verb != 's' && verb != 'q' && verb != 'x' && verb != 'X') return false;
      formatString(out, directive, v.str(), verb);
      return true;
  }
  return false;
}

void badVerb(std::string& out, char32_t verb, const Value& v) {
  out += "%!";
  appendUtf8(out, verb);
  out += '(';
  if (v.isEmptyOrNil()) {
    out += "<nil>";
  } else {
    out += kindName(v.kind());
    out += '=';
    formatArgument(out, Directive{}, 'v', v);
  }
  out += ')';
}

// Reads the decimal number at `pos`; nullopt when there is none or it is too large.
std::optional<int> parseNumber(std::string_view format, size_t& pos, bool& tooLarge) {
  size_t start = pos;
  int64_t n = 0;
  while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
    if (n <= kMaxWidth) n = n * 10 + (format[pos] - '0');
    ++pos;
  }
  if (pos == start) return std::nullopt;
  if (n > kMaxWidth) {
    tooLarge = true;
    return std::nullopt;
  }
  return static_cast<int>(n);
}

class Printf {
 public:
  Printf(std::string& out, std::string_view format, std::span<const Value* const> args)
      : format_(format), args_(args), out_(out) {}

  void run() {
    while (pos_ < format_.size()) {
      // Formats are short: a loop finds the next '%' sooner than a call of memchr.
      size_t next = pos_;
      while (next < format_.size() && format_[next] != '%')
        ++next;
      if (next > pos_) out_.append(format_.data() + pos_, next - pos_);
      pos_ = next;
      if (pos_ < format_.size()) directive();
    }
    if (!reordered_ && argIndex_ < args_.size()) extra();
  }

 private:
  void directive() {
    ++pos_;  // the '%'
    Directive directive = flags();
    argumentIndex();
    if (!width(directive)) return;
    if (!precision(directive)) return;
    argumentIndex();
    if (pos_ >= format_.size()) {
      out_ += "%!(NOVERB)";
      return;
    }
    DecodedRune d = decodeRune(format_.substr(pos_));
    pos_ += d.size;
    verb(directive, d.rune);
  }

  Directive flags() {
    Directive directive;
    for (; pos_ < format_.size(); ++pos_) {
      switch (format_[pos_]) {
        case '+':
          directive.plus = true;
          break;
        case '-':
          directive.minus = true, directive.zero = false;
          break;  // padding on the right only
        case '#':
          directive.sharp = true;
          break;
        case '0':
          directive.zero = !directive.minus;
          break;
        case ' ':
          directive.space = true;
          break;
        default:
          return directive;
      }
    }
    return directive;
  }

  // "[n]" before a width, precision or verb chooses the n-th argument (from 1).
  void argumentIndex() {
    if (pos_ >= format_.size() || format_[pos_] != '[') return;
    reordered_ = true;
    size_t close = format_.find(']', pos_);
    size_t p = pos_ + 1;
    bool tooLarge = false;
    std::optional<int> n =
        close == std::string_view::npos ? std::nullopt : parseNumber(format_, p, tooLarge);
    if (!n || p != close || *n < 1 || static_cast<size_t>(*n) > args_.size()) {
      goodIndex_ = false;
      pos_ = close == std::string_view::npos ? format_.size() : close + 1;
      return;
    }
    argIndex_ = static_cast<size_t>(*n - 1);
    pos_ = close + 1;
  }

  // A '*' width or precision takes the next argument, which must be an integer.
  std::optional<int> starArgument() {
    ++pos_;
    if (argIndex_ >= args_.size() || !args_[argIndex_]->isInteger()) {
      ++argIndex_;
      return std::nullopt;
    }
    int64_t n = args_[argIndex_++]->asInt();
    if (n < -kMaxWidth || n > kMaxWidth) return std::nullopt;
    return static_cast<int>(n);
  }

  bool width(Directive& directive) {
    if (pos_ < format_.size() && format_[pos_] == '*') {
      std::optional<int> n = starArgument();
      if (!n) {
        out_ += "%!(BADWIDTH)";
        return true;
      }
      directive.hasWidth = true;
      directive.width = *n;
      if (directive.width < 0)
        directive.width = -directive.width, directive.minus = true, directive.zero = false;
      return true;
    }
    bool tooLarge = false;
    std::optional<int> n = parseNumber(format_, pos_, tooLarge);
    if (tooLarge) out_ += "%!(BADWIDTH)";
    if (n) directive.hasWidth = true, directive.width = *n;
    return true;
  }

  bool precision(Directive& directive) {
    if (pos_ >= format_.size() || format_[pos_] != '.') return true;
    ++pos_;
    argumentIndex();
    if (pos_ < format_.size() && format_[pos_] == '*') {
      std::optional<int> n = starArgument();
      if (!n) {
        out_ += "%!(BADPREC)";
        return true;
      }
      // A negative precision from an argument means none.
      directive.hasPrecision = *n >= 0;
      directive.precision = *n >= 0 ? *n : 0;
      return true;
    }
    bool tooLarge = false;
    std::optional<int> n = parseNumber(format_, pos_, tooLarge);
    if (tooLarge) out_ += "%!(BADPREC)";
    directive.hasPrecision = true;  // "%.f" is precision 0
    directive.precision = n.value_or(0);
    return true;
  }

  void verb(Directive directive, char32_t verb) {
    if (verb == '%') {
      out_ += '%';  // takes no argument, ignores width and precision
      return;
    }
    if (!goodIndex_) {
      out_ += "%!";
      appendUtf8(out_, verb);
      out_ += "(BADINDEX)";
      goodIndex_ = true;
      return;
    }
    if (argIndex_ >= args_.size()) {
      out_ += "%!";
      appendUtf8(out_, verb);
      out_ += "(MISSING)";
      return;
    }
    const Value& arg = *args_[argIndex_++];
    if (verb == 'v') directive.sharpV = directive.sharp, directive.sharp = false;
    if (verb == 'T') return pad(out_, directive, kindName(arg.kind()));
    if (!formatArgument(out_, directive, verb, arg)) badVerb(out_, verb, arg);
  }

  void extra() {
    out_ += "%!(EXTRA ";
    for (size_t i = argIndex_; i < args_.size(); ++i) {
      if (i > argIndex_) out_ += ", ";
      const Value& v = *args_[i];
      if (v.isEmptyOrNil()) {
        out_ += "<nil>";
        continue;
      }
      out_ += kindName(v.kind());
      out_ += '=';
      formatArgument(out_, Directive{}, 'v', v);
    }
    out_ += ')';
  }

  std::string_view format_;
  std::span<const Value* const> args_;
  size_t pos_ = 0;
  size_t argIndex_ = 0;
  bool reordered_ = false;
  bool goodIndex_ = true;
  std::string& out_;
};

// The fast path of printf for the directives pages use most: "%s", "%d" and "%v" with the
// flags "-" and "0" and a width of up to three digits, applied to a string of ASCII bytes or
// an integer, and "%%" alone. It gathers the text in a buffer on the stack and appends it
// once, where the general path appends each piece and parses each directive in full. Given
// anything else (another verb or flag, a precision, an argument index, a missing or unused
// argument, a value of another kind, text beyond the buffer) it writes nothing and gives
// false, and the general path formats the whole call; what it writes is what that path
// would write.
class SimplePrintf {
 public:
  static constexpr size_t kRoom = 1024;
  static constexpr size_t kSlack = 16;

  // `buf`: kRoom + kSlack bytes. It is the caller's rather than a member, so that the object
  // stays out of memory: a byte stored in a member buffer might be the cursor p_ itself, for
  // all the compiler knows, and it would read p_ back after every byte.
  SimplePrintf(std::string_view format, std::span<const Value* const> args, char* buf)
      : format_(format), args_(args), buf_(buf), p_(buf) {}

  bool run(std::string& out) {
    size_t pos = 0;
    while (pos < format_.size()) {
      char c = format_[pos++];
      if (c != '%') {
        if (!room(1)) return false;
        *p_++ = c;
        continue;
      }
      if (!directive(pos)) return false;
    }
    if (argIndex_ != args_.size()) return false;
    out.append(buf_, static_cast<size_t>(p_ - buf_));
    return true;
  }

 private:
  // Flags, width and verb after the '%' at pos - 1; pos ends after the verb.
  bool directive(size_t& pos) {
    if (pos < format_.size() && format_[pos] == '%') {
      ++pos;
      if (!room(1)) return false;
      *p_++ = '%';
      return true;
    }
    bool minus = false, zero = false;
    for (; pos < format_.size(); ++pos) {
      if (format_[pos] == '-') {
        minus = true, zero = false;
      } else if (format_[pos] == '0') {
        zero = !minus;
      } else {
        break;
      }
    }
    size_t width = 0;
    size_t digits = 0;
    for (; pos < format_.size() && format_[pos] >= '0' && format_[pos] <= '9'; ++pos, ++digits)
      width = width * 10 + static_cast<size_t>(format_[pos] - '0');
    if (digits > 3 || pos >= format_.size() || argIndex_ >= args_.size()) return false;
    char verb = format_[pos++];
    const Value& v = *args_[argIndex_++];
    if (v.kind() == ValueKind::kString && (verb == 's' || verb == 'v'))
      return string(v.str(), width, minus, zero);
    if (v.isInteger() && (verb == 'd' || verb == 'v'))
      return integer(v.asInt(), width, minus, zero);
    return false;
  }

  bool string(std::string_view s, size_t width, bool minus, bool zero) {
    for (char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;  // width counts characters
    }
    size_t fill = width > s.size() ? width - s.size() : 0;
    if (!room(s.size() + fill)) return false;
    if (!minus) p_ = fillWith(p_, fill, zero ? '0' : ' ');
    p_ = copyShort(p_, s.data(), s.size());
    if (minus) p_ = fillWith(p_, fill, ' ');
    return true;
  }

  // As formatInteger in base 10 without precision: the "0" flag makes zeros after the sign
  // up to the width.
  bool integer(int64_t value, size_t width, bool minus, bool zero) {
    bool negative = value < 0;
    uint64_t u = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char digits[20];
    char* end = digits + sizeof digits;
    char* first = end;
    do {
      *--first = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    size_t count = static_cast<size_t>(end - first);
    size_t sign = negative ? 1 : 0;
    size_t zeros = zero && width > sign + count ? width - sign - count : 0;
    size_t total = sign + zeros + count;
    size_t fill = width > total ? width - total : 0;
    if (!room(total + fill)) return false;
    if (!minus) p_ = fillWith(p_, fill, ' ');
    if (negative) *p_++ = '-';
    p_ = fillWith(p_, zeros, '0');
    p_ = copyShort(p_, first, count);
    if (minus) p_ = fillWith(p_, fill, ' ');
    return true;
  }

  // The pieces of a directive are a few bytes each, where a call of memset or memcpy costs
  // several times the bytes' own work: the padding is stored as one fixed block (the buffer
  // has kSlack bytes past its room for that), and a short copy as two overlapping words.
  static char* fillWith(char* p, size_t n, char c) {
    if (n <= kSlack) {
      std::memset(p, c, kSlack);
    } else {
      std::memset(p, c, n);
    }
    return p + n;
  }
  static char* copyShort(char* p, const char* from, size_t n) {
    if (n >= 8 && n <= 16) {
      copyWord<uint64_t>(p, from);
      copyWord<uint64_t>(p + n - 8, from + n - 8);
    } else if (n >= 4 && n < 8) {
      copyWord<uint32_t>(p, from);
      copyWord<uint32_t>(p + n - 4, from + n - 4);
    } else if (n > 0 && n < 4) {
      p[0] = from[0];
      p[n / 2] = from[n / 2];
      p[n - 1] = from[n - 1];
    } else if (n > 16) {
      std::memcpy(p, from, n);
    }
    return p + n;
  }
  template <typename Word>
  static void copyWord(char* to, const char* from) {
    Word w;
    std::memcpy(&w, from, sizeof w);
    std::memcpy(to, &w, sizeof w);
  }
  bool room(size_t n) const { return n <= static_cast<size_t>(buf_ + kRoom - p_); }

  std::string_view format_;
  std::span<const Value* const> args_;
  size_t argIndex_ = 0;
  char* const buf_;
  char* p_;
};

}  // namespace

void appendShortestFloat(std::string& out, double v, char exponentChar) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "+Inf";
    return;
  }
  // to_chars in scientific form gives the shortest digits that read back: [-]d[.ddd]e±dd.
  char buf[40];
  char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  std::string_view s(buf, static_cast<size_t>(end - buf));
  bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string_view exponentText = s.substr(e + 1);  // sign and at least two digits
  int exponent = 0;
  std::from_chars(exponentText.data() + 1, exponentText.data() + exponentText.size(), exponent);
  if (exponentText[0] == '-') exponent = -exponent;

  if (negative) out += '-';
  if (exponent < -4 || exponent >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponentChar;
    out += exponentText;
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    size_t intDigits = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= intDigits) {
      out += digits;
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out += '.';
      out.append(digits, intDigits);
    }
  }
}

void appendShortestComplex(std::string& out, double re, double im) {
  out += '(';
  appendShortestFloat(out, re);
  if (!std::signbit(im) && !std::isnan(im) && !std::isinf(im)) out += '+';
  if (std::isnan(im)) out += '+';
  appendShortestFloat(out, im);
  out += "i)";
}

void appendPrintf(std::string& out, std::string_view format, std::span<const Value* const> args) {
  char buf[SimplePrintf::kRoom + SimplePrintf::kSlack];
  if (SimplePrintf(format, args, buf).run(out)) return;
  Printf(out, format, args).run();
}

std::string formatPrintf(std::string_view format, std::span<const Value> args) {
  std::vector<const Value*> pointers;
  for (const Value& v : args)
    pointers.push_back(&v);
  std::string out;
  appendPrintf(out, format, pointers);
  return out;
}

void appendQuoted(std::string& out, std::string_view bytes, bool asciiOnly) {
  out += '"';
  while (!bytes.empty()) {
    DecodedRune d = decodeRune(bytes);
    if (d.rune == kReplacementChar && d.size == 1) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(bytes[0]), 2);
    } else {
      appendEscapedRune(out, d.rune, '"', asciiOnly);
    }
    bytes.remove_prefix(d.size);
  }
  out += '"';
}

void appendQuotedRune(std::string& out, char32_t rune, bool asciiOnly) {
  out += '\'';
  appendEscapedRune(out, rune, '\'', asciiOnly);
  out += '\'';
}

}  // namespace sitesrv::tmpl
