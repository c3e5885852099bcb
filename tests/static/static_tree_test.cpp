/*
 * Calls the static tree directly, with no connection, and checks the status, the header fields and
 * the body it hands to the writer. A test lays out files with fixed modification times, sends
 * targets through the fixture's serve, and compares the recorded answer, often with the fields
 * joined into one string. Conditions and single ranges run as a table of parameterised cases, each
 * on a site of its own. One test replaces the recording writer with one that throws in the middle
 * of the copy, to check that a multipart answer can be unwound. Paths are relative, so the tests
 * depend on the working directory that the fixture sets.
 */
#include "static/static_tree.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <stdexcept>
#include <string>

#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"
#include "static/site_fixture.h"
#include "support/file_modes.h"

namespace sitesrv::staticfiles {
namespace {

using sitesrv::testing::withoutFileModeOverride;
using testing::kFileDate;
using testing::kFileSeconds;
using testing::RecordingWriter;
using StaticTreeTest = testing::SiteFixture;

// Every field a handler set, as "Name: value" lines in order of arrival.
std::string fieldsOf(const http::HeaderMap& h) {
  // The result is compared as a single string, so an extra field, a missing one or a different
  // order fails a test, not just a wrong value.
  std::string out;
  for (const http::HeaderMap::Entry& e : h.entries())
    out.append(e.name).append(": ").append(e.value).append("\n");
  return out;
}

TEST_F(StaticTreeTest, ServesAFileWithTypeLengthRangesAndWholeSecondLastModified) {
  file("hello.txt", "hello");
  // The query takes no part in finding the file. The file is stamped 0.9 s past the second, and
  // the date below shows that fraction dropped, not rounded up to 22:13:21.
  RecordingWriter w = serve("/static/hello.txt?v=1");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(fieldsOf(w.sent),
            "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\n"
            "Content-Type: text/plain; charset=utf-8\n"
            "Accept-Ranges: bytes\n"
            "Content-Length: 5\n");
  EXPECT_EQ(w.body, "hello");
}

TEST_F(StaticTreeTest, AnswersHeadLikeGetWithoutBodyAndOtherMethodsLikeGet) {
  file("hello.txt", "hello");
  RecordingWriter get = serve("/static/hello.txt");
  // HEAD must announce the same fields as GET, Content-Length: 5 included, though its body stays
  // empty. BREW is no registered method, yet it gets the file too: the tree does not refuse a
  // method.
  RecordingWriter head = serve("/static/hello.txt", {}, "HEAD");
  RecordingWriter post = serve("/static/hello.txt", {}, "POST");
  RecordingWriter other = serve("/static/hello.txt", {}, "BREW");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(fieldsOf(head.sent), fieldsOf(get.sent));
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(post.body, "hello");
  EXPECT_EQ(other.body, "hello");
}

TEST_F(StaticTreeTest, TakesTheMediaTypeFromTheExtensionExactThenLowerCase) {
  // The upper-case names match only once the extension is in lower case. For archive.tar.gz the
  // last extension alone decides, so the type is that of gz.
  const std::pair<const char*, const char*> cases[] = {
      {"style.CSS", "text/css; charset=utf-8"},
      {"archive.tar.gz", "application/gzip"},
      {"clip.webm", "audio/webm"},
      {"page.HTML", "text/html; charset=utf-8"},
  };
  for (const auto& [name, type] : cases) {
    // The two control bytes would be sniffed as binary data, so a text type here can only have
    // come from the name.
    file(name, "\x01\x02");
    EXPECT_EQ(serve(std::string("/static/") + name).sent.get("Content-Type"), type) << name;
  }
}

TEST_F(StaticTreeTest, SniffsAFileWithoutKnownExtensionAndStillSendsItWhole) {
  // The replacement is as long as what it replaces, so the text stays 600 bytes: the tag and 594
  // times x. Sniffing reads from the start of the file; without going back afterwards, the body
  // would lack those bytes and differ from the text.
  std::string text(600, 'x');
  text.replace(0, 6, "<html>");
  file("page", text);
  file("notes.unknown-ext", "plain words");
  file("empty", "");
  RecordingWriter page = serve("/static/page");
  EXPECT_EQ(page.sent.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body, text);
  EXPECT_EQ(serve("/static/notes.unknown-ext").sent.get("Content-Type"),
            "text/plain; charset=utf-8");
  // With no bytes to look at, sniffing settles on plain text, and the answer is an ordinary 200 of
  // length zero.
  RecordingWriter empty = serve("/static/empty");
  EXPECT_EQ(empty.sent.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(empty.sent.get("Content-Length"), "0");
}

TEST_F(StaticTreeTest, LeavesOutLastModifiedForTheEpoch) {
  // A modification time of exactly zero counts as unknown. Compared as a real date, 1970 is older
  // than the 2023 date in the request and the answer would be 304; instead the condition is
  // ignored and the file is sent.
  file("old.txt", "x", 0, 0);
  RecordingWriter w = serve("/static/old.txt", {{"If-Modified-Since", kFileDate}});
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.sent.has("Last-Modified"));
}

// The name only labels a failed check. The target is a std::string because one case builds its
// target at run time.
struct FailureCase {
  const char* name;
  std::string target;
  int status;
  const char* body;
};

TEST_F(StaticTreeTest, AnswersEveryFailureClassWithItsErrorReply) {
  file("a.txt", "abc");
  // The link's target is resolved from the link's own directory, so it points at itself and
  // opening it fails with too many levels of links.
  std::filesystem::create_symlink("loop", "static/loop");
  // Only failures that mean "no such file" become 404, a path that runs through a plain file among
  // them. A name of 300 bytes is over the usual 255-byte limit for one name, and that error gives
  // 500, as the link loop does. In the prefix case %69 is the letter i, so the decoded path names
  // an existing file; the 404 shows that the prefix must be spelled out unescaped.
  const FailureCase cases[] = {
      {"missing", "/static/missing.txt", 404, "404 page not found\n"},
      {"through a file", "/static/a.txt/x", 404, "404 page not found\n"},
      {"invalid UTF-8", "/static/%FF", 404, "404 page not found\n"},
      {"NUL byte", "/static/a%00b", 404, "404 page not found\n"},
      {"escaped prefix letter", "/stat%69c/a.txt", 404, "404 page not found\n"},
      {"name too long", "/static/" + std::string(300, 'n'), 500, "500 Internal Server Error\n"},
      {"symlink loop", "/static/loop", 500, "500 Internal Server Error\n"},
  };
  for (const FailureCase& c : cases) {
    RecordingWriter w = serve(c.target);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    // Error replies carry just these two fields: neither Last-Modified nor Accept-Ranges may be
    // left over from the file.
    EXPECT_EQ(fieldsOf(w.sent),
              "Content-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n")
        << c.name;
  }
}

TEST_F(StaticTreeTest, EscapedDotsAreCleanedAndStayInTheTree) {
  // Two files share the name x, one in the tree and one beside it in the site root, so the body
  // tells which was opened. Decoded, the target is /static/../x, which the file system would
  // resolve to the outer one; the dots must be resolved first and stop at the root of the tree.
  file("x", "inside");
  std::ofstream("x") << "outside";
  RecordingWriter w = serve("/static/%2E%2E/x");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "inside");
}

TEST_F(StaticTreeTest, FollowsASymbolicLinkOutOfTheTree) {
  std::ofstream("outside.txt") << "outside";
  // The link needs the absolute path: a relative "outside.txt" would be looked up inside static.
  // Unlike dots in a URL, links are not confined to the tree.
  std::filesystem::create_symlink(site_ / "outside.txt", "static/link.txt");
  EXPECT_EQ(serve("/static/link.txt").body, "outside");
}

TEST_F(StaticTreeTest, WithoutATreeEveryPathIsNotFoundButIndexStillRedirects) {
  // This removal works because the fixture leaves the directory empty. The redirect for index.html
  // is decided from the path alone, before a file is looked for, so it still answers 301.
  std::filesystem::remove("static");
  EXPECT_EQ(serve("/static/").status, 404);
  EXPECT_EQ(serve("/static/a/b").status, 404);
  EXPECT_EQ(serve("/static/index.html").status, 301);
}

// The location is the exact value of the header, relative to the target's own URL.
struct RedirectCase {
  std::string target;
  std::string location;
};

TEST_F(StaticTreeTest, RedirectsToTheCanonicalUrlWithARelativeLocation) {
  dir("docs");
  file("a.txt", "abc");
  // Creates the directory "sp ace" as the parent of f; the case below asks for the directory, not
  // the file.
  file("sp ace/f", "x");
  // A client resolves each location against the URL it asked for: from /static/docs, "docs/" leads
  // to /static/docs/; from /static/a.txt/, "../a.txt" leads to /static/a.txt; from
  // /static/docs/index.html, "./" leads to /static/docs/. The query is carried over as received,
  // with %20 still escaped, while the name in the path comes out decoded, as "sp ace/" shows.
  const RedirectCase cases[] = {
      {"/static/docs", "docs/"},
      {"/static/docs?v=1", "docs/?v=1"},
      {"/static/a.txt/", "../a.txt"},
      {"/static/a.txt/?q=%20", "../a.txt?q=%20"},
      {"/static/index.html", "./"},
      {"/static/docs/index.html", "./"},
      {"/static/nowhere/index.html?x", "./?x"},
      {"/static/sp%20ace", "sp ace/"},
  };
  for (const RedirectCase& c : cases) {
    RecordingWriter w = serve(c.target);
    EXPECT_EQ(w.status, 301) << c.target;
    EXPECT_EQ(fieldsOf(w.sent), "Location: " + c.location + "\n") << c.target;
    EXPECT_EQ(w.body, "") << c.target;
  }
  // The redirect needs a whole last segment spelled index.html in lower case. These two names miss
  // that and are looked up as ordinary files, which do not exist.
  EXPECT_EQ(serve("/static/xindex.html").status, 404);
  EXPECT_EQ(serve("/static/INDEX.HTML").status, 404);
}

TEST_F(StaticTreeTest, ATreeThatIsAFileCannotBeTraversed) {
  std::filesystem::remove("static");
  std::ofstream("static") << "not a directory";
  // The root opens, but a target ending in a slash asks for a directory, hence the 500 with its
  // own message. A path below it fails like any path through a plain file, with 404.
  RecordingWriter root = serve("/static/");
  EXPECT_EQ(root.status, 500);
  EXPECT_EQ(root.body, "http: attempting to traverse a non-directory\n");
  EXPECT_EQ(serve("/static/x").status, 404);
}

TEST_F(StaticTreeTest, ServesTheIndexFileOfADirectoryWithItsOwnConditionsAndRanges) {
  // The index is stamped a minute later than the usual time, so 22:14:20 in the answer proves that
  // the date is the index file's and not the directory's.
  file("docs/index.html", "<p>docs</p>", kFileSeconds + 60, 0);
  RecordingWriter w = serve("/static/docs/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(fieldsOf(w.sent),
            "Last-Modified: Tue, 14 Nov 2023 22:14:20 GMT\n"
            "Content-Type: text/html; charset=utf-8\n"
            "Accept-Ranges: bytes\n"
            "Content-Length: 11\n");
  EXPECT_EQ(w.body, "<p>docs</p>");
  // Bytes 0 to 2 are the opening tag, so 3-6 selects the four letters of docs out of 11 bytes.
  RecordingWriter part = serve("/static/docs/", {{"Range", "bytes=3-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "docs");
  EXPECT_EQ(serve("/static/docs/", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:14:20 GMT"}}).status,
            304);
}

// The fixed opening of every listing; the entries follow, one link to a line, and then the closing
// pre tag.
constexpr const char* kPageStart =
    "<!doctype html>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<pre>\n";

TEST_F(StaticTreeTest, ListsADirectoryWithoutRangesOrEntityTagConditions) {
  // Created out of order on purpose of the check: the listing must sort by byte value, which puts
  // A before the lower-case names. In the link the space becomes %20 and the ampersand stays,
  // while in the visible text the ampersand becomes an entity.
  file("list/b", "");
  file("list/A", "");
  file("list/a b&c", "");
  dir("list/c");
  // The target is relative to static/list, so d leads to the directory c. It is still listed
  // without a slash, since the listing goes by the entry itself and does not follow the link.
  std::filesystem::create_symlink("c", "static/list/d");
  // Must come after the last entry is made: creating an entry changes the directory's modification
  // time.
  testing::SiteFixture::setTime("static/list", testing::kFileSeconds, 0);
  // For a file, this range would give 206 and this condition 304. A listing ignores both and sends
  // neither Accept-Ranges nor Content-Length.
  RecordingWriter w = serve("/static/list/", {{"Range", "bytes=0-0"}, {"If-None-Match", "*"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(fieldsOf(w.sent),
            "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\n"
            "Content-Type: text/html; charset=utf-8\n");
  EXPECT_EQ(w.body, std::string(kPageStart) +
                        "<a href=\"A\">A</a>\n"
                        "<a href=\"a%20b&c\">a b&amp;c</a>\n"
                        "<a href=\"b\">b</a>\n"
                        "<a href=\"c/\">c/</a>\n"
                        "<a href=\"d\">d</a>\n"
                        "</pre>\n");
}

TEST_F(StaticTreeTest, ListsAnEmptyTreeAndRevalidatesWithoutLastModified) {
  testing::SiteFixture::setTime("static", testing::kFileSeconds, 0);
  RecordingWriter w = serve("/static/");
  EXPECT_EQ(w.body, std::string(kPageStart) + "</pre>\n");
  // An equal date is enough for 304. The answer has no fields at all, whereas a 304 for a file
  // repeats Last-Modified.
  RecordingWriter again = serve("/static/", {{"If-Modified-Since", kFileDate}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(fieldsOf(again.sent), "");
}

TEST_F(StaticTreeTest, ListsAnIndexHtmlThatIsADirectoryInItsPlace) {
  // The helper creates missing parents, so index.html becomes a directory here. The listing shows
  // inner.txt, so it is that directory's content and not that of docs, which would show
  // index.html/.
  file("docs/index.html/inner.txt", "x");
  RecordingWriter w = serve("/static/docs/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, std::string(kPageStart) + "<a href=\"inner.txt\">inner.txt</a>\n</pre>\n");
}

TEST_F(StaticTreeTest, ServesASymlinkedDirectoryAsADirectory) {
  file("real/f.txt", "x");
  std::filesystem::create_symlink("real", "static/alias");
  // Asked for directly, the link is followed and redirected like a real directory, although a
  // listing shows such a link without a slash.
  EXPECT_EQ(serve("/static/alias").sent.get("Location"), "alias/");
  EXPECT_EQ(serve("/static/alias/").body,
            std::string(kPageStart) + "<a href=\"f.txt\">f.txt</a>\n</pre>\n");
}

// The name does more than label the case: it becomes part of the test's name, and a name beginning
// with "Empty" selects the empty file.
struct ConditionalCase {
  const char* name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> fields;
  int status;
  std::string body;
  std::string sentFields;
};

// What the test list shows for a case: the request's method and fields.
void PrintTo(const ConditionalCase& c, std::ostream* os) {
  *os << c.method;
  for (const auto& [name, value] : c.fields)
    *os << ", " << name << ": " << value;
}

// The fixture is set up anew for each case, so no case sees files left by another.
class StaticTreeConditionalTest : public testing::SiteFixture,
                                  public ::testing::WithParamInterface<ConditionalCase> {};

// The fields of a full answer for abc.txt. Cases in which a range or condition is ignored expect
// exactly these. No entity tag is among them, which is why If-Match with a tag cannot match, while
// the star does.
constexpr const char* kWholeFields =
    "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\n"
    "Content-Type: text/plain; charset=utf-8\n"
    "Accept-Ranges: bytes\n"
    "Content-Length: 3\n";

// Dates are compared in whole seconds: the file's time is 0.9 s past 22:13:20, yet
// If-Unmodified-Since with 22:13:20 passes, and 22:13:19 gives 412.
TEST_P(StaticTreeConditionalTest, AnswersTheConditionOrRange) {
  const ConditionalCase& c = GetParam();
  file("abc.txt", "abc");
  file("empty.txt", "");
  std::string target =
      std::string(c.name).find("Empty") == 0 ? "/static/empty.txt" : "/static/abc.txt";
  RecordingWriter w = serve(target, c.fields, c.method);
  EXPECT_EQ(w.status, c.status);
  EXPECT_EQ(w.body, c.body);
  EXPECT_EQ(fieldsOf(w.sent), c.sentFields);
}

// The only field that a 304 or 412 keeps. It has to be a std::string because the range cases
// append further fields with +, which two literals do not allow.
const std::string kLastModified = "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT\n";
const std::string kErrorFields =
    "Content-Type: text/plain; charset=utf-8\nX-Content-Type-Options: nosniff\n";

// With abc as the file, bytes=-5 is cut to 0-2/3 and bytes=5- starts past the end, so 416. The
// ranges 0-1,0-1 add up to 4 bytes, more than the file's 3, so the whole file is sent. If-Range
// lets a range through only on an exact date and counts for GET, not for POST. If-None-Match with
// a star gives 304 for HEAD but 412 for POST. On the empty file a range is ignored and the answer
// is 200.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaticTreeConditionalTest,
    ::testing::Values(
        ConditionalCase{"IfMatchStar", "GET", {{"If-Match", "*"}}, 200, "abc", kWholeFields},
        ConditionalCase{"IfMatchTag", "GET", {{"If-Match", "\"a\""}}, 412, "", kLastModified},
        ConditionalCase{"IfUnmodifiedSinceBefore",
                        "GET",
                        {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}},
                        412,
                        "",
                        kLastModified},
        ConditionalCase{"IfUnmodifiedSinceSameSecond",
                        "GET",
                        {{"If-Unmodified-Since", kFileDate}},
                        200,
                        "abc",
                        kWholeFields},
        ConditionalCase{
            "IfNoneMatchStarPost", "POST", {{"If-None-Match", "*"}}, 412, "", kLastModified},
        ConditionalCase{
            "IfNoneMatchStarHead", "HEAD", {{"If-None-Match", "*"}}, 304, "", kLastModified},
        ConditionalCase{"IfModifiedSinceSame",
                        "GET",
                        {{"If-Modified-Since", kFileDate}},
                        304,
                        "",
                        kLastModified},
        ConditionalCase{"IfModifiedSincePost",
                        "POST",
                        {{"If-Modified-Since", kFileDate}},
                        200,
                        "abc",
                        kWholeFields},
        ConditionalCase{"FirstByte",
                        "GET",
                        {{"Range", "bytes=0-0"}},
                        206,
                        "a",
                        kLastModified + "Content-Type: text/plain; charset=utf-8\n"
                                        "Content-Range: bytes 0-0/3\n"
                                        "Accept-Ranges: bytes\n"
                                        "Content-Length: 1\n"},
        ConditionalCase{"SuffixLongerThanFile",
                        "GET",
                        {{"Range", "bytes=-5"}},
                        206,
                        "abc",
                        kLastModified + "Content-Type: text/plain; charset=utf-8\n"
                                        "Content-Range: bytes 0-2/3\n"
                                        "Accept-Ranges: bytes\n"
                                        "Content-Length: 3\n"},
        ConditionalCase{"StartPastEnd",
                        "GET",
                        {{"Range", "bytes=5-"}},
                        416,
                        "invalid range: failed to overlap\n",
                        "Content-Type: text/plain; charset=utf-8\nContent-Range: bytes */3\n"
                        "X-Content-Type-Options: nosniff\n"},
        ConditionalCase{"ZeroSuffix",
                        "GET",
                        {{"Range", "bytes=-0"}},
                        416,
                        "invalid range: failed to overlap\n",
                        "Content-Type: text/plain; charset=utf-8\nContent-Range: bytes */3\n"
                        "X-Content-Type-Options: nosniff\n"},
        ConditionalCase{
            "Malformed", "GET", {{"Range", "bytes=x-y"}}, 416, "invalid range\n", kErrorFields},
        ConditionalCase{
            "OtherUnit", "GET", {{"Range", "items=0-1"}}, 416, "invalid range\n", kErrorFields},
        ConditionalCase{
            "SumOverSize", "GET", {{"Range", "bytes=0-1,0-1"}}, 200, "abc", kWholeFields},
        ConditionalCase{"StrayCommaAndSpaces",
                        "GET",
                        {{"Range", "bytes= 1-1 ,"}},
                        206,
                        "b",
                        kLastModified + "Content-Type: text/plain; charset=utf-8\n"
                                        "Content-Range: bytes 1-1/3\n"
                                        "Accept-Ranges: bytes\n"
                                        "Content-Length: 1\n"},
        ConditionalCase{"RangeOnPostIgnoresIfRange",
                        "POST",
                        {{"Range", "bytes=2-"}, {"If-Range", "\"x\""}},
                        206,
                        "c",
                        kLastModified + "Content-Type: text/plain; charset=utf-8\n"
                                        "Content-Range: bytes 2-2/3\n"
                                        "Accept-Ranges: bytes\n"
                                        "Content-Length: 1\n"},
        ConditionalCase{"IfRangeTagSendsWhole",
                        "GET",
                        {{"Range", "bytes=0-0"}, {"If-Range", "\"x\""}},
                        200,
                        "abc",
                        kWholeFields},
        ConditionalCase{"IfRangeExactDate",
                        "GET",
                        {{"Range", "bytes=0-0"}, {"If-Range", kFileDate}},
                        206,
                        "a",
                        kLastModified + "Content-Type: text/plain; charset=utf-8\n"
                                        "Content-Range: bytes 0-0/3\n"
                                        "Accept-Ranges: bytes\n"
                                        "Content-Length: 1\n"},
        ConditionalCase{"IfRangeOtherDate",
                        "GET",
                        {{"Range", "bytes=0-0"}, {"If-Range", "Tue, 14 Nov 2023 22:13:21 GMT"}},
                        200,
                        "abc",
                        kWholeFields},
        ConditionalCase{"EmptyFileSuffix",
                        "GET",
                        {{"Range", "bytes=-1"}},
                        200,
                        "",
                        kLastModified + "Content-Type: text/plain; charset=utf-8\n"
                                        "Accept-Ranges: bytes\n"
                                        "Content-Length: 0\n"},
        ConditionalCase{"EmptyFileFromZero",
                        "GET",
                        {{"Range", "bytes=0-"}},
                        200,
                        "",
                        kLastModified + "Content-Type: text/plain; charset=utf-8\n"
                                        "Accept-Ranges: bytes\n"
                                        "Content-Length: 0\n"}),
    [](const ::testing::TestParamInfo<ConditionalCase>& info) {
      // GoogleTest requires these names to be unique and made of letters, digits and underscores,
      // so a new case must not have spaces or dashes in its name.
      return std::string(info.param.name);
    });

// A writer whose copy takes one read of the body and then throws, as a connection task does
// when it is unwound in the middle of an answer.
class ThrowingWriter final : public server::ResponseWriter {
 public:
  http::HeaderMap& header() override { return header_; }
  void writeHeader(int, server::CallSite = server::CallSite::here()) override {
    // Kept when the head is written, since the type holds the random boundary that the test needs
    // to rebuild the expected bytes.
    type = header_.get("Content-Type");
  }
  Result<size_t> write(std::string_view bytes) override { return bytes.size(); }
  Result<int64_t> copyFrom(server::ByteSource& source, int64_t) override {
    // Smaller than the head of the first part, so the single read stops before any file data and
    // the throw leaves the source with most of its answer still to give.
    char buf[100];
    Result<size_t> n = source.read(buf, sizeof buf);
    if (n) taken.assign(buf, *n);
    throw std::runtime_error("unwound");
  }

  std::string type;
  std::string taken;

 private:
  http::HeaderMap header_;
};

// Nothing of a multipart answer may outlive the frame that is unwound through it: the task
// goes on with other work on the same stack, which overwrites that frame (under ASan with
// detect_stack_use_after_return, any later use of it is reported).
TEST_F(StaticTreeTest, AMultipartAnswerUnwoundByAThrowingWriterLeavesNothingRunning) {
  // The two ranges take 100000 bytes each. Their sum equals the file size and does not exceed it,
  // so the answer is still multipart and not the whole file.
  file("big.txt", std::string(200000, 'z'));
  runtime::Runtime rt(1);
  std::vector<std::pair<std::string, std::string>> taken;  // type and bytes of each answer
  runtime::testing::runOnTask(rt, [&] {
    for (int round = 0; round < 3; ++round) {
      // Declared outside the try block so that what it recorded can still be read after the
      // exception has been caught.
      ThrowingWriter w;
      try {
        serveTo(w, "/static/big.txt", {{"Range", "bytes=0-99999,100000-"}});
        ADD_FAILURE() << "the writer's exception did not pass";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "unwound");
      }
      taken.emplace_back(w.type, w.taken);
      runtime::sleep(std::chrono::milliseconds(5));  // other tasks of this worker may run
      // A complete multipart answer on the same stack, right after the unwound one: it reuses the
      // space of the dead frames and shows that the tree still works.
      RecordingWriter next = serve("/static/big.txt", {{"Range", "bytes=0-0,5-5"}});
      EXPECT_EQ(next.status, 206);
    }
  });
  const std::string prefix = "multipart/byteranges; boundary=";
  for (const auto& [type, bytes] : taken) {
    ASSERT_EQ(type.substr(0, prefix.size()), prefix);
    // The first delimiter opens the body, so no line break precedes it. With a 60-character
    // boundary, delimiter and line break take 64 bytes and the Content-Range text 35, so the 100
    // bytes compared end with the carriage return after it.
    std::string head = "--" + type.substr(prefix.size()) +
                       "\r\nContent-Range: bytes 0-99999/200000\r\n"
                       "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    EXPECT_EQ(bytes, head.substr(0, 100));
  }
}

TEST_F(StaticTreeTest, AnnouncesTheExactMultipartLengthForHead) {
  file("abc.txt", "abc");
  // The ranges cover 2 of the 3 bytes, so they are not dropped in favour of the whole file. The
  // second request differs in nothing, so a different type can only come from its boundary.
  RecordingWriter first = serve("/static/abc.txt", {{"Range", "bytes=0-0,2-2"}}, "HEAD");
  RecordingWriter second = serve("/static/abc.txt", {{"Range", "bytes=0-0,2-2"}}, "HEAD");
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(first.body, "");
  std::string type(first.sent.get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(second.sent.get("Content-Type"), type);  // a fresh boundary every time
  // The body that GET would send, rebuilt to check the announced length: 136 bytes up to and
  // including a, 138 more up to and including c, and 68 for the closing delimiter, 342 in all.
  std::string body = "--" + boundary +
                     "\r\nContent-Range: bytes 0-0/3\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\na\r\n--" +
                     boundary +
                     "\r\nContent-Range: bytes 2-2/3\r\nContent-Type: text/plain; "
                     "charset=utf-8\r\n\r\nc\r\n--" +
                     boundary + "--\r\n";
  EXPECT_EQ(first.sent.get("Content-Length"), std::to_string(body.size()));
  // In a multipart answer the range is stated in each part and not in the head of the response.
  EXPECT_FALSE(first.sent.has("Content-Range"));
}

TEST_F(StaticTreeTest, ANamedPipeNeverBlocksTheWorker) {
  // Nobody opens these pipes for writing, so a plain blocking open for reading would wait forever
  // and hang the test. The extension of the first settles its type without a read, and its size is
  // zero. The second has to be sniffed, which needs a seek that a pipe cannot do, hence the 500.
  ASSERT_EQ(::mkfifo("static/pipe.txt", 0644), 0);
  ASSERT_EQ(::mkfifo("static/pipe", 0644), 0);
  RecordingWriter typed = serve("/static/pipe.txt");
  EXPECT_EQ(typed.status, 200);
  EXPECT_EQ(typed.sent.get("Content-Length"), "0");
  RecordingWriter sniffed = serve("/static/pipe");
  EXPECT_EQ(sniffed.status, 500);
  EXPECT_EQ(sniffed.body, "seeker can't seek\n");
}

TEST_F(StaticTreeTest, AnswersForbiddenForAnUnreadableFileAndListsPastAnUnreadableIndex) {
  file("secret.txt", "s");
  file("docs/index.html", "i");
  // Modes are taken away only after the files are written. Removing a file needs rights on its
  // directory and not on the file itself, so the fixture can still clean up.
  std::filesystem::permissions("static/secret.txt", std::filesystem::perms::none);
  std::filesystem::permissions("static/docs/index.html", std::filesystem::perms::none);
  // A process with CAP_DAC_OVERRIDE, such as root, reads files whatever their mode, so the
  // requests must run without it. An unreadable file asked for by name is 403, but an unreadable
  // index makes the directory fall back to its listing, which names the index.
  int result = withoutFileModeOverride([this] {
    RecordingWriter denied = serve("/static/secret.txt");
    RecordingWriter listed = serve("/static/docs/");
    return denied.status == 403 && denied.body == "403 Forbidden\n" && listed.status == 200 &&
           listed.body ==
               std::string(kPageStart) + "<a href=\"index.html\">index.html</a>\n</pre>\n";
  });
  if (result < 0) GTEST_SKIP() << "cannot drop CAP_DAC_OVERRIDE here";
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace sitesrv::staticfiles
