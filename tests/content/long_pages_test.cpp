// Pages that run for as long as the template language allows, on a server with one worker:
// the worker's other connections are served meanwhile, and such a page ends with its client
// or with the server.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "content/home_page.h"
#include "content/robots.h"
#include "support/test_server.h"

namespace sitesrv::content {
namespace {

using testing::RawClient;

constexpr const char* kGetPage = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr const char* kGetRobots = "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr const char* kRobots = "User-agent: *\nDisallow:\n";
// More than the response and connection buffers hold, so that the page's first chunk reaches
// the client before the endless part begins.
constexpr const char* kFirstOutput = "{{range 40000}}x{{end}}";
constexpr const char* kEndless = "{{range 9000000000000}}{{end}}never";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// The endless page on the task's own stack, and inside nesting deep enough to run on a deep
// stack.
struct Page {
  const char* name;
  std::string text;
};

// Test names show the page's name, not its bytes.
void PrintTo(const Page& page, std::ostream* out) {
  *out << page.name;
}

const Page kPages[] = {
    {"Shallow", std::string(kFirstOutput) + kEndless},
    {"Deep", repeat("{{if 1}}", 900) + kFirstOutput + kEndless + repeat("{{end}}", 900)},
};

class LongPageTest : public ::testing::TestWithParam<Page> {
 protected:
  LongPageTest() {
    site_.writeFile("templates/home.html", GetParam().text);
    site_.writeFile("templates/robots.txt", kRobots);
    server_.emplace(handler_, /*workers=*/1);
  }

  // Sends the page request and waits for its first body bytes: the page is then running.
  void startPage(RawClient& client) {
    ASSERT_TRUE(client.send(kGetPage));
    std::string seen;
    char buf[4096];
    while (seen.find("\r\n\r\n") == std::string::npos || seen.find('x') == std::string::npos) {
      ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "no first chunk of the page";
      seen.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(seen.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << seen;
    EXPECT_NE(seen.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << seen;
  }

  void expectRobotsServed(RawClient& client, int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(client.send(kGetRobots));
      testing::ClientResponse r = client.readResponse();
      ASSERT_TRUE(r.complete) << "request " << i << " not answered";
      EXPECT_EQ(r.body, kRobots);
    }
  }

  // Waits for the page handler to return; a page that never ends fails here, after a bound
  // far beyond any pause.
  bool pageEnded() {
    for (int i = 0; i < 6000 && pagesEnded_ == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pagesEnded_ == 1;
  }

  testing::TempSite site_;
  std::atomic<int> pagesEnded_{0};
  testing::LambdaHandler handler_{[this](server::ResponseWriter& w, server::Request& r) {
    if (r.url.path == "/robots.txt") return serveRobots(w, r);
    handleRoot(w, r);
    ++pagesEnded_;
  }};
  std::optional<testing::TestServer> server_;
};

TEST_P(LongPageTest, OtherConnectionsOfTheWorkerAreServedWhileItRuns) {
  RawClient page(server_->port());
  startPage(page);
  RawClient other(server_->port());
  expectRobotsServed(other, 20);
  RawClient another(server_->port());
  expectRobotsServed(another, 5);
  EXPECT_EQ(pagesEnded_, 0);
}

TEST_P(LongPageTest, ItEndsWhenItsClientCloses) {
  {
    RawClient page(server_->port());
    startPage(page);
  }
  EXPECT_TRUE(pageEnded());
  RawClient other(server_->port());
  expectRobotsServed(other, 2);
}

TEST_P(LongPageTest, ItEndsWhenItsClientShutsItsSide) {
  RawClient page(server_->port());
  startPage(page);
  page.shutdownWrite();
  EXPECT_TRUE(pageEnded());
  // Cut off: the body's chunks end without the last chunk.
  std::string rest = page.readUntilClose();
  EXPECT_EQ(rest.find("0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(rest.find("never"), std::string::npos);
}

TEST_P(LongPageTest, ServerShutdownUnwindsItMidway) {
  RawClient page(server_->port());
  startPage(page);
  server_.reset();
  EXPECT_EQ(pagesEnded_, 0);  // unwound, not returned
  std::string rest = page.readUntilClose();
  EXPECT_EQ(rest.find("never"), std::string::npos);
  EXPECT_TRUE(page.closedByServer());
}

INSTANTIATE_TEST_SUITE_P(Pages, LongPageTest, ::testing::ValuesIn(kPages),
                         [](const ::testing::TestParamInfo<Page>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sitesrv::content
