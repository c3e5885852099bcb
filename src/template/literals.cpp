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

// Removes the underscores of a number after checking that each stands between two digits, or
// between a base prefix and a digit.
std::optional<std::string> withoutUnderscores(std::string_view s, bool hex) {
  std::string out;
  size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) out += s[i++];
  char seen = '^';  // '0' digit or base prefix, '_' underscore, '!' anything else
  if (s.size() - i >= 2 && s[i] == '0' &&
      std::string_view("xXoObB").find(s[i + 1]) != std::string_view::npos) {
    out += s.substr(i, 2);
    i += 2;
    seen = '0';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && hexDigitValue(c) >= 0);
    if (c == '_') {
      if (seen != '0') return std::nullopt;
      seen = '_';
      continue;
    }
    if (seen == '_' && !digit) return std::nullopt;
    seen = digit ? '0' : '!';
    out += c;
  }
  if (seen == '_') return std::nullopt;
  return out;
}

enum class IntegerParse { kInt, kUintOnly, kOverflow, kNotInteger };

struct IntegerValue {
  IntegerParse kind;
  int64_t value;
};

// An integer literal (underscores removed): decimal, 0x/0o/0b prefixed, or legacy octal.
IntegerValue parseInteger(std::string_view s) {
  bool negative = false, signed_ = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    signed_ = true;
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X')
      base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O')
      base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return {IntegerParse::kNotInteger, 0};
  uint64_t u = 0;
  bool overflow = false;
  for (char c : s) {
    int d = hexDigitValue(c);
    if (d < 0 || d >= base) return {IntegerParse::kNotInteger, 0};
    if (u > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    u = u * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (overflow) return {IntegerParse::kOverflow, 0};
  if (negative) {
    if (u > kMaxPositive + 1) return {IntegerParse::kOverflow, 0};
    return {IntegerParse::kInt, static_cast<int64_t>(0 - u)};
  }
  if (u <= kMaxPositive) return {IntegerParse::kInt, static_cast<int64_t>(u)};
  // Only an unsigned number can hold it, and only when written without a sign.
  return {signed_ ? IntegerParse::kOverflow : IntegerParse::kUintOnly, static_cast<int64_t>(u)};
}

bool allIn(std::string_view s, std::string_view chars) {
  return s.find_first_not_of(chars) == std::string_view::npos;
}

// Checks the float grammar (underscores removed): decimal digits with optional fraction and
// exponent, or a hexadecimal mantissa with a mandatory "p" exponent.
bool isFloatSyntax(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) s.remove_prefix(2);
  std::string_view digitChars = hex ? "0123456789abcdefABCDEF" : "0123456789";
  size_t e = s.find_first_of(hex ? "pP" : "eE");
  std::string_view mantissa = s.substr(0, e);
  size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? "" : mantissa.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return false;
  if (!allIn(whole, digitChars) || !allIn(fraction, digitChars)) return false;
  if (e == std::string_view::npos) return !hex;
  std::string_view exponent = s.substr(e + 1);
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.remove_prefix(1);
  return !exponent.empty() && allIn(exponent, "0123456789");
}

// A float literal's value; nullopt for bad syntax or a value beyond the double range.
std::optional<double> parseFloat(std::string_view text) {
  std::optional<std::string> s =
      withoutUnderscores(text, text.find_first_of("xX") != std::string_view::npos);
  if (!s || !isFloatSyntax(*s)) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  // strtod rounds correctly and reads hexadecimal floats; the program runs in the C locale.
  double v = std::strtod(s->c_str(), &end);
  if (end != s->c_str() + s->size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

bool isHexInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
         s.find_first_of("pP.") == std::string_view::npos;
}

Result<NumberLiteral> parseComplex(std::string_view text) {
  // The scanner joined the two numbers at the last sign that is not an exponent's sign.
  size_t split = std::string_view::npos;
  for (size_t i = text.size() - 1; i > 0; --i) {
    if ((text[i] == '+' || text[i] == '-') &&
        std::string_view("eEpP").find(text[i - 1]) == std::string_view::npos) {
      split = i;
      break;
    }
  }
  if (split == std::string_view::npos) return syntaxError("illegal number syntax", text);
  std::string_view realText = text.substr(0, split);
  std::string_view imagText = text.substr(split, text.size() - split - 1);
  std::optional<double> re = parseFloat(realText);
  std::optional<double> im = parseFloat(imagText);
  if (!re || !im) return syntaxError("illegal number syntax", text);
  return NumberLiteral{Value::complex(*re, *im), false};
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
  if (text.empty()) return syntaxError("illegal number syntax", text);
  if (isComplex) return parseComplex(text);
  if (text.back() == 'i') {
    std::optional<double> im = parseFloat(text.substr(0, text.size() - 1));
    if (!im) return syntaxError("illegal number syntax", text);
    return NumberLiteral{Value::complex(0, *im), false};
  }
  bool hex = text.find_first_of("xX") != std::string_view::npos;
  std::optional<std::string> digits = withoutUnderscores(text, hex);
  if (!digits) return syntaxError("illegal number syntax", text);
  bool looksFloat = !isHexInteger(*digits) && digits->find_first_of(".eEpP") != std::string::npos;
  if (!looksFloat) {
    IntegerValue i = parseInteger(*digits);
    switch (i.kind) {
      case IntegerParse::kInt:
        return NumberLiteral{Value::integer(i.value), false};
      case IntegerParse::kUintOnly:
        return NumberLiteral{Value::integer(i.value), true};
      case IntegerParse::kOverflow:
        return syntaxError("integer overflow", text);
      case IntegerParse::kNotInteger:
        return syntaxError("illegal number syntax", text);
    }
  }
  std::optional<double> f = parseFloat(text);
  if (!f) return syntaxError("illegal number syntax", text);
  return NumberLiteral{Value::floating(*f), false};
}

}  // namespace sitesrv::tmpl
