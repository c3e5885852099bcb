/*
 * Checks how a request's conditional header fields are judged against a file's entity tag and
 * modification time. The tests climb from the bottom up: scanning one tag, comparing two tags,
 * each condition by itself, then the combined evaluation and the 304 reply. Helpers build a
 * request from a method and a list of fields, and tables of cases run it through the function
 * under test. Where a reply can be written, a RecordingWriter stands in for the connection, and
 * its status of 0 means that nothing was answered.
 */
#include "static/preconditions.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "static/entity_tag.h"
#include "static/recording_writer.h"

namespace sitesrv::staticfiles {
namespace {

using testing::RecordingWriter;

// Tue, 14 Nov 2023 22:13:20 GMT and 0.9 s more: compared as the whole second.
constexpr ModTime kModTime{1700000000, 900000000};
// The whole second of kModTime; the two dates below lie one second either side, so a comparison
// that counts the extra 0.9 s or is off by one second fails a case.
constexpr const char* kModDate = "Tue, 14 Nov 2023 22:13:20 GMT";
constexpr const char* kSecondBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr const char* kSecondAfter = "Tue, 14 Nov 2023 22:13:21 GMT";
// Zero seconds and zero nanoseconds: the modified and unmodified checks give kNone for it, while
// If-Range still compares it as a date.
constexpr ModTime kEpoch{0, 0};

// Fields are added one by one in the order given, so a case may repeat a name, as the one with two
// Range values does.
server::Request requestWith(std::string method,
                            std::vector<std::pair<std::string, std::string>> fields) {
  server::Request r;
  r.method = std::move(method);
  for (auto& [name, value] : fields)
    r.header.add(name, value);
  return r;
}

// An empty `tag` means the scan must fail; `rest` is then not compared.
struct TagCase {
  std::string text;
  std::optional<std::string> tag;
  std::string rest;
};

TEST(ScanEntityTag, TakesOneWellFormedTag) {
  // Leading spaces are skipped, but what follows the tag comes back untouched, including the space
  // before a comma. A space inside the quotes or a lower-case w spoils the tag, while byte 0xFF is
  // accepted. The `!` also ends the hex escape, which would otherwise swallow any hex digits after
  // it.
  const TagCase cases[] = {
      {"\"abc\"", "\"abc\"", ""},    {"  W/\"x\" , \"y\"", "W/\"x\"", " , \"y\""},
      {"\"\"", "\"\"", ""},          {"\"a\xFF!\"rest", "\"a\xFF!\"", "rest"},
      {"\"a b\"", std::nullopt, ""}, {"\"a", std::nullopt, ""},
      {"\"", std::nullopt, ""},      {"W/", std::nullopt, ""},
      {"w/\"x\"", std::nullopt, ""}, {"abc", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const TagCase& c : cases) {
    std::optional<ScannedTag> got = scanEntityTag(c.text);
    // An ASSERT, because the lines below dereference both optionals: once the two agree, a tag in
    // `got` implies one in `c.tag`.
    ASSERT_EQ(got.has_value(), c.tag.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->tag, *c.tag) << c.text;
    EXPECT_EQ(got->rest, c.rest) << c.text;
  }
}

// Equal weak tags still fail the strong comparison, and so do two empty strings, so a file without
// a tag cannot match by having none.
TEST(EntityTagComparison, StrongNeedsAStrongEqualTagWeakIgnoresW) {
  EXPECT_TRUE(strongMatch("\"v\"", "\"v\""));
  EXPECT_FALSE(strongMatch("W/\"v\"", "W/\"v\""));
  EXPECT_FALSE(strongMatch("", ""));
  EXPECT_TRUE(weakMatch("W/\"v\"", "\"v\""));
  EXPECT_TRUE(weakMatch("\"v\"", "W/\"v\""));
  EXPECT_FALSE(weakMatch("\"v\"", "\"w\""));
}

struct ListCase {
  const char* value;  // nullptr: field absent
  Condition want;
};

// A null `value` leaves the field out, while "" adds it with an empty value. The default `current`
// is a file without an entity tag.
Condition ifMatch(const char* value, std::string_view current = "") {
  server::Request r = requestWith("GET", {});
  if (value) r.header.add("If-Match", value);
  return checkIfMatch(r.header, current);
}

Condition ifNoneMatch(const char* value, std::string_view current = "") {
  server::Request r = requestWith("GET", {});
  if (value) r.header.add("If-None-Match", value);
  return checkIfNoneMatch(r.header, current);
}

TEST(CheckIfMatch, IsTrueOnlyForAStarReached) {
  // With no current tag, a listed tag cannot match, so the result hangs on whether the scan gets
  // to a star. `"x", *` steps over the tag and is true; `"x", bad, *` stops at the malformed item
  // and is false. A single space counts as a present field and is false, unlike "".
  const ListCase cases[] = {
      {nullptr, Condition::kNone},
      {"", Condition::kNone},
      {"*", Condition::kTrue},
      {" , *", Condition::kTrue},
      {"\"x\", *", Condition::kTrue},
      {"\"x\"", Condition::kFalse},
      {"W/\"x\"", Condition::kFalse},
      {"garbage", Condition::kFalse},
      {"\"x\", bad, *", Condition::kFalse},
      {" ", Condition::kFalse},
  };
  for (const ListCase& c : cases)
    EXPECT_EQ(ifMatch(c.value), c.want) << (c.value ? c.value : "-");
}

// The first case matches on the second item of the list; the second has identical tags, which fail
// because they are weak.
TEST(CheckIfMatch, ComparesStronglyWithTheCurrentTag) {
  EXPECT_EQ(ifMatch("\"a\", \"v1\"", "\"v1\""), Condition::kTrue);
  EXPECT_EQ(ifMatch("W/\"v1\"", "W/\"v1\""), Condition::kFalse);
}

TEST(CheckIfNoneMatch, IsFalseOnlyForAStarReached) {
  // The mirror image of the If-Match table: a star gives false, and a list that ends or breaks off
  // without a match gives true. Hence `bad, *` is true, as the star behind the malformed item is
  // not reached.
  const ListCase cases[] = {
      {nullptr, Condition::kNone},   {"", Condition::kNone},          {"*", Condition::kFalse},
      {",*", Condition::kFalse},     {"\"x\", *", Condition::kFalse}, {"\"x\"", Condition::kTrue},
      {"W/\"x\"", Condition::kTrue}, {"bad, *", Condition::kTrue},    {" ", Condition::kTrue},
  };
  for (const ListCase& c : cases) {
    EXPECT_EQ(ifNoneMatch(c.value), c.want) << (c.value ? c.value : "-");
  }
}

TEST(CheckIfNoneMatch, ComparesWeaklyWithTheCurrentTag) {
  EXPECT_EQ(ifNoneMatch("W/\"v1\"", "\"v1\""), Condition::kFalse);
  EXPECT_EQ(ifNoneMatch("\"v2\"", "\"v1\""), Condition::kTrue);
}

// The method matters to the checks that take the whole request; checkIfUnmodifiedSince gets just
// the header, so its POST case behaves like a GET.
struct DateCase {
  const char* method;
  const char* value;
  ModTime modTime;
  Condition want;
};

TEST(CheckIfUnmodifiedSince, ComparesWholeSeconds) {
  // The second case needs the truncation: the file's time is 0.9 s later than kModDate and would
  // otherwise count as modified since. An unparsable date, the epoch and the zero time all give
  // kNone, which leaves the condition unevaluated.
  const DateCase cases[] = {
      {"GET", kSecondBefore, kModTime, Condition::kFalse},
      {"GET", kModDate, kModTime, Condition::kTrue},
      {"POST", kSecondAfter, kModTime, Condition::kTrue},
      {"GET", "", kModTime, Condition::kNone},
      {"GET", "yesterday", kModTime, Condition::kNone},
      {"GET", kModDate, kEpoch, Condition::kNone},
      {"GET", kModDate, ModTime{ModTime::kZeroTimeSeconds, 0}, Condition::kNone},
  };
  for (const DateCase& c : cases) {
    server::Request r = requestWith(c.method, {{"If-Unmodified-Since", c.value}});
    EXPECT_EQ(checkIfUnmodifiedSince(r.header, c.modTime), c.want) << c.value;
  }
}

TEST(CheckIfModifiedSince, IsFalseAtOrAfterTheModificationSecond) {
  // The same second is given in all three HTTP date forms: the preferred one, the RFC 850 one with
  // a two-digit year, and the asctime one. A date in the future is still compared, and POST gives
  // kNone whatever the date.
  const DateCase cases[] = {
      {"GET", kModDate, kModTime, Condition::kFalse},
      {"HEAD", kSecondAfter, kModTime, Condition::kFalse},
      {"GET", "Fri, 01 Jan 2100 00:00:00 GMT", kModTime, Condition::kFalse},
      {"GET", kSecondBefore, kModTime, Condition::kTrue},
      {"GET", "Tuesday, 14-Nov-23 22:13:20 GMT", kModTime, Condition::kFalse},
      {"GET", "Tue Nov 14 22:13:20 2023", kModTime, Condition::kFalse},
      {"POST", kModDate, kModTime, Condition::kNone},
      {"GET", "", kModTime, Condition::kNone},
      {"GET", "not a date", kModTime, Condition::kNone},
      {"GET", kModDate, kEpoch, Condition::kNone},
  };
  for (const DateCase& c : cases) {
    server::Request r = requestWith(c.method, {{"If-Modified-Since", c.value}});
    EXPECT_EQ(checkIfModifiedSince(r, c.modTime), c.want) << c.method << " " << c.value;
  }
}

TEST(CheckIfRange, MatchesOnlyTheExactSecondAndNeverATag) {
  // Equality is required, so a later date fails here although it satisfies If-Modified-Since. An
  // unparsable value gives kFalse rather than kNone, which makes the caller drop the range instead
  // of ignoring the condition.
  const DateCase cases[] = {
      {"GET", kModDate, kModTime, Condition::kTrue},
      {"GET", kSecondAfter, kModTime, Condition::kFalse},
      {"GET", kSecondBefore, kModTime, Condition::kFalse},
      {"GET", "\"tag\"", kModTime, Condition::kFalse},
      {"GET", "W/\"tag\"", kModTime, Condition::kFalse},
      {"GET", "not a date", kModTime, Condition::kFalse},
      {"GET", "Thu, 01 Jan 1970 00:00:00 GMT", kEpoch, Condition::kTrue},
      {"GET", kModDate, ModTime{ModTime::kZeroTimeSeconds, 0}, Condition::kFalse},
      {"POST", "\"tag\"", kModTime, Condition::kNone},
      {"GET", "", kModTime, Condition::kNone},
  };
  for (const DateCase& c : cases) {
    server::Request r = requestWith(c.method, {{"If-Range", c.value}});
    EXPECT_EQ(checkIfRange(r, "", c.modTime), c.want) << c.method << " " << c.value;
  }
}

// `wantRange` is the Range text left for the caller to serve; it is empty when no range was sent,
// when If-Range dropped it, or when the request was answered.
struct OrderCase {
  const char* name;
  const char* method;
  std::vector<std::pair<std::string, std::string>> fields;
  int wantStatus;  // 0: not done
  std::string wantRange;
};

// What the test list shows for a case: the request's method and fields.
void PrintTo(const OrderCase& c, std::ostream* os) {
  *os << c.method;
  for (const auto& [name, value] : c.fields)
    *os << ", " << name << ": " << value;
}

class EvaluatePreconditionsTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(EvaluatePreconditionsTest, FollowsTheOrderOfPrecedence) {
  const OrderCase& c = GetParam();
  server::Request r = requestWith(c.method, c.fields);
  RecordingWriter w;
  PreconditionResult got = evaluatePreconditions(w, r, kModTime);
  // `done` and the recorded status must agree: a request that goes on has no status set, so the
  // caller can still choose one. A 412 has no body either.
  EXPECT_EQ(got.done, c.wantStatus != 0);
  EXPECT_EQ(w.status, c.wantStatus);
  EXPECT_EQ(got.rangeText, c.wantRange);
  EXPECT_EQ(w.body, "");
}

// The "Hides" cases pair a deciding field with one that would give another answer if it were
// looked at. If-Unmodified-Since one second early is a 412 alone, yet behind `If-Match: *` the
// request goes on. The writer has no Etag set, so listed tags do not match. The first string
// becomes the test's name and must be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvaluatePreconditionsTest,
    ::testing::Values(
        OrderCase{"NoConditions", "GET", {}, 0, ""},
        OrderCase{"IfMatchTagFails", "GET", {{"If-Match", "\"x\""}}, 412, ""},
        OrderCase{"IfMatchMalformedFails", "HEAD", {{"If-Match", "x"}}, 412, ""},
        OrderCase{"IfMatchStarHidesIfUnmodifiedSince",
                  "GET",
                  {{"If-Match", "*"}, {"If-Unmodified-Since", kSecondBefore}},
                  0,
                  ""},
        OrderCase{"IfUnmodifiedSinceEarlierFails",
                  "GET",
                  {{"If-Unmodified-Since", kSecondBefore}},
                  412,
                  ""},
        OrderCase{"IfMatchFailsBeforeIfNoneMatch",
                  "GET",
                  {{"If-Match", "\"x\""}, {"If-None-Match", "*"}},
                  412,
                  ""},
        OrderCase{"IfNoneMatchStarOnGet", "GET", {{"If-None-Match", "*"}}, 304, ""},
        OrderCase{"IfNoneMatchStarOnHead", "HEAD", {{"If-None-Match", "*"}}, 304, ""},
        OrderCase{"IfNoneMatchStarOnPost", "POST", {{"If-None-Match", "*"}}, 412, ""},
        OrderCase{"IfNoneMatchTagHidesIfModifiedSince",
                  "GET",
                  {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kModDate}},
                  0,
                  ""},
        OrderCase{"IfModifiedSinceSameSecond", "GET", {{"If-Modified-Since", kModDate}}, 304, ""},
        OrderCase{"IfModifiedSinceOnPostIgnored", "POST", {{"If-Modified-Since", kModDate}}, 0, ""},
        OrderCase{"RangeKept", "GET", {{"Range", "bytes=0-0"}}, 0, "bytes=0-0"},
        OrderCase{"FirstRangeValueCounts",
                  "GET",
                  {{"Range", "bytes=0-0"}, {"Range", "bytes=1-1"}},
                  0,
                  "bytes=0-0"},
        OrderCase{
            "IfRangeTagDropsRange", "GET", {{"Range", "bytes=0-0"}, {"If-Range", "\"x\""}}, 0, ""},
        OrderCase{"IfRangeExactDateKeepsRange",
                  "GET",
                  {{"Range", "bytes=0-0"}, {"If-Range", kModDate}},
                  0,
                  "bytes=0-0"},
        OrderCase{"IfRangeOtherDateDropsRange",
                  "GET",
                  {{"Range", "bytes=0-0"}, {"If-Range", kSecondAfter}},
                  0,
                  ""},
        OrderCase{"IfRangeNotEvaluatedOnPost",
                  "POST",
                  {{"Range", "bytes=0-0"}, {"If-Range", "\"x\""}},
                  0,
                  "bytes=0-0"}),
    [](const ::testing::TestParamInfo<OrderCase>& info) { return std::string(info.param.name); });

// Without an Etag, Last-Modified is the one validator the client can keep, so it stays while the
// fields describing the body go.
TEST(NotModifiedReply, DropsBodyFieldsAndKeepsLastModified) {
  RecordingWriter w;
  w.header().set("Content-Type", "text/plain");
  w.header().set("Content-Length", "3");
  w.header().set("Content-Encoding", "gzip");
  w.header().set("Last-Modified", kModDate);
  notModifiedReply(w);
  EXPECT_EQ(w.status, 304);
  EXPECT_FALSE(w.header().has("Content-Type"));
  EXPECT_FALSE(w.header().has("Content-Length"));
  EXPECT_FALSE(w.header().has("Content-Encoding"));
  EXPECT_EQ(w.header().get("Last-Modified"), kModDate);
}

// The counterpart of the test above: once an Etag is set, it serves as the validator and the date
// is removed.
TEST(NotModifiedReply, DropsLastModifiedBesideAnEntityTag) {
  RecordingWriter w;
  w.header().set("Etag", "\"v\"");
  w.header().set("Last-Modified", kModDate);
  notModifiedReply(w);
  EXPECT_FALSE(w.header().has("Last-Modified"));
}

}  // namespace
}  // namespace sitesrv::staticfiles
