/*
 * Checks how a request target is split into a Url and how paths are percent-encoded and decoded.
 * One table lists accepted targets with their expected fields and the path escapedPath rebuilds
 * from them, and another pairs rejected targets with a reason. A further test parses into a used
 * Url to find leftovers. The remaining tests take the helpers one at a time, and their byte sets
 * matter to the parser: they decide when rawPath is filled and when escapedPath may use it.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "guarded_bytes.h"

namespace sitesrv::http {
namespace {

using namespace std::string_view_literals;

// One accepted target and the fields it must give. path is decoded, while rawPath and rawQuery
// keep the target's own spelling; forceQuery marks a bare trailing "?", which an empty rawQuery
// alone could not tell from no query at all.
struct Accepted {
  std::string_view target;
  std::string_view scheme, host, path, rawPath, rawQuery;
  bool forceQuery;
  std::string_view escaped;
};

const Accepted kAccepted[] = {
    // target                 scheme  host  path           rawPath          query   force escaped
    {"/", "", "", "/", "", "", false, "/"},
    {"/p?q", "", "", "/p", "", "q", false, "/p"},
    {"/p?", "", "", "/p", "", "", true, "/p"},
    {"/p??x", "", "", "/p", "", "?x", false, "/p"},
    {"/a?b?", "", "", "/a", "", "b?", false, "/a"},
    {"/p?%zz&a=\xFF", "", "", "/p", "", "%zz&a=\xFF", false, "/p"},
    {"/robots%2Etxt", "", "", "/robots.txt", "/robots%2Etxt", "", false, "/robots%2Etxt"},
    {"//a%20b", "", "", "//a b", "", "", false, "//a%20b"},
    {"/stat%69c", "", "", "/static", "/stat%69c", "", false, "/stat%69c"},
    {"/static%2Fcss", "", "", "/static/css", "/static%2Fcss", "", false, "/static%2Fcss"},
    {"/a%2fb", "", "", "/a/b", "/a%2fb", "", false, "/a%2fb"},
    {"/static/%2E%2E/x", "", "", "/static/../x", "/static/%2E%2E/x", "", false, "/static/%2E%2E/x"},
    {"/%2A", "", "", "/*", "", "", false, "/%2A"},
    {"/*", "", "", "/*", "/*", "", false, "/*"},
    {"*", "", "", "*", "*", "", false, "*"},
    {"/a%25b", "", "", "/a%b", "", "", false, "/a%25b"},
    {"/x%C3%A9", "", "", "/x\xC3\xA9", "", "", false, "/x%C3%A9"},
    {"/x%c3%a9", "", "", "/x\xC3\xA9", "/x%c3%a9", "", false, "/x%c3%a9"},
    {"/!$&'()*+,;=:@[]-._~", "", "", "/!$&'()*+,;=:@[]-._~", "/!$&'()*+,;=:@[]-._~", "", false,
     "/!$&'()*+,;=:@[]-._~"},
    // Bytes outside the allowed set: the decoded path is encoded afresh.
    {"/caf\xC3\xA9", "", "", "/caf\xC3\xA9", "/caf\xC3\xA9", "", false, "/caf%C3%A9"},
    {"/a\"b<c>", "", "", "/a\"b<c>", "/a\"b<c>", "", false, "/a%22b%3Cc%3E"},
    {"/a{b}|^`\\", "", "", "/a{b}|^`\\", "/a{b}|^`\\", "", false, "/a%7Bb%7D%7C%5E%60%5C"},
    {"/a%2Fb c", "", "", "/a/b c", "/a%2Fb c", "", false, "/a/b%20c"},
    {"/%21%5B", "", "", "/![", "", "", false, "/%21%5B"},
    // Absolute form.
    {"http://example.com/robots.txt?x=1", "http", "example.com", "/robots.txt", "", "x=1", false,
     "/robots.txt"},
    {"HTTP://Example.COM/p", "http", "Example.COM", "/p", "", "", false, "/p"},
    {"http://example.com", "http", "example.com", "", "", "", false, ""},
    {"http://example.com?a=b", "http", "example.com", "", "", "a=b", false, ""},
    {"http://example.com?", "http", "example.com", "", "", "", true, ""},
    {"http://user:pw@host:8080/p", "http", "host:8080", "/p", "", "", false, "/p"},
    {"http://host:/p", "http", "host:", "/p", "", "", false, "/p"},
    {"http://[::1]:8080/p", "http", "[::1]:8080", "/p", "", "", false, "/p"},
    {"http://[fe80::1%25eth0]/", "http", "[fe80::1%eth0]", "/", "", "", false, "/"},
    {"http://h%C3%A9/", "http", "h\xC3\xA9", "/", "", "", false, "/"},
    {"http://a!$&'()*+,;=b/", "http", "a!$&'()*+,;=b", "/", "", "", false, "/"},
    {"http://h//x", "http", "h", "//x", "", "", false, "//x"},
    {"http:/p", "http", "", "/p", "", "", false, "/p"},
    {"http:///p", "http", "", "/p", "", "", false, "/p"},
    {"svn+ssh.x-1://h/p", "svn+ssh.x-1", "h", "/p", "", "", false, "/p"},
};

TEST(ParseRequestTarget, AcceptsOriginAbsoluteAndAsteriskForms) {
  for (const Accepted& c : kAccepted) {
    GuardedBytes input(c.target);
    Result<Url> url = parseRequestTarget(input.view());
    // ASSERT leaves the test on a failed parse, because the checks below dereference url.
    ASSERT_TRUE(url.ok()) << c.target << ": " << url.error().text;
    EXPECT_EQ(url->scheme, c.scheme) << c.target;
    EXPECT_EQ(url->host, c.host) << c.target;
    EXPECT_EQ(url->path, c.path) << c.target;
    EXPECT_EQ(url->rawPath, c.rawPath) << c.target;
    EXPECT_EQ(url->rawQuery, c.rawQuery) << c.target;
    EXPECT_EQ(url->forceQuery, c.forceQuery) << c.target;
    EXPECT_EQ(url->opaque, "") << c.target;
    // For "/a%2Fb c" the raw space rules out rawPath, so the result comes from the decoded path
    // "/a/b c" and is "/a/b%20c": the escaped slash is lost.
    EXPECT_EQ(escapedPath(*url), c.escaped) << c.target;
  }
}

// Parsing into a record that holds the last request's URL leaves nothing of it behind: each
// target, after each other one (an opaque one too), gives what a fresh parse gives.
TEST(ParseRequestTarget, IntoAUsedUrlGivesWhatAFreshParseGives) {
  std::vector<std::string_view> targets = {"mailto:x", "http://h/p?q"};
  for (const Accepted& c : kAccepted)
    targets.push_back(c.target);
  for (std::string_view before : targets) {
    for (std::string_view target : targets) {
      Url reused;
      ASSERT_TRUE(parseRequestTarget(before, reused).ok()) << before;
      ASSERT_TRUE(parseRequestTarget(target, reused).ok()) << target;
      Result<Url> fresh = parseRequestTarget(target);
      ASSERT_TRUE(fresh.ok()) << target;
      EXPECT_TRUE(reused.scheme == fresh->scheme && reused.host == fresh->host &&
                  reused.opaque == fresh->opaque && reused.path == fresh->path &&
                  reused.rawPath == fresh->rawPath && reused.rawQuery == fresh->rawQuery &&
                  reused.forceQuery == fresh->forceQuery)
          << before << " then " << target;
    }
  }
}

// With no slash after the scheme's colon, the text up to "?" goes to opaque undecoded into path,
// which stays empty; the query is still split off.
TEST(ParseRequestTarget, KeepsTheRestOfAnAbsoluteTargetWithoutSlashAsOpaque) {
  Result<Url> url = parseRequestTarget("mailto:someone?subject=x");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "mailto");
  EXPECT_EQ(url->opaque, "someone");
  EXPECT_EQ(url->rawQuery, "subject=x");
  EXPECT_EQ(url->path, "");
  EXPECT_EQ(escapedPath(*url), "");
}

TEST(ParseRequestTarget, RejectsWhatNoStrictServerTakes) {
  // The reason is part of the contract, not just the failure. A valid escape can still be refused
  // in a host: "h%41" spells a plain letter and is kBadHost, whereas "h%zz" is malformed and is
  // kBadEscape. The row with a NUL needs the sv suffix, since a plain literal would end at that
  // byte.
  struct Rejected {
    std::string_view target;
    TargetError reason;
  } cases[] = {
      {"", TargetError::kEmpty},
      {"/a\x01", TargetError::kControlByte},
      {"/a\x7F", TargetError::kControlByte},
      {"/a\tb", TargetError::kControlByte},
      {"/a\rb", TargetError::kControlByte},
      {"/a?\nb", TargetError::kControlByte},
      {"/a\0b"sv, TargetError::kControlByte},
      {"http://h\x1F/", TargetError::kControlByte},
      {"/a#b", TargetError::kFragment},
      {"/a?b#c", TargetError::kFragment},
      {"#", TargetError::kFragment},
      {"a/b", TargetError::kNotRequestUri},
      {"robots.txt", TargetError::kNotRequestUri},
      {"**", TargetError::kNotRequestUri},
      {"?q", TargetError::kNotRequestUri},
      {"./a", TargetError::kNotRequestUri},
      {":x/", TargetError::kNotRequestUri},
      {"1http://h/", TargetError::kNotRequestUri},
      {"/a%", TargetError::kBadEscape},
      {"/a%2", TargetError::kBadEscape},
      {"/a%zz", TargetError::kBadEscape},
      {"/a%2g/b", TargetError::kBadEscape},
      {"/%%41", TargetError::kBadEscape},
      {"http://h/a%G0", TargetError::kBadEscape},
      {"http://h%zz/", TargetError::kBadEscape},
      {"http://u%zz@h/", TargetError::kBadEscape},
      {"http://host:abc/", TargetError::kBadPort},
      {"http://host:80x/", TargetError::kBadPort},
      {"http://[::1]x/", TargetError::kBadPort},
      {"http://[::1]:8a/", TargetError::kBadPort},
      {"http://[::1/", TargetError::kBadHost},
      {"http://ho st/", TargetError::kBadHost},
      {"http://ho{st/", TargetError::kBadHost},
      {"http://h%41/", TargetError::kBadHost},
      {"http://[fe80::1%25eth%2F0]/", TargetError::kBadHost},
      {"http://us{er@h/", TargetError::kBadUserinfo},
  };
  for (const Rejected& c : cases) {
    GuardedBytes input(c.target);
    Result<Url> url = parseRequestTarget(input.view());
    ASSERT_FALSE(url.ok()) << c.target;
    // The error carries its reason as a plain int, hence the cast.
    EXPECT_EQ(url.error().code, static_cast<int>(c.reason)) << c.target;
  }
}

// The port stays inside host, and no scheme is made up for it.
TEST(AuthorityUrl, HoldsTheTargetAsHostWithAnEmptyPath) {
  Url url = authorityUrl("example.com:443");
  EXPECT_EQ(url.host, "example.com:443");
  EXPECT_EQ(url.path, "");
  EXPECT_EQ(url.scheme, "");
  EXPECT_EQ(escapedPath(url), "");
}

// rawPath is only a hint: it is used when it decodes to path. "/a" does not decode to "/b", so
// path is encoded instead; "/%62" does, since 0x62 is "b", and is returned as spelled. Code that
// changes path therefore need not clear rawPath.
TEST(EscapedPath, IgnoresARawPathThatNoLongerSpellsThePath) {
  Url url;
  url.path = "/b";
  url.rawPath = "/a";
  EXPECT_EQ(escapedPath(url), "/b");
  url.rawPath = "/%62";
  EXPECT_EQ(escapedPath(url), "/%62");
}

// This set is wider than the one escapePath leaves alone: it also takes ! ' ( ) * [ ], so a target
// that spelled them plainly keeps its spelling. Both hex cases pass, but an escape cut short at
// the end does not.
TEST(IsKeptEscapedPath, HoldsForKeptBytesAndWholeEscapesOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"/", true},
      {"/robots.txt", true},
      {"/a%2Fb", true},
      {"/a%2fb%41", true},
      {"/!$&'()*+,;=:@[]-._~", true},
      {"/a%2", false},
      {"/a%", false},
      {"/a%zz", false},
      {"/a%2Fb%", false},
      {"/a b", false},
      {"/a\"b", false},
      {"/caf\xC3\xA9", false},
      {"/a{b}", false},
      {"/a?b", false},
      {"/a#b", false},
      {"/a\\b", false},
      {"/%%41", false},
  };
  for (const auto& [text, kept] : cases)
    EXPECT_EQ(isKeptEscapedPath(text), kept) << text;
}

TEST(EscapePath, LeavesExactlyThePathSafeBytesUnescaped) {
  std::string kept;
  for (int c = 0; c < 256; ++c) {
    // Each byte is encoded alone, so a result equal to the input means it was left as it is.
    const std::string one(1, static_cast<char>(c));
    const std::string escaped = escapePath(one);
    if (escaped == one) {
      kept += one;
      continue;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The high four bits give the first digit and the low four the second: a space is 32, so 32 >>
    // 4 is 2 and 32 & 15 is 0, giving "%20".
    EXPECT_EQ(escaped, std::string({'%', kHex[c >> 4], kHex[c & 15]})) << c;
  }
  // The loop runs upwards, so the kept bytes are listed in ascending byte order.
  EXPECT_EQ(kept, "$&+,-./0123456789:;=@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~");
}

TEST(EscapePath, EncodesSpacesControlsAndHighBytes) {
  // A "%" in the input is encoded like other unsafe bytes, so escaping an already escaped path
  // would escape it twice.
  EXPECT_EQ(escapePath("/a b/100%.txt?#"sv), "/a%20b/100%25.txt%3F%23");
  EXPECT_EQ(escapePath("\0\x7F\x80\xFF"sv), "%00%7F%80%FF");
  EXPECT_EQ(escapePath(""), "");
  std::string out = "/x";
  // Only the added part is escaped, and the text already in out stays in front.
  appendEscapedPath(out, "/a b");
  EXPECT_EQ(out, "/x/a%20b");
}

// "+" is not turned into a space as form decoding would do, so "+" and "%2B" both give a plus
// sign.
TEST(Unescape, DecodesEscapesAndLeavesPlusAlone) {
  EXPECT_EQ(*unescape("a%20b+c%2B%2f%41%e9"), "a b+c+/A\xE9");
  // The explicit length keeps the NUL, which would otherwise end the string at once.
  EXPECT_EQ(*unescape("%00"), std::string("\0", 1));
  EXPECT_EQ(*unescape(""), "");
  for (std::string_view bad : {"%", "%4", "%4g", "a%", "%%", "%g0"}) {
    GuardedBytes input(bad);
    EXPECT_FALSE(unescape(input.view()).ok()) << bad;
  }
}

// Only bytes from 0x80 up change: spaces, "<" and existing escapes pass through. The hex digits
// are lower case, unlike those of escapePath.
TEST(HexEscapeNonAscii, WritesHighBytesAsLowerCaseEscapes) {
  EXPECT_EQ(hexEscapeNonAscii("/static/?q=\xC3\xA9&a=<b> %20"), "/static/?q=%c3%a9&a=<b> %20");
  EXPECT_EQ(hexEscapeNonAscii("\x80\xFF\x7F"), "%80%ff\x7F");
}

}  // namespace
}  // namespace sitesrv::http
