// The one UTF-8 codec: every boundary of RFC 3629's table, and each way a sequence can be
// invalid, decoded, checked and written back.

#include "base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <string>
#include <string_view>

namespace sitesrv::utf8 {
namespace {

struct ValidCase {
  std::string_view bytes;
  char32_t rune;
};

TEST(Utf8, DecodesAndWritesEveryBoundaryOfTheTable) {
  const ValidCase cases[] = {
      {std::string_view("\0", 1), 0x0},
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},  // below the surrogates
      {"\xEE\x80\x80", 0xE000},  // above them
      {"\xEF\xBF\xBD", 0xFFFD},  // the replacement character itself is valid
      {"\xEF\xBF\xBF", 0xFFFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const ValidCase& c : cases) {
    DecodedRune d = decodeRune(c.bytes);
    EXPECT_EQ(d.rune, c.rune) << std::hex << static_cast<uint32_t>(c.rune);
    EXPECT_EQ(d.size, c.bytes.size()) << std::hex << static_cast<uint32_t>(c.rune);
    EXPECT_TRUE(isValid(c.bytes)) << std::hex << static_cast<uint32_t>(c.rune);
    std::string written;
    append(written, c.rune);
    EXPECT_EQ(written, c.bytes) << std::hex << static_cast<uint32_t>(c.rune);
  }
}

TEST(Utf8, InvalidSequencesTakeOneByteAndAreRefused) {
  const std::string_view cases[] = {
      "\x80",  // a continuation byte alone
      "\xBF",
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong
      "\xE0\x9F\xBF",      // overlong
      "\xF0\x8F\xBF\xBF",  // overlong
      "\xED\xA0\x80",      // surrogate U+D800
      "\xED\xBF\xBF",      // surrogate U+DFFF
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",
      "\xFF",
      "\xC2",  // cut short
      "\xE2\x82",
      "\xF0\x90\x80",
      "\xC2\x41",  // a continuation that is not one
      "\xE2\x28\xA1",
  };
  for (std::string_view bytes : cases) {
    DecodedRune d = decodeRune(bytes);
    EXPECT_EQ(d.rune, kReplacementChar) << ::testing::PrintToString(std::string(bytes));
    EXPECT_EQ(d.size, 1u) << ::testing::PrintToString(std::string(bytes));
    EXPECT_EQ(validSequenceLength(bytes), 0u);
    EXPECT_FALSE(isValid(bytes)) << ::testing::PrintToString(std::string(bytes));
    EXPECT_FALSE(isValid("ok " + std::string(bytes) + " ok"));
  }
  EXPECT_TRUE(isValid(""));
  EXPECT_EQ(decodeRune("").size, 0u);
}

TEST(Utf8, WritesWhatCannotBeEncodedAsTheReplacementCharacter) {
  for (char32_t rune : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string written;
    append(written, rune);
    EXPECT_EQ(written, "\xEF\xBF\xBD") << std::hex << static_cast<uint32_t>(rune);
  }
}

}  // namespace
}  // namespace sitesrv::utf8
