/*
 * Checks the conversion between Unix seconds and HTTP date text in both directions. Formatting is
 * compared with fixed texts at calendar boundaries and at the extremes of the integer range;
 * parsing is given accepted spellings in three forms, near misses that must yield nullopt, and
 * two-digit years completed against a current year passed in. The main accept and reject tables go
 * through GuardedBytes, so a parser that reads past the end of its text faults at once. A last
 * pass feeds formatted text back to the parser, which ties the two halves together.
 */
#include "http/date.h"

#include <gtest/gtest.h>

#include <ctime>

#include "guarded_bytes.h"

namespace sitesrv::http {
namespace {

// 9075 days of 86400 seconds give 784080000, and the remaining 31777 seconds are 8 h 49 min 37 s.
// The three date forms all spell this instant in the tests below.
constexpr int64_t kRfcExample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT

// The rows come in neighbours. 951782400 and 951868800 are one day apart and show that 2000 has a
// 29 February; -2203977600 and -2203891200 are also one day apart, yet go from 28 February to 1
// March, because 1900 is no leap year. For -1 the division into days must round down, not toward
// zero: day -1, second 86399, which is 23:59:59 on 31 December 1969.
TEST(FormatHttpDate, WritesImfFixdateAcrossCalendarBoundaries) {
  struct Case {
    int64_t seconds;
    std::string_view text;
  } cases[] = {
      {kRfcExample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {kZeroTimeUnixSeconds, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {951868800, "Wed, 01 Mar 2000 00:00:00 GMT"},
      {-2203977600, "Wed, 28 Feb 1900 00:00:00 GMT"},
      {-2203891200, "Thu, 01 Mar 1900 00:00:00 GMT"},
      {1735689599, "Tue, 31 Dec 2024 23:59:59 GMT"},
      {1735689600, "Wed, 01 Jan 2025 00:00:00 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {-62167219200, "Sat, 01 Jan 0000 00:00:00 GMT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatHttpDate(c.seconds), c.text) << c.seconds;
    // Years 0000 to 9999 take four digits, so the length is the same for every row: 29 characters.
    EXPECT_EQ(formatHttpDate(c.seconds).size(), kHttpDateLength);
  }
}

TEST(FormatHttpDate, WritesYearsBeyondFourDigitsWithSignAndAllDigits) {
  // One second past the last row of year 9999, and below it one second before year 0000. Here the
  // text is longer than kHttpDateLength, so a buffer of that size would not hold it.
  EXPECT_EQ(formatHttpDate(253402300800), "Sat, 01 Jan 10000 00:00:00 GMT");
  EXPECT_EQ(formatHttpDate(-62167219201), "Fri, 31 Dec -0001 23:59:59 GMT");
  // The extremes must not overflow; only the shape is checked.
  EXPECT_EQ(formatHttpDate(INT64_MAX).substr(0, 5), "Sun, ");
  // A space followed by a minus can only stand before the year, since no other part of the text
  // carries a sign.
  EXPECT_NE(formatHttpDate(INT64_MIN).find(" -"), std::string::npos);
}

TEST(FormatHttpDate, AppendsAfterExistingText) {
  std::string out = "Date: ";
  appendHttpDate(out, 0);
  EXPECT_EQ(out, "Date: Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(CurrentHttpDate, FormatsTheWallClockToTheSecond) {
  // The clock is read on both sides of the call, so a second that ticks over in between does not
  // fail the test.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const std::string now(currentHttpDate());
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  std::optional<int64_t> parsed = parseHttpDate(now);
  ASSERT_TRUE(parsed.has_value()) << now;
  EXPECT_GE(*parsed, before);
  EXPECT_LE(*parsed, after);
}

TEST(ParseHttpDate, ReadsAllThreeForms) {
  struct Case {
    std::string_view text;
    int64_t seconds;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kRfcExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kRfcExample},
      {"Sunday, 06-Nov-94 08:49:37 UTC", kRfcExample},
      {"Sun Nov  6 08:49:37 1994", kRfcExample},
      {"Sun Nov 06 08:49:37 1994", kRfcExample},
      {"Mon, 01 Jan 0001 00:00:00 GMT", kZeroTimeUnixSeconds},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Sat, 01 Jan 0000 00:00:00 GMT", -62167219200},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Thu Feb 29 00:00:00 2024", 1709164800},
  };
  for (const Case& c : cases) {
    GuardedBytes input(c.text);
    // With 2025 as the current year, 94 means 1994, since 2094 would be 69 years ahead. Passing
    // the year keeps the result independent of the day the test runs.
    EXPECT_EQ(parseHttpDate(input.view(), 2025), std::optional<int64_t>(c.seconds)) << c.text;
  }
}

TEST(ParseHttpDate, AcceptsADayNameThatDisagreesWithTheDate) {
  // 6 Nov 1994 was a Sunday; the day name is redundant and not checked against the date.
  EXPECT_EQ(parseHttpDate("Mon, 06 Nov 1994 08:49:37 GMT"), kRfcExample);
  EXPECT_EQ(parseHttpDate("Friday, 06-Nov-94 08:49:37 GMT", 2025), kRfcExample);
  EXPECT_EQ(parseHttpDate("Wed Nov  6 08:49:37 1994"), kRfcExample);
}

// The chosen year is the latest one with the given last two digits that is not more than 50 years
// after currentYear. For 1999 the limit is 2049, so 50 becomes 1950; for 2099 it is 2149, so 49
// becomes 2149, in the next century.
TEST(ParseHttpDate, CompletesATwoDigitYearWithinFiftyYearsAhead) {
  struct Case {
    int currentYear;
    std::string_view text;
    int64_t seconds;
  } cases[] = {
      {2025, "Sunday, 06-Nov-94 08:49:37 GMT", kRfcExample},
      {2025, "Saturday, 06-Nov-49 08:49:37 GMT", 2519801377},  // 24 years ahead
      {2000, "Sunday, 06-Nov-50 08:49:37 GMT", 2551337377},    // exactly 50 ahead
      {1999, "Monday, 06-Nov-50 08:49:37 GMT", -604422623},    // 51 ahead: the past year
      {2099, "Saturday, 06-Nov-94 08:49:37 GMT", 3939871777},  // 2094, not 1994
      {2099, "Thursday, 06-Nov-49 08:49:37 GMT", 5675474977},  // 2149, 50 ahead
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseHttpDate(c.text, c.currentYear), std::optional<int64_t>(c.seconds))
        << c.text << " in " << c.currentYear;
  }
}

TEST(ParseHttpDate, RejectsValuesThatNoFormReadsWhole) {
  using namespace std::string_view_literals;
  // The sv suffix on the entry ending in NUL keeps that byte in the view; a plain literal would
  // lose it and turn the row into a valid date.
  const std::string_view rejected[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37 GMT ",   // trailing space
      " Sun, 06 Nov 1994 08:49:37 GMT",   // leading space
      "Sun, 06 Nov 1994 08:49:37 GMTx",   // trailing junk
      "Sun, 06 Nov 1994 08:49:37",        // no zone
      "Sun, 06 Nov 1994 08:49:37 UTC",    // IMF-fixdate says GMT
      "Sun, 06 Nov 1994 08:49:37 +0000",  // numeric zone
      "Sun, 6 Nov 1994 08:49:37 GMT",     // one-digit day
      "Sun, 06 Nov 94 08:49:37 GMT",      // two-digit year in IMF-fixdate
      "Sun, 06 Nov 1994 8:49:37 GMT",     // one-digit hour
      "Sun, 06 nov 1994 08:49:37 GMT",    // names are case-sensitive
      "sun, 06 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 gmt",
      "Snu, 06 Nov 1994 08:49:37 GMT",  // no such day
      "Sun, 06 Nux 1994 08:49:37 GMT",  // no such month
      "Sun, 31 Nov 1994 08:49:37 GMT",  // no such date
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Tue, 29 Feb 1900 00:00:00 GMT",  // 1900 is no leap year
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:37 GMT",
      "Sun, 06 Nov 1994 08:49:60 GMT",  // leap seconds are refused
      "Sun, 06 Nov 1994 08:49:3x GMT",
      "Sun, 06 Nov +994 08:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:37 GMT\0"sv,
      "Sun,  06 Nov 1994 08:49:37 GMT",
      "Sun 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37 PST",  // zone whose offset is unknown here
      "Sunday, 06-Nov-94 08:49:37",
      "Sun, 06-Nov-94 08:49:37 GMT",  // RFC 850 needs the full day name
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sunday, 06-Nov-94 08:49:37 GMT ",
      "Sun Nov 6 08:49:37 1994",  // asctime pads a one-digit day with a space
      "Sun Nov   6 08:49:37 1994",
      "Sun Nov  6 08:49:37 94",
      "Sun Nov  6 08:49:37 1994 ",
      "Sun Nov  6 08:49:37 1994 GMT",
      "Sunday Nov  6 08:49:37 1994",
      "Sun Nov 31 08:49:37 1994",
  };
  for (std::string_view text : rejected) {
    GuardedBytes input(text);
    EXPECT_EQ(parseHttpDate(input.view(), 2025), std::nullopt) << '"' << text << '"';
  }
}

TEST(ParseHttpDate, RoundTripsEveryFormattedFourDigitYear) {
  // The elements of a braced list in a range for must share one type, hence the int64_t around the
  // bare numbers.
  for (int64_t t : {kZeroTimeUnixSeconds, int64_t{-1}, int64_t{0}, kRfcExample, int64_t{951782400},
                    int64_t{253402300799}}) {
    EXPECT_EQ(parseHttpDate(formatHttpDate(t)), t);
  }
}

// Two different instants count as unknown, the start of year 1 and the start of 1970, and each
// predicate accepts its own one only.
TEST(ZeroTime, NamesTheTwoUnknownInstants) {
  EXPECT_TRUE(isZeroTime(kZeroTimeUnixSeconds));
  EXPECT_FALSE(isZeroTime(0));
  EXPECT_TRUE(isUnixEpoch(0));
  EXPECT_FALSE(isUnixEpoch(kZeroTimeUnixSeconds + 1));
}

}  // namespace
}  // namespace sitesrv::http
