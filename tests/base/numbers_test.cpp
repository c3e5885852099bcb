// The protocol's number grammars: exactly 1*DIGIT and 1*HEXDIG, bounded by value.

#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace sitesrv {
namespace {

// One input with the largest value allowed, itself included. An empty value means the parser must
// refuse the text.
struct NumberCase {
  std::string_view text;
  uint64_t max;
  std::optional<uint64_t> value;
};

// The bound is on the value, not on the number of digits: 18446744073709551615 and
// 18446744073709551616 both have 20 digits, but the second is 2^64 and must be refused, not
// wrapped to 0. With max 65535, 65535 passes and 65536 does not. Signs, spaces, prefixes and
// trailing characters refuse the whole text. The case with a NUL gives its length, since a plain
// literal would end before that byte and read as a valid "1".
TEST(Numbers, DecimalIsExactly1StarDigitBoundedByValue) {
  const NumberCase cases[] = {
      {"0", UINT64_MAX, 0},
      {"42", UINT64_MAX, 42},
      {"000000000000000000000000007", UINT64_MAX, 7},  // leading zeros are not bounded
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"99999999999999999999", UINT64_MAX, std::nullopt},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", INT64_MAX, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"0x1", UINT64_MAX, std::nullopt},
      {"1a", UINT64_MAX, std::nullopt},
      {"1.0", UINT64_MAX, std::nullopt},
      {std::string_view("1\0", 2), UINT64_MAX, std::nullopt},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(parseDecimal(c.text, c.max), c.value) << '"' << c.text << '"';
  }
}

// Digits may be of either case, even mixed: "fF" is 15 * 16 + 15 = 255. Sixteen f's fill 64 bits
// exactly, and a 1 with sixteen zeros is 2^64, one too many. The "0x" prefix is no part of the
// grammar, and neither is the ";" that may follow a chunk size in HTTP.
TEST(Numbers, HexIsExactly1StarHexdigBoundedByValue) {
  const NumberCase cases[] = {
      {"0", UINT64_MAX, 0},
      {"a", UINT64_MAX, 10},
      {"FF", UINT64_MAX, 255},
      {"fF", UINT64_MAX, 255},
      {"0000000000000000000000003", UINT64_MAX, 3},  // leading zeros are not bounded
      {"ffffffffffffffff", UINT64_MAX, UINT64_MAX},
      {"10000000000000000", UINT64_MAX, std::nullopt},
      {"7fffffffffffffff", INT64_MAX, INT64_MAX},
      {"8000000000000000", INT64_MAX, std::nullopt},
      {"", UINT64_MAX, std::nullopt},
      {"0x1", UINT64_MAX, std::nullopt},
      {"+1", UINT64_MAX, std::nullopt},
      {"-1", UINT64_MAX, std::nullopt},
      {" 1", UINT64_MAX, std::nullopt},
      {"1 ", UINT64_MAX, std::nullopt},
      {"g", UINT64_MAX, std::nullopt},
      {"1;", UINT64_MAX, std::nullopt},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(parseHex(c.text, c.max), c.value) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace sitesrv
