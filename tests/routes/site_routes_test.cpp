// The table that main serves, built by the same function, against a small site: each of the
// four routes reaches its own handler.

#include "routes/site_routes.h"

#include <gtest/gtest.h>

#include <string>

#include "server/memory_transport.h"
#include "support/test_server.h"

namespace sitesrv::routes {
namespace {

struct Answer {
  std::string statusLine;
  std::string body;
};

// googletest builds a new fixture for each test, so each starts with its own site files and route
// table.
class SiteRoutesTest : public ::testing::Test {
 protected:
  SiteRoutesTest() {
    // The placeholder shows that the page was rendered: the answers hold "<no value>" in its
    // place, not the raw braces.
    site_.writeFile("templates/home.html", "home {{.}}");
    site_.writeFile("templates/robots.txt", "User-agent: *\n");
    site_.writeFile("static/a.txt", "a file\n");
    // EXPECT is used because ASSERT returns from the function, which a constructor does not allow.
    EXPECT_TRUE(registerSiteRoutes(routes_).ok());
  }
  Answer get(const std::string& target) {
    server::Exchange ex =
        server::serveOverMemory("GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n", routes_);
    size_t lineEnd = ex.output.find("\r\n");
    size_t headEnd = ex.output.find("\r\n\r\n");
    // Without a blank line the whole output becomes the status line, so a failed comparison prints
    // it.
    if (headEnd == std::string::npos) return {ex.output, ""};
    // The 4 skips the "\r\n\r\n" that ends the head.
    return {ex.output.substr(0, lineEnd), ex.output.substr(headEnd + 4)};
  }

  testing::TempSite site_;
  server::RouteTable routes_;
};

// "/robots.txt" matches exactly, so a trailing slash falls through to the home page, while
// "/static" is redirected to "/static/".
TEST_F(SiteRoutesTest, EachRouteReachesItsHandler) {
  struct Case {
    const char* target;
    const char* statusLine;
    const char* body;
  } const cases[] = {
      {"/", "HTTP/1.1 200 OK", "home <no value>"},
      {"/about/x", "HTTP/1.1 200 OK", "home <no value>"},
      {"/robots.txt", "HTTP/1.1 200 OK", "User-agent: *\n"},
      {"/robots.txt/", "HTTP/1.1 200 OK", "home <no value>"},
      {"/*", "HTTP/1.1 200 OK", "home <no value>"},
      {"/%2A", "HTTP/1.1 200 OK", "home <no value>"},
      {"/static/a.txt", "HTTP/1.1 200 OK", "a file\n"},
      {"/static/missing", "HTTP/1.1 404 Not Found", "404 page not found\n"},
      {"/static", "HTTP/1.1 307 Temporary Redirect",
       "<a href=\"/static/\">Temporary Redirect</a>.\n\n"},
  };
  for (const Case& c : cases) {
    Answer answer = get(c.target);
    EXPECT_EQ(answer.statusLine, c.statusLine) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
  }
}

}  // namespace
}  // namespace sitesrv::routes
