// Directories through the server: canonical-URL redirects, a directory's index.html, and
// listings with their encoding, framing and revalidation.

#include <filesystem>
#include <ostream>
#include <string>

#include "static/served_tree.h"

namespace sitesrv::staticfiles::integration {
namespace {

constexpr std::string_view kPageStart =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
constexpr std::string_view kPageEnd = "</pre>\n";
// The stamp of the directories listed here, apart from the files' one.
constexpr int64_t kDirectorySeconds = 1600000000;
constexpr std::string_view kDirectoryDate = "Sun, 13 Sep 2020 12:26:40 GMT";

std::string page(std::string_view lines) {
  return std::string(kPageStart) + std::string(lines) + std::string(kPageEnd);
}

// A listing of at most 2,048 bytes, which the server frames with its exact length.
std::string listingResponse(std::string_view body, bool withBody = true) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nLast-Modified: " +
                    std::string(kDirectoryDate) +
                    "\r\nDate: <date>\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n";
  if (withBody) out.append(body);
  return out;
}

std::string redirectResponse(std::string_view location) {
  return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + std::string(location) +
         "\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
}

class DirectoriesTest : public ServedTree {
 protected:
  // Stamps a directory after its entries are in place, since adding them touches it.
  void stampDirectory(std::string_view name) const { setTime(path(name), kDirectorySeconds, 0); }
};

struct RedirectCase {
  const char* name;
  std::string target;
  std::string location;
};

void PrintTo(const RedirectCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.target);
}

class RedirectTest : public DirectoriesTest, public ::testing::WithParamInterface<RedirectCase> {};

// The site: static/docs/, static/a/docs/, static/my docs/ and static/abc.txt.
TEST_P(RedirectTest, RedirectsToTheCanonicalUrlRelatively) {
  directory("docs");
  directory("a/docs");
  directory("my docs");
  file("abc.txt", "abc");
  EXPECT_EQ(maskDate(get(GetParam().target).raw), redirectResponse(GetParam().location));
}

INSTANTIATE_TEST_SUITE_P(
    Redirects, RedirectTest,
    ::testing::Values(RedirectCase{"DirectoryGainsItsSlash", "/static/docs", "docs/"},
                      RedirectCase{"NestedDirectoryGainsItsSlash", "/static/a/docs", "docs/"},
                      RedirectCase{"QueryCarriedOver", "/static/docs?v=1&w", "docs/?v=1&w"},
                      RedirectCase{"DecodedNameNotEscapedAgain", "/static/my%20docs", "my docs/"},
                      RedirectCase{"FileLosesItsSlash", "/static/abc.txt/", "../abc.txt"},
                      RedirectCase{"FileLosesItsSlashKeepingTheQuery", "/static/abc.txt/?v=1",
                                   "../abc.txt?v=1"},
                      RedirectCase{"RootIndex", "/static/index.html", "./"},
                      RedirectCase{"DirectoryIndex", "/static/docs/index.html", "./"},
                      RedirectCase{"IndexOfNothing", "/static/none/index.html?x", "./?x"}),
    [](const ::testing::TestParamInfo<RedirectCase>& info) {
      return std::string(info.param.name);
    });

// The redirect target is the decoded name, not escaped again; the line breaks a name may hold
// must still not end the Location line and start a field of the client's choosing.
TEST_F(DirectoriesTest, NeverLetsADecodedNameBreakTheRedirectHead) {
  directory("x\r\nSet-Cookie: a=b");
  EXPECT_EQ(maskDate(get("/static/x%0D%0ASet-Cookie:%20a=b").raw),
            redirectResponse("x  Set-Cookie: a=b/"));
}

TEST_F(DirectoriesTest, ServesNamesThatOnlyResembleTheIndexAsFiles) {
  file("xindex.html", "x");
  file("INDEX.HTML", "X");
  EXPECT_EQ(get("/static/xindex.html").body, "x");
  EXPECT_EQ(get("/static/INDEX.HTML").body, "X");
}

TEST_F(DirectoriesTest, ServesTheIndexInPlaceOfTheDirectoryWithItsOwnDateAndRanges) {
  file("docs/index.html", "<p>hi</p>");
  file("docs/other.txt", "o");
  const std::string lastModified = "Last-Modified: " + std::string(kFileDate) + "\r\n";
  EXPECT_EQ(maskDate(get("/static/docs/").raw),
            "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 9\r\n"
            "Content-Type: text/html; charset=utf-8\r\n" +
                lastModified + "Date: <date>\r\n\r\n<p>hi</p>");
  file("index.html", "root");
  EXPECT_EQ(get("/static/").body, "root");
  EXPECT_EQ(maskDate(get("/static/docs/", "Range: bytes=0-2\r\n").raw),
            "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Length: 3\r\n"
            "Content-Range: bytes 0-2/9\r\nContent-Type: text/html; charset=utf-8\r\n" +
                lastModified + "Date: <date>\r\n\r\n<p>");
}

// Byte order puts upper case first and ignores the slash of a directory; links are
// percent-encoded but for the path characters, text is HTML-escaped and otherwise raw.
TEST_F(DirectoriesTest, ListsEntriesInByteOrderWithEncodedLinksAndEscapedText) {
  for (const char* name : {"b", "A", "a", "a b.txt", "x&y", "100%.txt", "q?.txt", "a:b",
                           "\xC3\xA9t\xC3\xA9.txt", "<i>.txt", "it's", ".dot"}) {
    file(std::string("list/") + name, "");
  }
  directory("list/c");
  std::filesystem::create_symlink("c", path("list/link"));
  stampDirectory("list");
  const std::string body = page(
      "<a href=\".dot\">.dot</a>\n"
      "<a href=\"100%25.txt\">100%.txt</a>\n"
      "<a href=\"%3Ci%3E.txt\">&lt;i&gt;.txt</a>\n"
      "<a href=\"A\">A</a>\n"
      "<a href=\"a\">a</a>\n"
      "<a href=\"a%20b.txt\">a b.txt</a>\n"
      "<a href=\"./a:b\">a:b</a>\n"
      "<a href=\"b\">b</a>\n"
      "<a href=\"c/\">c/</a>\n"
      "<a href=\"it%27s\">it&#39;s</a>\n"
      "<a href=\"link\">link</a>\n"
      "<a href=\"q%3F.txt\">q?.txt</a>\n"
      "<a href=\"x&y\">x&amp;y</a>\n"
      "<a href=\"%C3%A9t%C3%A9.txt\">\xC3\xA9t\xC3\xA9.txt</a>\n");
  EXPECT_EQ(maskDate(get("/static/list/").raw), listingResponse(body));

  // HEAD: the head that GET gets, the length included, and no body on the kept connection.
  RawClient client(port());
  ASSERT_TRUE(client.send(request("/static/list/", "", "HEAD")));
  EXPECT_EQ(maskDate(client.readResponse(/*noBody=*/true).raw), listingResponse(body, false));
  ASSERT_TRUE(client.send(request("/static/list/", "", "POST")));
  EXPECT_EQ(maskDate(client.readResponse().raw), listingResponse(body));
}

TEST_F(DirectoriesTest, ListsAnEmptyDirectoryAndTheTreeRoot) {
  directory("empty");
  stampDirectory("empty");
  EXPECT_EQ(maskDate(get("/static/empty/").raw), listingResponse(page("")));
  file("top.txt", "t");
  setTime("static", kDirectorySeconds, 0);
  EXPECT_EQ(
      maskDate(get("/static/").raw),
      listingResponse(page("<a href=\"empty/\">empty/</a>\n<a href=\"top.txt\">top.txt</a>\n")));
}

// An index.html that is itself a directory is listed under the URL that was asked for.
TEST_F(DirectoriesTest, ListsAnIndexThatIsADirectory) {
  file("docs/index.html/inner.txt", "i");
  file("docs/outer.txt", "o");
  stampDirectory("docs/index.html");
  EXPECT_EQ(maskDate(get("/static/docs/").raw),
            listingResponse(page("<a href=\"inner.txt\">inner.txt</a>\n")));
}

TEST_F(DirectoriesTest, RevalidatesAListingByItsDateAlone) {
  file("docs/a.txt", "a");
  stampDirectory("docs");
  const std::string listing = listingResponse(page("<a href=\"a.txt\">a.txt</a>\n"));
  // The 304 of a listing carries no Last-Modified: it is set only for a listing that is sent.
  EXPECT_EQ(
      maskDate(
          get("/static/docs/", "If-Modified-Since: " + std::string(kDirectoryDate) + "\r\n").raw),
      "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n");
  EXPECT_EQ(
      maskDate(get("/static/docs/", "If-Modified-Since: Sun, 13 Sep 2020 12:26:39 GMT\r\n").raw),
      listing);
  for (const char* ignored : {"If-None-Match: *\r\n", "If-Match: \"x\"\r\n", "Range: bytes=0-0\r\n",
                              "If-Unmodified-Since: Thu, 01 Jan 1970 00:00:01 GMT\r\n"}) {
    EXPECT_EQ(maskDate(get("/static/docs/", ignored).raw), listing) << ignored;
  }
}

// Past the 2,048-byte response buffer the listing's length is not known when its head goes:
// chunked for HTTP/1.1 and ended by the close for HTTP/1.0; for HEAD neither framing, on a
// connection that stays open.
TEST_F(DirectoriesTest, ChunksALongListingOrEndsItByTheCloseAndSendsHeadWithoutFraming) {
  std::string lines;
  for (int i = 0; i < 100; ++i) {
    std::string name = "entry-" + std::to_string(1000 + i) + ".txt";
    file("many/" + name, "");
    lines += "<a href=\"" + name + "\">" + name + "</a>\n";
  }
  stampDirectory("many");
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Last-Modified: " +
      std::string(kDirectoryDate) + "\r\nDate: <date>\r\n";
  RawClient client(port());
  ASSERT_TRUE(client.send(request("/static/many/")));
  ClientResponse got = client.readResponse();
  ASSERT_TRUE(got.complete);
  EXPECT_EQ(maskDate(got.head), head + "Transfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(got.body, page(lines));
  ASSERT_GT(got.body.size(), 2048u);

  ASSERT_TRUE(client.send(request("/static/many/", "", "HEAD")));
  EXPECT_EQ(maskDate(client.readResponse(/*noBody=*/true).raw), head + "\r\n");
  ASSERT_TRUE(client.send(request("/static/many/entry-1000.txt", "", "HEAD")));
  EXPECT_EQ(client.readResponse(/*noBody=*/true).status, 200);

  // HTTP/1.0 has no chunks: the close ends the body, even for a client that asked to keep
  // the connection; a HEAD answer has no body to end and keeps it.
  const std::string head10 = "HTTP/1.0" + head.substr(std::string_view("HTTP/1.1").size());
  RawClient old(port());
  ASSERT_TRUE(old.send("HEAD /static/many/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(maskDate(old.readResponse(/*noBody=*/true).raw),
            head10 + "Connection: keep-alive\r\n\r\n");
  ASSERT_TRUE(old.send("GET /static/many/ HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(maskDate(old.readUntilClose()), head10 + "\r\n" + page(lines));
  EXPECT_TRUE(peerHasClosed(old.fd()));
}

}  // namespace
}  // namespace sitesrv::staticfiles::integration
