// The home page through the real server: exact bytes as a client receives them.

#include "content/home_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/test_server.h"

namespace sitesrv::content {
namespace {

using testing::maskDate;
using testing::RawClient;
using testing::TempSite;
using testing::TestServer;

constexpr const char* kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
// The date stands as "<date>" because exchange() masks it before comparing. The length 19 counts
// the 18 characters of the message and its newline.
constexpr const char* kNotFound =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
    "template not found\n";

// The head of a 200 reply up to and including the blank line, in the exact order the fields are
// expected. An empty type means that no Content-Type line may appear.
std::string okHead(size_t length, std::string_view type) {
  std::string head =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(length) + "\r\n";
  if (!type.empty()) head += "Content-Type: " + std::string(type) + "\r\n";
  return head + "\r\n";
}

// The resident set of this process, in bytes.
size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  // The first two fields of statm are the total and the resident size, both in pages, hence the
  // multiplication by the page size.
  statm >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Each test gets its own site directory and server. The members depend on their order: the handler
// is built before the server that is given it, and destruction runs in reverse, so the server goes
// first.
class HomePageTest : public ::testing::Test {
 protected:
  // Opens a new connection for every request. Set head for a HEAD request, whose reply announces a
  // Content-Length but carries no body to wait for.
  testing::ClientResponse send(std::string_view request, bool head = false) {
    RawClient client(server_.port());
    EXPECT_TRUE(client.send(request));
    testing::ClientResponse response = client.readResponse(head);
    EXPECT_TRUE(response.complete);
    return response;
  }
  // Returns the whole reply as received, headers included, with only the date masked, so that one
  // comparison covers status, field order and body.
  std::string exchange(std::string_view request, bool head = false) {
    return maskDate(send(request, head).raw);
  }
  void writePage(std::string_view bytes) { site_.writeFile("templates/home.html", bytes); }

  TempSite site_;
  // Every request goes to the page handler, as the route table sends it every path that no
  // other route claims.
  server::FunctionHandler handler_{handleRoot};
  TestServer server_{handler_};
};

TEST_F(HomePageTest, RendersThePageWithTheEmptyValue) {
  writePage("<!DOCTYPE html>\n<p>{{.Title}} &amp; {{\"<b>\"}} {{html \"<b>\"}}</p>\r\n");
  // A field of the empty value prints "<no value>" with its angle brackets unescaped. A string
  // literal is also written as it is; only the html function escapes. The CRLF of the page must
  // survive.
  std::string body = "<!DOCTYPE html>\n<p><no value> &amp; <b> &lt;b&gt;</p>\r\n";
  EXPECT_EQ(exchange(kGet), okHead(body.size(), "text/html; charset=utf-8") + body);
}

TEST_F(HomePageTest, ServesTheSamePageForEveryMethodPathAndQuery) {
  writePage("<html>same</html>");
  std::string expected = okHead(17, "text/html; charset=utf-8") + "<html>same</html>";
  for (const char* request :
       {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET /a/b/c.html?x=1&y HTTP/1.1\r\nHost: x\r\n\r\n",
        "POST /form HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
        "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
        "DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    EXPECT_EQ(exchange(request), expected) << request;
  }
}

TEST_F(HomePageTest, HeadGetsTheHeadersWithoutTheBody) {
  writePage("<html>{{1}}</html>");
  // The 14 is the length of the rendered "<html>1</html>", not of the 18 bytes in the page file.
  EXPECT_EQ(exchange("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", /*head=*/true),
            okHead(14, "text/html; charset=utf-8"));
}

// The type is judged from the rendered bytes. In the first page the trim marker removes the
// newline and spaces after the comment, so the output starts with the doctype and is 23 bytes
// long. In the second, the three bytes of a byte order mark come before the doctype, and the reply
// is plain text of 3 + 15 = 18 bytes.
TEST_F(HomePageTest, ContentTypeComesFromTheOutput) {
  writePage("{{/* leading comment */ -}}\n   <!DOCTYPE html><p>x</p>");
  EXPECT_EQ(exchange(kGet), okHead(23, "text/html; charset=utf-8") + "<!DOCTYPE html><p>x</p>");
  writePage("\xef\xbb\xbf<!DOCTYPE html>");
  EXPECT_EQ(exchange(kGet),
            okHead(18, "text/plain; charset=utf-8") + "\xef\xbb\xbf<!DOCTYPE html>");
  writePage("hello {{.}}");
  EXPECT_EQ(exchange(kGet), okHead(16, "text/plain; charset=utf-8") + "hello <no value>");
}

TEST_F(HomePageTest, PlainPageIsServedByteForByte) {
  constexpr char kPlain[] = "line\r\n\xff\xfe\x00 < & \" }}\n";
  // The length is passed because the page contains a NUL, at which a plain conversion would stop.
  // Subtracting 1 drops just the literal's own terminator.
  std::string page(kPlain, sizeof kPlain - 1);
  writePage(page);
  EXPECT_EQ(send(kGet).body, page);
}

// The steps build on each other: whatever stands at the page's path is removed before the next
// thing is put there, first the directory, then the pipe. The pipe has no writer, so a handler
// that waited for one would never send the reply expected here.
TEST_F(HomePageTest, UnreadableOrUnparsablePageGetsTheErrorReply) {
  EXPECT_EQ(exchange(kGet), kNotFound) << "no templates directory";
  site_.makeDirectory("templates");
  EXPECT_EQ(exchange(kGet), kNotFound) << "no page file";
  site_.makeDirectory("templates/home.html");
  EXPECT_EQ(exchange(kGet), kNotFound) << "a directory at the path";
  ASSERT_EQ(::rmdir((site_.path() + "/templates/home.html").c_str()), 0);
  ASSERT_EQ(::mkfifo((site_.path() + "/templates/home.html").c_str(), 0644), 0);
  EXPECT_EQ(exchange(kGet), kNotFound) << "a named pipe at the path";
  ASSERT_EQ(::unlink((site_.path() + "/templates/home.html").c_str()), 0);
  // An action broken off by markup, one cut off by the end of the page, a bare name inside a
  // script, and a template defined twice.
  for (const char* broken : {"<p>{{</p>", "{{.Title", "<script>{{ x }}</script>",
                             "{{define \"t\"}}a{{end}}{{define \"t\"}}b{{end}}"}) {
    writePage(broken);
    EXPECT_EQ(exchange(kGet), kNotFound) << broken;
  }
}

TEST_F(HomePageTest, EditsShowOnTheNextRequest) {
  writePage("one");
  EXPECT_EQ(send(kGet).body, "one");
  writePage("two {{2}}");
  EXPECT_EQ(send(kGet).body, "two 2");
  ASSERT_EQ(::unlink((site_.path() + "/templates/home.html").c_str()), 0);
  EXPECT_EQ(exchange(kGet), kNotFound);
  writePage("three");
  EXPECT_EQ(send(kGet).body, "three");
  // A page that is the start of the one before: the worker reads pages into a buffer it
  // keeps, whose bytes past the new end are the old page's.
  writePage("three {{3}} four");
  EXPECT_EQ(send(kGet).body, "three 3 four");
  // This page is the first 11 bytes of the previous 16. If the old length or old bytes were used,
  // " four" would show up again in the body.
  writePage("three {{3}}");
  EXPECT_EQ(send(kGet).body, "three 3");
}

// The missing template is met only during execution, after "<html>first half" has been written.
// Those 16 bytes are sent with status 200, and nothing after the failed call appears.
TEST_F(HomePageTest, ExecutionErrorLeavesTheOutputSoFar) {
  writePage("<html>first half{{template \"missing\"}}second half</html>");
  EXPECT_EQ(exchange(kGet), okHead(16, "text/html; charset=utf-8") + "<html>first half");
}

// Each page writes nothing, for a different reason: no text, only a comment, a definition that is
// not called, white space trimmed from both sides, and an index out of range that ends execution
// before "after".
TEST_F(HomePageTest, EmptyOutputHasZeroLengthAndNoType) {
  for (const char* page : {"", "{{/* only a comment */}}", "{{define \"t\"}}x{{end}}",
                           "  {{- /* c */ -}}  ", "{{index \"\" 1}}after"}) {
    writePage(page);
    EXPECT_EQ(exchange(kGet), okHead(0, "")) << page;
  }
}

// The output is 10,000 digits plus 13 bytes of tags. It is sent in chunks, so there must be no
// Content-Length beside the Transfer-Encoding.
TEST_F(HomePageTest, LongOutputArrivesChunkedAsItIsMade) {
  writePage("<html>{{range 1000}}0123456789{{end}}</html>");
  testing::ClientResponse r = send(kGet);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.field("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.hasField("Content-Length"));
  std::string body = "<html>";
  for (int i = 0; i < 1000; ++i)
    body += "0123456789";
  EXPECT_EQ(r.body, body + "</html>");
}

TEST_F(HomePageTest, DeepRecursionEndsAtTheDepthLimitAndTheServerGoesOn) {
  // The definition writes nothing where it stands. Each call writes one x before calling itself,
  // so the 100,000 x's count the calls made before the limit ends execution, and "never" is not
  // reached.
  writePage("<html>{{define \"r\"}}x{{template \"r\"}}{{end}}{{template \"r\"}}never");
  // Measured before the deep request, so that the check below sees only what that request leaves
  // behind.
  size_t before = residentBytes();
  testing::ClientResponse r = send(kGet);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>" + std::string(100000, 'x'));
  // The deep task stack (tens of megabytes) goes back to the system once the task has ended,
  // which may be a moment after its last byte arrived.
  constexpr size_t kSlack = 16 * 1024 * 1024;
  // Polls every 10 ms for at most 500 rounds, about 5 seconds, and stops as soon as memory is back
  // within 16 MiB of the start. The expectation after the loop decides the result.
  for (int i = 0; i < 500 && residentBytes() >= before + kSlack; ++i)
    ::usleep(10000);
  EXPECT_LT(residentBytes(), before + kSlack);
  writePage("still here");
  EXPECT_EQ(send(kGet).body, "still here");
}

}  // namespace
}  // namespace sitesrv::content
