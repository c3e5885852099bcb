#include "template/literals.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/ascii.h"
#include "template/format.h"
#include "template/unicode.h"

namespace sitesrv::tmpl {
namespace {

Error syntaxError(std::string_view what, std::string_view literal) {
  std::string text(what);
  text += ": ";
  appendQuoted(text, literal);
  return Error{0, std::move(text)};
}

struct Escape {
  char32_t value;
  bool isByte;  // \x and octal escapes stand for one byte, not a code point
  size_t size;  // bytes of the escape, backslash included
};

// One backslash escape at the start of `s` inside a literal quoted with `quote`.
std::optional<Escape> readEscape(std::string_view s, char quote) {
  if (s.size() < 2) return std::nullopt;
  char c = s[1];
  switch (c) {
    case 'a':
      return Escape{'\a', false, 2};
    case 'b':
      return Escape{'\b', false, 2};
    case 'f':
      return Escape{'\f', false, 2};
    case 'n':
      return Escape{'\n', false, 2};
    case 'r':
      return Escape{'\r', false, 2};
    case 't':
      return Escape{'\t', false, 2};
    case 'v':
      return Escape{'\v', false, 2};
    case '\\':
      return Escape{'\\', false, 2};
    default:
      break;
  }
  if (c == quote) return Escape{static_cast<char32_t>(c), false, 2};
  size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : 0;
  if (digits > 0) {
    if (s.size() < 2 + digits) return std::nullopt;
    char32_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
      int h = hexDigitValue(s[2 + i]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(h);
    }
    if (c != 'x' && (v > kMaxCodePoint || (v >= 0xD800 && v <= 0xDFFF))) return std::nullopt;
    return Escape{v, c == 'x', 2 + digits};
  }
  if (c >= '0' && c <= '7') {
    if (s.size() < 4) return std::nullopt;
    char32_t v = 0;
    for (size_t i = 1; i <= 3; ++i) {
      if (s[i] < '0' || s[i] > '7') return std::nullopt;
      v = v * 8 + static_cast<char32_t>(s[i] - '0');
    }
    if (v > 255) return std::nullopt;
    return Escape{v, true, 4};
  }
  return std::nullopt;
}

// One number of a literal as the grammar splits it: sign, base prefix, digits (underscores
// allowed between them), fraction, exponent and the imaginary "i". Views into the literal.
struct NumberParts {
  std::string_view sign;      // "", "+" or "-"
  std::string_view prefix;    // "", or "0x", "0o", "0b" in either case
  std::string_view whole;     // digits before the fraction, underscores included
  std::string_view fraction;  // "." and digits, or empty
  std::string_view exponent;  // "e"/"E" (decimal) or "p"/"P" (hexadecimal), sign and digits
  bool imaginary = false;
  size_t size = 0;  // bytes of the literal taken
};

int numberBase(std::string_view prefix) {
  if (prefix.empty()) return 10;
  switch (prefix[1]) {
    case 'x':
    case 'X':
      return 16;
    case 'o':
    case 'O':
      return 8;
    default:
      return 2;
  }
}

bool isDigitIn(int base, char c) {
  int d = hexDigitValue(c);
  return d >= 0 && d < base;
}

// The digits of `base` at the start of `s` with the underscores between them. An underscore
// must follow a digit, or the base prefix when `afterPrefix`, and be followed by a digit.
std::optional<size_t> digitRun(std::string_view s, int base, bool afterPrefix) {
  size_t i = 0;
  bool mayUnderscore = afterPrefix;
  while (i < s.size()) {
    if (s[i] == '_') {
      if (!mayUnderscore || i + 1 >= s.size() || !isDigitIn(base, s[i + 1])) return std::nullopt;
      ++i;
    }
    if (i >= s.size() || !isDigitIn(base, s[i])) break;
    ++i;
    mayUnderscore = true;
  }
  return i;
}

// Splits the number at the start of `s`; nullopt when it breaks the grammar. Digits 8 and 9
// after a leading "0" are taken as decimal here: only an integer reads them as octal.
std::optional<NumberParts> splitNumber(std::string_view s) {
  NumberParts n;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) n.sign = s.substr(i++, 1);
  if (i + 1 < s.size() && s[i] == '0' &&
      std::string_view("xXoObB").find(s[i + 1]) != std::string_view::npos) {
    n.prefix = s.substr(i, 2);
    i += 2;
  }
  int base = numberBase(n.prefix);
  std::optional<size_t> run = digitRun(s.substr(i), base, !n.prefix.empty());
  if (!run) return std::nullopt;
  n.whole = s.substr(i, *run);
  i += *run;
  if (i < s.size() && s[i] == '.') {
    std::optional<size_t> frac = digitRun(s.substr(i + 1), base, false);
    if (!frac) return std::nullopt;
    n.fraction = s.substr(i, 1 + *frac);
    i += 1 + *frac;
  }
  if (n.whole.empty() && n.fraction.size() <= 1) return std::nullopt;  // no digit at all
  char e = i < s.size() ? s[i] : '\0';
  bool decimalExponent = base == 10 && (e == 'e' || e == 'E');
  bool binaryExponent = base == 16 && (e == 'p' || e == 'P');
  if (decimalExponent || binaryExponent) {
    size_t from = i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::optional<size_t> digits = digitRun(s.substr(i), 10, false);
    if (!digits || *digits == 0) return std::nullopt;
    i += *digits;
    n.exponent = s.substr(from, i - from);
  }
  if (i < s.size() && s[i] == 'i') {
    n.imaginary = true;
    ++i;
  }
  n.size = i;
  return n;
}

std::string withoutUnderscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

// Octal or binary digits (underscores skipped) written again in hexadecimal, which strtod
// reads: the bits regrouped by four from the right.
std::string inHexadecimal(std::string_view digits, int bitsPerDigit) {
  size_t bits = 0;
  for (char c : digits)
    bits += c == '_' ? 0 : static_cast<size_t>(bitsPerDigit);
  std::string hex;
  unsigned nibble = 0;
  size_t filled = (4 - bits % 4) % 4;  // leading zero bits of the first hexadecimal digit
  for (char c : digits) {
    if (c == '_') continue;
    for (int b = bitsPerDigit - 1; b >= 0; --b) {
      nibble = nibble * 2 + ((static_cast<unsigned>(hexDigitValue(c)) >> b) & 1);
      if (++filled == 4) {
        hex += "0123456789abcdef"[nibble];
        nibble = 0;
        filled = 0;
      }
    }
  }
  return hex;
}

// The number as a float, for a fraction, an exponent, an imaginary part or a part of a complex
// literal. Decimal digits are decimal even after a leading "0"; octal and binary numbers hold
// no fraction. nullopt for a value beyond the double range.
std::optional<double> floatValue(const NumberParts& n) {
  int base = numberBase(n.prefix);
  if ((base == 8 || base == 2) && !n.fraction.empty()) return std::nullopt;
  std::string text(n.sign);
  if (base == 8 || base == 2) {
    text += "0x";
    text += inHexadecimal(n.whole, base == 8 ? 3 : 1);
  } else {
    text += n.prefix;
    text += withoutUnderscores(n.whole);
    text += withoutUnderscores(n.fraction);
    text += withoutUnderscores(n.exponent);
  }
  errno = 0;
  char* end = nullptr;
  // strtod rounds correctly and reads hexadecimal floats; the program runs in the C locale.
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// A number without fraction, exponent or "i": a signed 64-bit integer, or an unsigned one
// that fails when evaluated. A "0" followed by more digits begins an octal number.
Result<NumberLiteral> integerValue(const NumberParts& n, std::string_view literal) {
  int base = numberBase(n.prefix);
  std::string_view digits = n.whole;
  if (base == 10 && digits.size() > 1 && digits[0] == '0') base = 8;
  uint64_t u = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c == '_') continue;
    int d = hexDigitValue(c);
    if (d >= base) return syntaxError("illegal number syntax", literal);
    if (u > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    u = u * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  bool negative = n.sign == "-";
  if (overflow || (negative && u > kMaxPositive + 1))
    return syntaxError("integer overflow", literal);
  if (negative) return NumberLiteral{Value::integer(static_cast<int64_t>(0 - u)), false};
  if (u <= kMaxPositive) return NumberLiteral{Value::integer(static_cast<int64_t>(u)), false};
  // Only an unsigned number can hold it, and only when written without a sign.
  if (!n.sign.empty()) return syntaxError("integer overflow", literal);
  return NumberLiteral{Value::integer(static_cast<int64_t>(u)), true};
}

// A real number and an imaginary one joined by the imaginary one's sign: 1+2i.
Result<NumberLiteral> complexValue(std::string_view literal) {
  std::optional<NumberParts> re = splitNumber(literal);
  if (!re || re->imaginary || re->size == literal.size())
    return syntaxError("illegal number syntax", literal);
  std::string_view rest = literal.substr(re->size);
  std::optional<NumberParts> im = splitNumber(rest);
  if (!im || im->sign.empty() || !im->imaginary || im->size != rest.size())
    return syntaxError("illegal number syntax", literal);
  std::optional<double> reValue = floatValue(*re);
  std::optional<double> imValue = floatValue(*im);
  if (!reValue || !imValue) return syntaxError("illegal number syntax", literal);
  return NumberLiteral{Value::complex(*reValue, *imValue), false};
}

}  // namespace

Result<std::string> unquoteString(std::string_view literal) {
  if (literal.size() < 2) return syntaxError("invalid syntax", literal);
  std::string_view body = literal.substr(1, literal.size() - 2);
  std::string out;
  if (literal[0] == '`') {
    for (char c : body) {
      if (c != '\r') out += c;
    }
    return out;
  }
  out.reserve(body.size());
  while (!body.empty()) {
    char c = body[0];
    if (c == '\n' || c == '"') return syntaxError("invalid syntax", literal);
    if (c != '\\') {
      out += c;
      body.remove_prefix(1);
      continue;
    }
    std::optional<Escape> e = readEscape(body, '"');
    if (!e) return syntaxError("invalid syntax", literal);
    if (e->isByte) {
      out += static_cast<char>(e->value);
    } else {
      appendUtf8(out, e->value);
    }
    body.remove_prefix(e->size);
  }
  return out;
}

Result<char32_t> unquoteCharacter(std::string_view literal) {
  std::string_view body = literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0);
  if (literal.size() < 3 || literal.back() != '\'')
    return syntaxError("malformed character constant", literal);
  char32_t value;
  size_t size;
  if (body[0] == '\\') {
    std::optional<Escape> e = readEscape(body, '\'');
    if (!e) return syntaxError("invalid syntax", literal);
    value = e->value;
    size = e->size;
  } else {
    DecodedRune d = decodeRune(body);
    if (d.rune == '\'' || d.rune == '\n') return syntaxError("invalid syntax", literal);
    value = d.rune;
    size = d.size;
  }
  if (size != body.size()) return syntaxError("malformed character constant", literal);
  return value;
}

Result<NumberLiteral> parseNumberLiteral(std::string_view text, bool isComplex) {
  if (std::optional<int64_t> v = shortDecimalValue(text); v && !isComplex)
    return NumberLiteral{Value::integer(*v), false};
  if (isComplex) return complexValue(text);
  std::optional<NumberParts> n = splitNumber(text);
  if (!n || n->size != text.size()) return syntaxError("illegal number syntax", text);
  if (n->imaginary) {
    std::optional<double> im = floatValue(*n);
    if (!im) return syntaxError("illegal number syntax", text);
    return NumberLiteral{Value::complex(0, *im), false};
  }
  if (n->fraction.empty() && n->exponent.empty()) return integerValue(*n, text);
  std::optional<double> f = floatValue(*n);
  if (!f) return syntaxError("illegal number syntax", text);
  return NumberLiteral{Value::floating(*f), false};
}

}  // namespace sitesrv::tmpl
