/*
 * Checks how the value of a Range header and a file size become byte ranges, down to the exact
 * error code and text. One parameterized body runs for each row of a table and compares either the
 * ranges or the failure. A separate test feeds the number reader directly. The rows share no
 * state, so one can be added or dropped without touching the others.
 */
#include "static/byte_ranges.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace sitesrv::staticfiles {
namespace {

struct RangeCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string text;
  int64_t size;
  // The second number of a ByteRange is a length, not an end: bytes=2-2 wants {2, 1}.
  std::vector<ByteRange> want;  // when ok
  int error;                    // 0, kInvalidRange or kNoOverlap
};

// What the test list shows for a case: its input, with bytes such as tabs escaped.
void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.text) << " of " << c.size << " bytes";
}

class ParseRangesTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(ParseRangesTest, GivesTheRangesOrTheFailure) {
  const RangeCase& c = GetParam();
  Result<std::vector<ByteRange>> got = parseRanges(c.text, c.size);
  // The assertions on ok() end the test at once, since the lines after them read a value or an
  // error that would not be there.
  if (c.error == 0) {
    ASSERT_TRUE(got.ok()) << got.error().text;
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, c.error);
    // Any code but kInvalidRange expects the overlap text, so a third code would need its own
    // branch.
    EXPECT_EQ(got.error().text,
              c.error == kInvalidRange ? "invalid range" : "invalid range: failed to overlap");
  }
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A suffix counts back from the end: -2 of 3 bytes starts at 3 - 2 = 1, and -5 is cut to the whole
// file. A piece starting at or past the size is skipped before its last number is read, so 5-x is
// no overlap, not invalid. Skipped pieces fail the request only if no range is left: 9-,0-0 still
// gives {0, 1}, while a lone comma skips no range and succeeds with none. One malformed piece
// fails everything, even after a good one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRangesTest,
    ::testing::Values(
        RangeCase{"EmptyTextHasNoRanges", "", 10, {}, 0},
        RangeCase{"FirstByte", "bytes=0-0", 3, {{0, 1}}, 0},
        RangeCase{"OpenEnded", "bytes=1-", 3, {{1, 2}}, 0},
        RangeCase{"LastClampedToSize", "bytes=1-100", 3, {{1, 2}}, 0},
        RangeCase{"Suffix", "bytes=-2", 3, {{1, 2}}, 0},
        RangeCase{"SuffixLargerThanFile", "bytes=-5", 3, {{0, 3}}, 0},
        RangeCase{"SuffixZeroDoesNotOverlap", "bytes=-0", 3, {}, kNoOverlap},
        RangeCase{"StartPastEndDoesNotOverlap", "bytes=5-", 3, {}, kNoOverlap},
        RangeCase{"StartAtSizeDoesNotOverlap", "bytes=3-4", 3, {}, kNoOverlap},
        RangeCase{"NoOverlapSkipsBeforeReadingLast", "bytes=5-x", 3, {}, kNoOverlap},
        RangeCase{"EmptyFileSuffix", "bytes=-1", 0, {}, kNoOverlap},
        RangeCase{"NonOverlappingPieceSkipped", "bytes=9-,0-0", 3, {{0, 1}}, 0},
        RangeCase{"KeepsOrderAndRepeats", "bytes=2-2,0-0,0-0", 3, {{2, 1}, {0, 1}, {0, 1}}, 0},
        RangeCase{"StrayCommasSkipped", "bytes=,0-0,,", 3, {{0, 1}}, 0},
        RangeCase{"SpacesAroundPieces", "bytes= 0-0 ,\t1 - 1 ", 3, {{0, 1}, {1, 1}}, 0},
        RangeCase{"OnlyCommas", "bytes=,", 3, {}, 0},
        RangeCase{"LeadingPlusAccepted", "bytes=+1-+1", 3, {{1, 1}}, 0},
        RangeCase{"LargestNumberFits", "bytes=0-9223372036854775807", 3, {{0, 3}}, 0},
        RangeCase{"StartOverflowIsInvalid", "bytes=9223372036854775808-", 3, {}, kInvalidRange},
        RangeCase{"SuffixOverflowIsInvalid", "bytes=-99999999999999999999", 3, {}, kInvalidRange},
        RangeCase{"LastBeforeFirst", "bytes=2-1", 3, {}, kInvalidRange},
        RangeCase{"NotNumbers", "bytes=x-y", 3, {}, kInvalidRange},
        RangeCase{"OtherUnit", "items=0-1", 3, {}, kInvalidRange},
        RangeCase{"UnitIsCaseSensitive", "Bytes=0-1", 3, {}, kInvalidRange},
        RangeCase{"SpaceBeforeEquals", "bytes =0-1", 3, {}, kInvalidRange},
        RangeCase{"PieceWithoutDash", "bytes=0", 3, {}, kInvalidRange},
        RangeCase{"InvalidPieceSpoilsAll", "bytes=0-0,zz", 3, {}, kInvalidRange},
        RangeCase{"DoubleDashSuffix", "bytes=--1", 3, {}, kInvalidRange},
        RangeCase{"NegativeLast", "bytes=0--1", 3, {}, kInvalidRange},
        RangeCase{"LoneDash", "bytes=-", 3, {}, kInvalidRange},
        RangeCase{"LonePlus", "bytes=+-1", 3, {}, kInvalidRange},
        RangeCase{"HexIsNotDecimal", "bytes=0x1-2", 3, {}, kInvalidRange},
        RangeCase{"HugeFile", "bytes=-1", kMax, {{kMax - 1, 1}}, 0}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.name); });

TEST(ParseRangeNumber, AcceptsOnlyPlusAndDigits) {
  EXPECT_EQ(parseRangeNumber("0"), 0);
  EXPECT_EQ(parseRangeNumber("+7"), 7);
  EXPECT_EQ(parseRangeNumber("007"), 7);
  EXPECT_EQ(parseRangeNumber("9223372036854775807"), kMax);
  // One past the largest int64_t must be refused, not wrapped to a negative number.
  EXPECT_EQ(parseRangeNumber("9223372036854775808"), std::nullopt);
  EXPECT_EQ(parseRangeNumber(""), std::nullopt);
  EXPECT_EQ(parseRangeNumber("+"), std::nullopt);
  EXPECT_EQ(parseRangeNumber("-1"), std::nullopt);
  EXPECT_EQ(parseRangeNumber(" 1"), std::nullopt);
  EXPECT_EQ(parseRangeNumber("1 "), std::nullopt);
  EXPECT_EQ(parseRangeNumber("++1"), std::nullopt);
  // The explicit length keeps the NUL in the view; without it the text would end at "1" and be
  // accepted.
  EXPECT_EQ(parseRangeNumber(std::string_view("1\0", 2)), std::nullopt);
}

}  // namespace
}  // namespace sitesrv::staticfiles
