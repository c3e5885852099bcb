#include "http/header_map.h"

#include <gtest/gtest.h>

namespace sitesrv::http {
namespace {

TEST(CanonicalName, CapitalizesEachHyphenatedWordOfATokenName) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"etag", "Etag"},
      {"www-authenticate", "Www-Authenticate"},
      {"-a--b-", "-A--B-"},
      {"x_y.z", "X_y.z"},
      {"1abc-2def", "1abc-2def"},
      {"a!#$%&'*+-.^_`|~b", "A!#$%&'*+-.^_`|~b"},
      {"a-b-", "A-B-"},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(canonicalName(c.in), c.out) << c.in;
}

TEST(CanonicalName, LeavesANameWithANonTokenByteUnchanged) {
  for (std::string_view name :
       {"foo bar", "content type", "a:b", "x-\xC3\xA9t\xC3\xA9", "a\tb", "x-y\"z", "x(y)"}) {
    EXPECT_EQ(canonicalName(name), name);
  }
  EXPECT_EQ(canonicalName(std::string_view("x-a\0b", 5)), std::string_view("x-a\0b", 5));
}

TEST(TokenChar, AcceptsExactlyTheTcharSet) {
  std::string accepted;
  for (int c = 0; c < 256; ++c) {
    if (isTokenChar(static_cast<unsigned char>(c))) accepted.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(accepted,
            "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~");
}

TEST(HeaderMap, FindsAFieldByAnyLetterCaseAndKeepsValuesInOrder) {
  HeaderMap h;
  h.add("accept", "a");
  h.add("X-Thing", "1");
  h.add("ACCEPT", "b");
  EXPECT_EQ(h.entries()[0].name, "Accept");
  EXPECT_EQ(h.entries()[2].name, "Accept");
  EXPECT_TRUE(h.has("aCcEpT"));
  EXPECT_EQ(h.get("accept"), "a");
  EXPECT_EQ(h.count("Accept"), 2u);
  std::string seen;
  h.forEachValue("accept", [&](std::string_view v) { seen.append(v); });
  EXPECT_EQ(seen, "ab");
  EXPECT_FALSE(h.has("Accep"));
  EXPECT_EQ(h.get("Missing"), "");
}

TEST(HeaderMap, SetReplacesEveryValueOfTheName) {
  HeaderMap h;
  h.add("Vary", "a");
  h.add("Date", "d");
  h.add("vary", "b");
  h.set("VARY", "c");
  ASSERT_EQ(h.entries().size(), 2u);
  EXPECT_EQ(h.entries()[0].name, "Vary");
  EXPECT_EQ(h.entries()[0].value, "c");
  EXPECT_EQ(h.entries()[1].name, "Date");
  h.set("content-type", "text/plain");
  EXPECT_EQ(h.entries().back().name, "Content-Type");
  EXPECT_EQ(h.count("Content-Type"), 1u);
}

TEST(HeaderMap, RemoveDropsEveryValueOfTheNameOnly) {
  HeaderMap h;
  h.add("A", "1");
  h.add("B", "2");
  h.add("a", "3");
  h.remove("a");
  ASSERT_EQ(h.entries().size(), 1u);
  EXPECT_EQ(h.entries()[0].name, "B");
  h.remove("Nothing");
  EXPECT_EQ(h.entries().size(), 1u);
}

TEST(HeaderMap, AddCanonicalKeepsTheNameAsGiven) {
  HeaderMap h;
  h.addCanonical("Foo Bar", "x");
  h.add("foo bar", "y");
  EXPECT_EQ(h.entries()[0].name, "Foo Bar");
  EXPECT_EQ(h.entries()[1].name, "foo bar");
}

TEST(HeaderMap, SameNameIgnoresAsciiCaseOnly) {
  EXPECT_TRUE(HeaderMap::sameName("Content-Type", "cONTENT-tYPE"));
  EXPECT_FALSE(HeaderMap::sameName("Content-Type", "Content-Typ"));
  EXPECT_FALSE(HeaderMap::sameName("A-B", "A_B"));
  // 0xC9 and 0xE9 differ by the ASCII case bit but are not letters.
  EXPECT_FALSE(HeaderMap::sameName("\xC9", "\xE9"));
  EXPECT_FALSE(HeaderMap::sameName("@", "`"));
}

TEST(HeaderMap, ClearKeepsTheStorageForTheNextRequest) {
  HeaderMap h;
  for (int i = 0; i < 8; ++i)
    h.add("X-Field", "v");
  const HeaderMap::Entry* storage = h.entries().data();
  h.clear();
  EXPECT_TRUE(h.empty());
  h.add("Y", "w");
  EXPECT_EQ(h.entries().data(), storage);
}

}  // namespace
}  // namespace sitesrv::http
