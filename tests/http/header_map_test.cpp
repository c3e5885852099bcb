/*
 * Exercises the store of header fields, an ordered list in which a name may occur several times
 * and is looked up without regard to letter case. The first tests cover the spelling rules for
 * names that the store applies on add; the rest change a map and compare the whole list, through
 * listed(), or single lookups. Together they fix the order of entries, which values survive a set
 * or remove, the independence of copies, and how much storage is kept between uses.
 */
#include "http/header_map.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>

namespace sitesrv::http {
namespace {

// Only a hyphen starts a new word, so x_y.z gets a single capital. Words may be empty, as in
// -a--b-, and a digit at the start of a word uses up the capital: 1abc stays as it is.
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
  // The length 5 is given because the name holds a NUL, at which a plain literal would end.
  EXPECT_EQ(canonicalName(std::string_view("x-a\0b", 5)), std::string_view("x-a\0b", 5));
}

TEST(TokenChar, AcceptsExactlyTheTcharSet) {
  std::string accepted;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) {
    if (isTokenChar(static_cast<unsigned char>(c))) accepted.push_back(static_cast<char>(c));
  }
  // The bytes were collected in ascending order, so this one comparison settles all 256 of them,
  // refused ones included.
  EXPECT_EQ(accepted,
            "!#$%&'*+-.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ^_`abcdefghijklmnopqrstuvwxyz|~");
}

// The entries as "Name: value" lines in order.
std::string listed(const HeaderMap& h) {
  std::string out;
  for (HeaderMap::Entry e : h.entries())
    out.append(e.name).append(": ").append(e.value).append("\n");
  return out;
}

TEST(HeaderMap, FindsAFieldByAnyLetterCaseAndKeepsValuesInOrder) {
  HeaderMap h;
  h.add("accept", "a");
  h.add("X-Thing", "1");
  h.add("ACCEPT", "b");
  EXPECT_EQ(listed(h), "Accept: a\nX-Thing: 1\nAccept: b\n");
  EXPECT_EQ(h.size(), 3u);
  EXPECT_TRUE(h.has("aCcEpT"));
  EXPECT_EQ(h.get("accept"), "a");
  EXPECT_EQ(h.count("Accept"), 2u);
  std::string seen;
  h.forEachValue("accept", [&](std::string_view v) { seen.append(v); });
  EXPECT_EQ(seen, "ab");
  EXPECT_FALSE(h.has("Accep"));
  // An absent name reads as an empty value, just like a field whose value is empty; has() tells
  // the two apart.
  EXPECT_EQ(h.get("Missing"), "");
  EXPECT_EQ(h.lastValue(), "b");
}

// The tracked names skip the walk when absent: each of them, and names of the same length
// that are not tracked, is found in any letter case after each way in, and is gone after a
// remove or a clear, in copies and moves too.
TEST(HeaderMap, TrackedAndUntrackedNamesAreFoundExactlyWhilePresent) {
  const std::string_view names[] = {"Host",
                                    "Date",
                                    "Range",
                                    "Expect",
                                    "Upgrade",
                                    "Location",
                                    "If-Range",
                                    "If-Match",
                                    "Connection",
                                    "Content-Type",
                                    "If-None-Match",
                                    "Last-Modified",
                                    "Content-Length",
                                    "Content-Encoding",
                                    "Transfer-Encoding",
                                    "If-Modified-Since",
                                    "If-Unmodified-Since",
                                    "Hosx",
                                    "X-Range",
                                    "Connectiom",
                                    "Content-Lengtx",
                                    "If-Modified-Sincf",
                                    "Transfer-Xncoding",
                                    "Conxection",
                                    "Hxst",
                                    "If-Unmodified_Since",
                                    "Content_Type"};
  auto upper = [](std::string_view name) {
    std::string out(name);
    // The cast to unsigned char is required: toupper is undefined for negative values other than
    // EOF.
    for (char& c : out)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  };
  for (std::string_view name : names) {
    HeaderMap h;
    // With an unrelated entry in place the map is not empty, so the next check cannot pass merely
    // because there is nothing to search.
    h.add("Other", "o");
    EXPECT_FALSE(h.has(name)) << name;
    // The two entries may differ in spelling. An underscore starts no word, so add stores
    // CONTENT_TYPE as Content_type while addCanonical stores Content_Type as given, and the count
    // of 2 below needs a lookup that ignores case in the stored name as well.
    h.add(upper(name), "1");
    h.addCanonical(name, "2");
    EXPECT_TRUE(h.has(name)) << name;
    EXPECT_EQ(h.count(upper(name)), 2u) << name;
    EXPECT_EQ(h.get(name), "1") << name;
    // The copy has to be taken before the move, since h is not read again after it.
    HeaderMap copy(h);
    HeaderMap moved(std::move(h));
    EXPECT_EQ(copy.get(upper(name)), "1") << name;
    EXPECT_EQ(moved.count(name), 2u) << name;
    copy.remove(upper(name));
    EXPECT_FALSE(copy.has(name)) << name;
    EXPECT_EQ(copy.get(name), "") << name;
    EXPECT_EQ(copy.get("Other"), "o") << name;
    copy.set(name, "3");
    EXPECT_EQ(copy.get(upper(name)), "3") << name;
    moved.set(upper(name), "4");
    EXPECT_EQ(moved.count(name), 1u) << name;
    moved.clear();
    EXPECT_FALSE(moved.has(name)) << name;
    moved.add(name, "5");
    EXPECT_EQ(moved.get(name), "5") << name;
  }
}

// A name that differs from a tracked one in a single byte is another name: removing it
// leaves the tracked one found.
TEST(HeaderMap, ANearMissOfATrackedNameIsAnotherName) {
  // The pair with a carriage return differs from Content-Type by 0x20 only (0x0D against 0x2D),
  // the same distance as between a capital and a small letter. Folding case by that bit without
  // checking for a letter would take the two names for one.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"Host", "Hxst"},
      {"Host", "Hosx"},
      {"Connection", "Conxection"},
      {"Transfer-Encoding", "Transfer-Xncoding"},
      {"Transfer-Encoding", "Transfer_Encoding"},
      {"If-Unmodified-Since", "If-Unmodified-Sincx"},
      {"Content-Type", "Content\rType"},
  };
  for (const auto& [tracked, other] : pairs) {
    HeaderMap h;
    h.add(tracked, "t");
    // addCanonical stores the near miss byte for byte, whatever characters it holds.
    h.addCanonical(other, "o");
    h.add("A", "a");
    h.remove(other);
    EXPECT_EQ(h.get(tracked), "t") << other;
    EXPECT_FALSE(h.has(other)) << other;
  }
}

TEST(HeaderMap, SetReplacesEveryValueOfTheNameAndKeepsTheFirstInPlace) {
  HeaderMap h;
  h.add("Vary", "a");
  h.add("Date", "d");
  h.add("vary", "b");
  h.add("X", "x");
  // Of the four entries, the first Vary takes the new value where it stands and the later one is
  // dropped, which leaves three.
  h.set("VARY", "c");
  EXPECT_EQ(listed(h), "Vary: c\nDate: d\nX: x\n");
  h.set("vary", std::string(300, 'v'));  // a longer value moves the entries after it
  EXPECT_EQ(listed(h), "Vary: " + std::string(300, 'v') + "\nDate: d\nX: x\n");
  // An empty value keeps the entry; only remove takes a field away.
  h.set("Vary", "");
  EXPECT_EQ(listed(h), "Vary: \nDate: d\nX: x\n");
  // A name that is not present yet goes to the end, so its value is also the last one.
  h.set("content-type", "text/plain");
  EXPECT_EQ(listed(h), "Vary: \nDate: d\nX: x\nContent-Type: text/plain\n");
  EXPECT_EQ(h.lastValue(), "text/plain");
  EXPECT_EQ(h.size(), 4u);
}

TEST(HeaderMap, RemoveDropsEveryValueOfTheNameOnly) {
  HeaderMap h;
  h.add("A", "1");
  h.add("B", "2");
  h.add("a", "3");
  h.add("C", "4");
  h.add("a", "5");
  // The three matches stand at the start, in the middle and at the end. As the final entry goes
  // too, lastValue must move back to that of C.
  h.remove("a");
  EXPECT_EQ(listed(h), "B: 2\nC: 4\n");
  EXPECT_EQ(h.lastValue(), "4");
  h.remove("Nothing");
  EXPECT_EQ(h.size(), 2u);
  h.remove("B");
  h.remove("C");
  EXPECT_TRUE(h.empty());
  h.add("D", "6");
  EXPECT_EQ(listed(h), "D: 6\n");
}

TEST(HeaderMap, AddCanonicalKeepsTheNameAsGiven) {
  HeaderMap h;
  h.addCanonical("Foo Bar", "x");
  h.add("foo bar", "y");
  h.addCanonical("lower", "z");
  // The second line shows that add also leaves this name alone, since a space is no token
  // character; the third that addCanonical does not capitalize.
  EXPECT_EQ(listed(h), "Foo Bar: x\nfoo bar: y\nlower: z\n");
}

TEST(HeaderMap, ReplaceLastValueChangesOnlyTheLastEntry) {
  HeaderMap h;
  h.add("A", "1");
  h.add("B", "2");
  h.replaceLastValue("two " + std::string(200, 'x'));
  EXPECT_EQ(listed(h), "A: 1\nB: two " + std::string(200, 'x') + "\n");
  h.replaceLastValue("");
  EXPECT_EQ(listed(h), "A: 1\nB: \n");
}

// Values taken from the map itself stay right although the store moves as it grows.
TEST(HeaderMap, TakesItsOwnValues) {
  HeaderMap h;
  h.add("A", "first");
  for (int i = 0; i < 2000; ++i)
    h.add("B", h.get("A"));
  EXPECT_EQ(h.count("B"), 2000u);
  // The source lies behind the entry being written, in the same store, so writing or shifting
  // before the value is secured would corrupt it. C then becomes the last entry, and 1 + 2000 + 1
  // gives the 2002 below.
  h.set("A", h.lastValue());
  h.set("C", h.get("A"));
  h.replaceLastValue(h.get("A"));
  EXPECT_EQ(h.get("C"), "first");
  EXPECT_EQ(h.size(), 2002u);
}

TEST(HeaderMap, CopiesAndMovesWithTheirEntries) {
  HeaderMap h;
  // About 100 kB of values, and names such as X-1 and X-10 where one is the start of the other, so
  // a lookup must compare whole names.
  for (int i = 0; i < 100; ++i)
    h.add("X-" + std::to_string(i), std::string(1000, 'v'));
  HeaderMap copy = h;
  HeaderMap small;
  small.add("S", "s");
  small = h;
  EXPECT_EQ(listed(copy), listed(h));
  EXPECT_EQ(listed(small), listed(h));
  HeaderMap moved = std::move(copy);
  EXPECT_EQ(listed(moved), listed(h));
  // The change to h must not show in moved, which got its entries from a copy of h.
  h.set("X-1", "changed");
  EXPECT_EQ(moved.get("X-1"), std::string(1000, 'v'));
}

TEST(HeaderMap, ClearKeepsTheStorageForTheNextRequest) {
  HeaderMap h;
  for (int i = 0; i < 8; ++i)
    h.add("X-Field", "v");
  // Taken before the clear, so that adding a smaller field afterwards shows the same store in use
  // again.
  size_t storage = h.storageBytes();
  h.clear();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(listed(h), "");
  h.add("Y", "w");
  EXPECT_EQ(h.storageBytes(), storage);
  EXPECT_EQ(listed(h), "Y: w\n");
}

// A head of almost 1 MiB made of "a:b" lines: the fields take about the bytes they are made
// of, and the store is given back once the request is done.
TEST(HeaderMap, TinyFieldsCostAboutTheirBytesAndLargeStorageIsGivenBack) {
  // At 5 bytes a line, a:b and the line end, this makes 1,050,000 bytes of head.
  constexpr size_t kFields = 210000;
  HeaderMap h;
  for (size_t i = 0; i < kFields; ++i)
    h.add("a", "b");
  EXPECT_EQ(h.size(), kFields);
  EXPECT_EQ(h.count("A"), kFields);
  // Four bytes an entry, the store at most doubled: below the 5 bytes of each head line.
  EXPECT_LE(h.storageBytes(), 2 * 4 * kFields + 4096);
  // For a large store this clears the map and frees the memory in one step; the map stays usable,
  // as the add below shows.
  h.releaseLargeStorage();
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(h.storageBytes(), 0u);
  h.add("Host", "a");
  EXPECT_EQ(listed(h), "Host: a\n");
  size_t small = h.storageBytes();
  h.releaseLargeStorage();
  EXPECT_EQ(h.storageBytes(), small);  // a small store is kept for the next request
}

}  // namespace
}  // namespace sitesrv::http
