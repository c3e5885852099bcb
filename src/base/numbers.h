#pragma once
// Unsigned numbers in exactly the grammars of the protocol: 1*DIGIT and 1*HEXDIG (RFC 5234
// B.1). No sign, no white space, no "0x", no locale; any number of leading zeros, since the
// grammar allows them, with overflow checked on the value rather than a bound on the digits.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ascii.h"

namespace sitesrv {

// 1*DIGIT with a value of at most `max`; nothing for an empty text, any other byte, or a
// larger value.
constexpr std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max = UINT64_MAX) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// 1*HEXDIG, letters in either case, with a value of at most `max`; nothing for an empty
// text, any other byte, or a larger value.
constexpr std::optional<uint64_t> parseHex(std::string_view text, uint64_t max = UINT64_MAX) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int v = hexDigitValue(c);
    if (v < 0) return std::nullopt;
    auto digit = static_cast<uint64_t>(v);
    if (value > (max - digit) / 16) return std::nullopt;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace sitesrv
