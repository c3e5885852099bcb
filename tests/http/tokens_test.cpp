/*
 * Checks the text helpers for header values: trimming, comparing without case, and finding a token
 * in a comma-separated list. The list search builds on the other two rules, and the HeaderMap
 * search repeats it over the lines of one field.
 */
#include "http/tokens.h"

#include <gtest/gtest.h>

namespace sitesrv::http {
namespace {

TEST(TrimOws, RemovesSpacesAndTabsAtBothEndsOnly) {
  EXPECT_EQ(trimOws(" \t a b \t "), "a b");
  // CR and LF are not optional whitespace here, so they stay.
  EXPECT_EQ(trimOws("\r\nx\r\n"), "\r\nx\r\n");
  EXPECT_EQ(trimOws("   "), "");
  EXPECT_EQ(trimOws(""), "");
}

TEST(ValueHasToken, MatchesTrimmedListElementsWithoutCase) {
  struct Case {
    std::string_view value, token;
    bool has;
  } cases[] = {
      {"close", "close", true},
      {"Close", "close", true},
      {"keep-alive, CLOSE", "close", true},
      {" \tupgrade ,\tclose\t", "close", true},
      {",,close,,", "close", true},
      {"closed", "close", false},
      {"close-ish, x", "close", false},
      {"clo se", "close", false},
      {"\"close\"", "close", false},
      {"", "close", false},
      {"100-Continue", "100-continue", true},
      {"a,b", "", false},
      {"a,,b", "", true},  // an empty element matches an empty token
  };
  for (const Case& c : cases) {
    EXPECT_EQ(valueHasToken(c.value, c.token), c.has) << '"' << c.value << "\" / " << c.token;
  }
}

TEST(HeaderValuesHaveToken, LooksAtEveryLineOfTheFieldOnly) {
  HeaderMap h;
  h.add("Connection", "keep-alive");
  h.add("X-Other", "close");
  // "close" is so far only in X-Other, which must not count for Connection.
  EXPECT_FALSE(headerValuesHaveToken(h, "Connection", "close"));
  h.add("connection", "Upgrade, close");
  EXPECT_TRUE(headerValuesHaveToken(h, "connection", "close"));
  EXPECT_TRUE(headerValuesHaveToken(h, "Connection", "KEEP-ALIVE"));
  EXPECT_FALSE(headerValuesHaveToken(h, "Expect", "100-continue"));
}

TEST(EqualsIgnoreCase, FoldsAsciiLettersOnly) {
  EXPECT_TRUE(equalsIgnoreCase("Keep-Alive", "kEEP-aLIVE"));
  EXPECT_FALSE(equalsIgnoreCase("a", "ab"));
  // Both pairs differ only in bit 0x20, as "A" and "a" do, so a fold that flips that bit without
  // checking for a letter would wrongly match them.
  EXPECT_FALSE(equalsIgnoreCase("\xC9", "\xE9"));
  EXPECT_FALSE(equalsIgnoreCase("[", "{"));
}

}  // namespace
}  // namespace sitesrv::http
