// The route table with the site's four routes: which handler a path reaches, and the exact
// redirects and refusals of the table itself.

#include "server/route_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_transport.h"
#include "support/test_server.h"

namespace sitesrv::server {
namespace {

using testing::LambdaHandler;

// Each route's handler answers with its own name and the path it was given.
std::shared_ptr<Handler> namedHandler(std::string name) {
  // The name is captured by value because the handler outlives this call.
  return std::make_shared<LambdaHandler>(
      [name](ResponseWriter& w, Request& r) { (void)w.write(name + " " + r.url.path); });
}

class SiteRoutes : public ::testing::Test {
 protected:
  // Fatal assertions cannot be used in a constructor, so a refused route is reported here and the
  // test still runs on.
  SiteRoutes() {
    EXPECT_TRUE(table_.addRoute("/", namedHandler("root")).ok());
    EXPECT_TRUE(table_.addRoute("/robots.txt", namedHandler("robots")).ok());
    EXPECT_TRUE(table_.addRoute("/*", namedHandler("star")).ok());
    EXPECT_TRUE(table_.addRoute("/static/", namedHandler("static")).ok());
  }
  // The body of the answer, or "307 <Location>" for a redirect, "<status>" otherwise.
  std::string answer(const std::string& requestLine) {
    Exchange ex = serveOverMemory(requestLine + "\r\nHost: a\r\n\r\n", table_);
    size_t headEnd = ex.output.find("\r\n\r\n");
    // The head keeps its closing blank line, so even the last header line is followed by the CRLF
    // that the Location lookup searches for.
    std::string head = ex.output.substr(0, headEnd + 4);
    std::string body = ex.output.substr(headEnd + 4);
    // "HTTP/1.1 " is nine characters long, so the number starts at offset 9 and atoi stops at the
    // space behind it.
    int status = std::atoi(head.c_str() + 9);
    if (status == 200) return body;
    if (status == 307) {
      // The searched text is 12 characters long with its leading CRLF, which puts the index on the
      // first character of the value.
      size_t at = head.find("\r\nLocation: ") + 12;
      return "307 " + head.substr(at, head.find("\r\n", at) - at);
    }
    return std::to_string(status);
  }
  RouteTable table_;
};

struct RouteCase {
  std::string requestLine;
  std::string answer;
};

// Covers decoding, cleaning and redirecting together. Matching compares decoded segments, so
// /robots%2Etxt reaches the robots route, but an escaped slash does not split a segment:
// /static%2Fcss is one segment, misses "/static/" and falls to the root handler, which sees the
// decoded path. Escaped dots are not cleaned away either, so /static/%2E%2E/x stays in the static
// subtree.
TEST_F(SiteRoutes, PathsReachTheirHandlersOrAreRedirected) {
  // Cleaning and the added slash take one redirect, not two: //static goes straight to /static/,
  // and /static/. is cleaned to /static before it gets its slash. The query travels along, but a
  // bare "?" is dropped. CONNECT paths are not cleaned, so //robots.txt reaches the root handler,
  // yet /static still gets its slash.
  const RouteCase cases[] = {
      {"GET / HTTP/1.1", "root /"},
      {"GET /index.html HTTP/1.1", "root /index.html"},
      {"GET /about/ HTTP/1.1", "root /about/"},
      {"GET /a/b/c HTTP/1.1", "root /a/b/c"},
      {"GET /robots.txt HTTP/1.1", "robots /robots.txt"},
      {"GET /robots.txt?x=1 HTTP/1.1", "robots /robots.txt"},
      {"GET /robots%2Etxt HTTP/1.1", "robots /robots.txt"},
      {"GET /robots.txt/ HTTP/1.1", "root /robots.txt/"},
      {"GET /ROBOTS.TXT HTTP/1.1", "root /ROBOTS.TXT"},
      {"GET /* HTTP/1.1", "star /*"},
      {"GET /%2A HTTP/1.1", "star /*"},
      {"GET /*/x HTTP/1.1", "root /*/x"},
      {"GET /x* HTTP/1.1", "root /x*"},
      {"GET /static/ HTTP/1.1", "static /static/"},
      {"GET /static/css/site.css HTTP/1.1", "static /static/css/site.css"},
      {"GET /static HTTP/1.1", "307 /static/"},
      {"GET /static?v=2 HTTP/1.1", "307 /static/?v=2"},
      {"GET /stat%69c HTTP/1.1", "307 /static/"},
      {"GET //static HTTP/1.1", "307 /static/"},
      {"GET /static%2Fcss HTTP/1.1", "root /static/css"},
      {"GET //robots.txt HTTP/1.1", "307 /robots.txt"},
      {"GET /a/../robots.txt HTTP/1.1", "307 /robots.txt"},
      {"GET /robots.txt/. HTTP/1.1", "307 /robots.txt"},
      {"GET //robots.txt?a=b HTTP/1.1", "307 /robots.txt?a=b"},
      {"GET //robots.txt? HTTP/1.1", "307 /robots.txt"},
      {"GET /static/./a HTTP/1.1", "307 /static/a"},
      {"GET /static// HTTP/1.1", "307 /static/"},
      {"GET /static/./ HTTP/1.1", "307 /static/"},
      {"GET /static/. HTTP/1.1", "307 /static/"},
      {"GET /static/.. HTTP/1.1", "307 /"},
      {"GET /.. HTTP/1.1", "307 /"},
      {"GET //a%20b HTTP/1.1", "307 /a%20b"},
      {"GET /static/%2E%2E/x HTTP/1.1", "static /static/../x"},
      {"GET http://elsewhere.example/robots.txt HTTP/1.1", "robots /robots.txt"},
      {"GET http://elsewhere.example HTTP/1.1", "307 /"},
      {"GET http://elsewhere.example?q=1 HTTP/1.1", "307 /?q=1"},
      {"POST /robots.txt HTTP/1.1", "robots /robots.txt"},
      {"DELETE / HTTP/1.1", "root /"},
      {"OPTIONS / HTTP/1.1", "root /"},
      {"BREW /a HTTP/1.1", "root /a"},
      {"CONNECT example.com:443 HTTP/1.1", "404"},
      {"CONNECT /static HTTP/1.1", "307 /static/"},
      {"CONNECT //robots.txt HTTP/1.1", "root //robots.txt"},
  };
  // The request line is attached to each comparison because many rows share the same expected
  // answer.
  for (const RouteCase& c : cases)
    EXPECT_EQ(answer(c.requestLine), c.answer) << c.requestLine;
}

// The whole output is compared, so header order counts as well. The 44 bytes of the GET body are
// 36 of fixed markup and text plus the 8 of /static/.
TEST_F(SiteRoutes, RedirectBytesFollowTheMethod) {
  Exchange ex = serveOverMemory("GET /static HTTP/1.1\r\nHost: a\r\n\r\n", table_);
  EXPECT_EQ(ex.output,
            "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /static/\r\nDate: <date>\r\nContent-Length: 44\r\n\r\n"
            "<a href=\"/static/\">Temporary Redirect</a>.\n\n");
  // HEAD keeps the Content-Type of the GET reply but carries neither a body nor a Content-Length.
  ex = serveOverMemory("HEAD /static HTTP/1.1\r\nHost: a\r\n\r\n", table_);
  EXPECT_EQ(ex.output,
            "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /static/\r\nDate: <date>\r\n\r\n");
  // Other methods get no HTML note, hence no Content-Type and a length of 0.
  ex = serveOverMemory("POST /static HTTP/1.1\r\nHost: a\r\n\r\n", table_);
  EXPECT_EQ(ex.output,
            "HTTP/1.1 307 Temporary Redirect\r\nLocation: /static/\r\nDate: <date>\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST_F(SiteRoutes, RedirectEscapesTheQueryForHtmlAndHighBytesForTheLocation) {
  // The length grows from 44 to 56: the query adds 8 bytes, and writing & as &amp; adds 4 more.
  // The Location keeps the plain ampersand.
  Exchange ex = serveOverMemory("GET /static?a=1&b=2 HTTP/1.1\r\nHost: a\r\n\r\n", table_);
  EXPECT_EQ(ex.output,
            "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /static/?a=1&b=2\r\nDate: <date>\r\nContent-Length: 56\r\n\r\n"
            "<a href=\"/static/?a=1&amp;b=2\">Temporary Redirect</a>.\n\n");
  // The doubled slash forces the redirect. The two high bytes are percent-encoded in the Location
  // but stay raw in the HTML, while the quotes stay raw in the Location and become character
  // references in the HTML.
  ex = serveOverMemory("GET //x?\xc3\xa9'\" HTTP/1.1\r\nHost: a\r\n\r\n", table_);
  EXPECT_NE(ex.output.find("\r\nLocation: /x?%c3%a9'\"\r\n"), std::string::npos) << ex.output;
  EXPECT_NE(ex.output.find("<a href=\"/x?\xc3\xa9&#39;&#34;\">"), std::string::npos) << ex.output;
}

TEST_F(SiteRoutes, TargetStarIsRefusedWithCloseOnHttp11) {
  Exchange ex = serveOverMemory("GET * HTTP/1.1\r\nHost: a\r\n\r\n", table_);
  EXPECT_EQ(ex.output,
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(ex.end, ConnectionEnd::kClose);
  // An HTTP/1.0 connection is not persistent by default, so the reply needs no Connection header
  // to announce the close.
  ex = serveOverMemory("GET * HTTP/1.0\r\n\r\n", table_);
  EXPECT_EQ(ex.output, "HTTP/1.0 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  // This is the opening of an HTTP/2 connection. It is refused in HTTP/1.1 form, and because the
  // connection closes, the trailing SM bytes are not answered as a second request.
  ex = serveOverMemory("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", table_);
  EXPECT_EQ(ex.output,
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <date>\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(ex.end, ConnectionEnd::kClose);
}

TEST_F(SiteRoutes, ConnectWithoutPathGetsTheNotFoundReply) {
  // The request has no Host header and still gets the table's 404 rather than an early refusal.
  // The length of 19 includes the final newline.
  Exchange ex = serveOverMemory("CONNECT example.com:443 HTTP/1.1\r\n\r\n", table_);
  EXPECT_EQ(ex.output,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
            "404 page not found\n");
}

TEST_F(SiteRoutes, MatchedPatternIsAttachedToTheRequest) {
  std::string pattern;
  // One handler serves both routes, so only the pattern attached to the request can tell which of
  // them matched.
  auto recorder =
      std::make_shared<LambdaHandler>([&](ResponseWriter&, Request& r) { pattern = r.pattern; });
  RouteTable table;
  ASSERT_TRUE(table.addRoute("/", recorder).ok());
  ASSERT_TRUE(table.addRoute("/static/", recorder).ok());
  (void)serveOverMemory("GET /static/x HTTP/1.1\r\nHost: a\r\n\r\n", table);
  EXPECT_EQ(pattern, "/static/");
}

// A trailing slash survives only when the input ends in one: /a/b/../ gives /a/, but /a/. gives
// /a. Going up from the root stays there, so /a/../../b gives /b. Escapes are left alone, which
// makes a%2Fb a single segment that one ".." removes.
TEST(CleanPath, FollowsTheCleaningRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"a/b", "/a/b"},
      {"/", "/"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../../b", "/b"},
      {"/a/", "/a/"},
      {"/a/.", "/a"},
      {"/static/./", "/static/"},
      {"/%2E%2E/a", "/%2E%2E/a"},
      {"/a%2Fb/../c", "/c"},
      {"/.a/..b/...", "/.a/..b/..."},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(cleanRequestPath(in), out) << in;
    // A path counts as clean exactly when cleaning leaves it unchanged, so the empty path is not
    // clean.
    EXPECT_EQ(isCleanRequestPath(in), in == out) << in;
  }
}

// Route numbers follow the order of registration: "/" is 0, "/a/b/" is 1 and "/a" is 2. The longer
// subtree wins over the root although it was added later.
TEST(MatchRoute, MostLiteralSegmentsWinAndExactnessIsReported) {
  RouteTable table;
  auto h = std::make_shared<LambdaHandler>([](ResponseWriter&, Request&) {});
  ASSERT_TRUE(table.addRoute("/", h).ok());
  ASSERT_TRUE(table.addRoute("/a/b/", h).ok());
  ASSERT_TRUE(table.addRoute("/a", h).ok());
  struct Case {
    std::string path;
    // Matches the path as if it ended in a slash: /a/b falls to route 0 without it and reaches
    // route 1 with it.
    bool appendSlash;
    // A value of -1 means that no route matched, as for the empty path.
    int route;
    // False when a subtree pattern matched something below itself, as /a/b/c does under "/a/b/".
    bool exact;
  };
  const Case cases[] = {
      {"/", false, 0, true},         {"/x", false, 0, false},     {"/a", false, 2, true},
      {"/a/", false, 0, false},      {"/a/b", false, 0, false},   {"/a/b", true, 1, true},
      {"/a/b/", false, 1, true},     {"/a/b/c", false, 1, false}, {"/a/%62/", false, 1, true},
      {"/a/b%2F/", false, 0, false}, {"/a%zz", false, 0, false},  {"", false, -1, false},
  };
  for (const Case& c : cases) {
    RouteTable::Match m = table.matchRoute(c.path, c.appendSlash);
    EXPECT_EQ(m.route, c.route) << c.path;
    EXPECT_EQ(m.exact, c.exact) << c.path;
  }
}

TEST(RouteTable, RefusesMalformedAndConflictingPatterns) {
  RouteTable table;
  auto h = std::make_shared<LambdaHandler>([](ResponseWriter&, Request&) {});
  EXPECT_TRUE(table.addRoute("/a/", h).ok());
  EXPECT_TRUE(table.addRoute("/a", h).ok());  // the subtree and the exact path differ
  // A repeated pattern is refused even when it brings the same handler.
  EXPECT_FALSE(table.addRoute("/a/", h).ok());
  EXPECT_FALSE(table.addRoute("/a", h).ok());
  EXPECT_FALSE(table.addRoute("", h).ok());
  EXPECT_FALSE(table.addRoute("a/", h).ok());
  EXPECT_FALSE(table.addRoute("/a//b", h).ok());
  // The last two patterns are well formed and new, so the empty handler is the only reason left to
  // refuse them. The failure shows at registration, not at the first request.
  EXPECT_FALSE(table.addRoute("/b", std::shared_ptr<Handler>()).ok());
  EXPECT_FALSE(table.addRoute("/c", FunctionHandler::Fn(nullptr)).ok());
}

}  // namespace
}  // namespace sitesrv::server
