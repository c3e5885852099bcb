#pragma once
// The values of string, raw string, character and number literals, checked against the
// grammar of the template language. Errors carry the parse error message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "template/value.h"

namespace sitesrv::tmpl {

// The value of a double-quoted (with escapes) or backquoted (carriage returns dropped)
// literal, quotes included in `literal`. Bytes that are not escapes are kept as they are.
Result<std::string> unquoteString(std::string_view literal);

// The code point of a character literal such as 'a' or '\n', quotes included.
Result<char32_t> unquoteCharacter(std::string_view literal);

// The value of a literal of decimal digits alone when it has no leading zero and at most 18
// digits, so that it lies below 2^63 whatever they are: the commonest kind by far, read here
// in one pass. nullopt for any other literal, which parseNumberLiteral reads.
inline std::optional<int64_t> shortDecimalValue(std::string_view text) {
  constexpr size_t kMaxDigits = 18;
  if (text.empty() || text.size() > kMaxDigits || (text[0] == '0' && text.size() > 1))
    return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

struct NumberLiteral {
  Value value;
  // An integer that fits only an unsigned 64-bit number: evaluating it is an error.
  bool overflowsInt = false;
};

// A number literal as the scanner took it: sign, base prefix, underscores between digits,
// fraction, exponent ("p" for hexadecimal), "i" suffix; `isComplex` for a joined pair such as
// 1+2i. Integers give kInt, literals with a fraction or exponent kFloat, imaginary and complex
// ones kComplex.
Result<NumberLiteral> parseNumberLiteral(std::string_view text, bool isComplex);

}  // namespace sitesrv::tmpl
