/*
 * Checks the steps from a request URL to a path in the served tree: stripPrefix takes off the
 * static prefix, cleanFileName resolves dots and slashes without touching the disk, and
 * mapToFilePath joins the result to the root or refuses it. lastElement, which picks the final
 * name of a path, is tested by itself.
 */
#include "static/path_mapping.h"

#include <gtest/gtest.h>

#include <string>

namespace sitesrv::staticfiles {
namespace {

http::Url urlOf(std::string path, std::string rawPath = "") {
  http::Url url;
  url.path = std::move(path);
  url.rawPath = std::move(rawPath);
  return url;
}

TEST(StripPrefix, KeepsTheRestWithALeadingSlash) {
  EXPECT_EQ(stripPrefix(urlOf("/static/")), "/");
  EXPECT_EQ(stripPrefix(urlOf("/static/css/site.css")), "/css/site.css");
  // Removing "/static/" leaves "/x", which already has its slash, so no second one is added.
  EXPECT_EQ(stripPrefix(urlOf("/static//x")), "/x");
  // An escape after the prefix is accepted, and the result comes from the decoded path.
  EXPECT_EQ(stripPrefix(urlOf("/static/a b", "/static/a%20b")), "/a b");
}

TEST(StripPrefix, RefusesAPathWithoutThePrefix) {
  EXPECT_EQ(stripPrefix(urlOf("/static")), std::nullopt);
  EXPECT_EQ(stripPrefix(urlOf("/Static/x")), std::nullopt);
  EXPECT_EQ(stripPrefix(urlOf("/")), std::nullopt);
}

TEST(StripPrefix, RefusesAPrefixLetterEscapedInTheRawPath) {
  // The decoded path has the prefix, but the raw one spells it differently, and that is enough to
  // refuse.
  EXPECT_EQ(stripPrefix(urlOf("/static/x", "/stat%69c/x")), std::nullopt);
  EXPECT_EQ(stripPrefix(urlOf("/static/x", "%2Fstatic/x")), std::nullopt);
}

struct CleanCase {
  const char* in;
  const char* want;
};

TEST(CleanPath, CleansLexically) {
  // A rooted path drops ".." at the top, while a relative one keeps it: in "a/../.." the first
  // ".." cancels "a" and the second remains. Names such as "..." and "..b" are ordinary.
  const CleanCase cases[] = {
      {"", "."},          {"/", "/"},          {"//", "/"},          {"/a/", "/a"},
      {"/a//b", "/a/b"},  {"/./a/.", "/a"},    {"/a/../b", "/b"},    {"/..", "/"},
      {"/../../a", "/a"}, {"/a/b/../..", "/"}, {"a/../..", ".."},    {"../a/..", ".."},
      {"a/./b/", "a/b"},  {"/...", "/..."},    {"/a/..b", "/a/..b"}, {"a/..", "."},
  };
  for (const CleanCase& c : cases)
    EXPECT_EQ(cleanFileName(c.in), c.want) << c.in;
}

TEST(MapToFilePath, JoinsTheNameWithTheTreeRoot) {
  EXPECT_EQ(*mapToFilePath("/"), "static");
  EXPECT_EQ(*mapToFilePath("/a.txt"), "static/a.txt");
  EXPECT_EQ(*mapToFilePath("/docs/notes/x y"), "static/docs/notes/x y");
  EXPECT_EQ(*mapToFilePath("/.hidden"), "static/.hidden");
  EXPECT_EQ(*mapToFilePath("/caf\xC3\xA9"), "static/caf\xC3\xA9");
}

TEST(MapToFilePath, CannotClimbOutOfTheTree) {
  // The escaped dots of /static/%2E%2E/x reach the responder decoded and are cleaned away.
  EXPECT_EQ(*mapToFilePath(cleanFileName("/../x")), "static/x");
  // The name arrives uncleaned here, so mapToFilePath must resolve the dots itself.
  EXPECT_EQ(*mapToFilePath("/../../etc/passwd"), "static/etc/passwd");
}

TEST(MapToFilePath, RefusesInvalidUtf8AndNul) {
  // The explicit length 4 keeps the NUL and the "b" in the string; without it the name would end
  // at "/a" and be valid.
  const std::string refused[] = {
      "/\xFF", "/a\xC3", "/\xC0\xAF", "/\xED\xA0\x80", "/\xF4\x90\x80\x80", std::string("/a\0b", 4),
  };
  for (const std::string& name : refused) {
    Result<std::string> got = mapToFilePath(name);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_EQ(got.error().code, kUnsafePath);
    EXPECT_EQ(got.error().text, "http: invalid or unsafe file path");
  }
}

TEST(LastElement, TakesTheTextAfterTheLastSlash) {
  EXPECT_EQ(lastElement("/static/docs"), "docs");
  EXPECT_EQ(lastElement("/docs/"), "docs");
  EXPECT_EQ(lastElement("/a.txt//"), "a.txt");
  EXPECT_EQ(lastElement("/"), "/");
  EXPECT_EQ(lastElement("//"), "/");
  // Only trailing slashes are dropped; a dot element is returned as it stands.
  EXPECT_EQ(lastElement("/./"), ".");
}

}  // namespace
}  // namespace sitesrv::staticfiles
