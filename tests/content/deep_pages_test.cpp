// Pages at the template language's nesting limits, through the server: the parser and the
// engine run on stacks with room for their limits, so each page ends in its error reply or
// its execution error, never in a stack overflow, in the sanitizer build too.

#include <gtest/gtest.h>

#include <string>

#include "content/home_page.h"
#include "support/test_server.h"

namespace sitesrv::content {
namespace {

using testing::RawClient;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

TEST(DeepPages, EachEndsInItsOwnErrorAndTheServerGoesOn) {
  const std::string parens = "{{" + repeat("print (", 10000) + "1" + repeat(")", 10000) + "}}";
  struct Row {
    const char* name;
    std::string page;
    int status;
    std::string body;
  } const rows[] = {
      {"deepest parentheses inside the deepest nesting",
       repeat("{{if 1}}", 999) + parens + repeat("{{end}}", 999), 200, "1"},
      {"ten ranges around each of 100,000 calls",
       "{{define \"r\"}}" + repeat("{{range 1}}", 10) + "x{{template \"r\"}}" +
           repeat("{{end}}", 10) + "{{end}}{{template \"r\"}}never",
       200, std::string(100000, 'x')},
      {"one parenthesis too many", "{{" + repeat("(", 10001) + "1" + repeat(")", 10001) + "}}", 500,
       "template not found\n"},
      {"one body too deep", repeat("{{with 1}}", 1001) + repeat("{{end}}", 1001), 500,
       "template not found\n"},
  };
  testing::TempSite site;
  server::FunctionHandler handler(handleRoot);
  testing::TestServer server(handler, /*workers=*/1);
  for (const Row& row : rows) {
    site.writeFile("templates/home.html", row.page);
    RawClient client(server.port());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    testing::ClientResponse r = client.readResponse();
    EXPECT_TRUE(r.complete) << row.name;
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_TRUE(r.body == row.body) << row.name << ": " << r.body.size() << " bytes";
  }
}

}  // namespace
}  // namespace sitesrv::content
