// The robots file through the real server: exact bytes as a client receives them.

#include "content/robots.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/open_files.h"
#include "support/test_server.h"

namespace sitesrv::content {
namespace {

using testing::maskDate;
using testing::RawClient;
using testing::TempSite;
using testing::TestServer;

// Requests go over real sockets to a server whose handler is serveRobots, and the tests check the
// bytes that come back, with the date masked wherever whole responses are compared. Each test puts
// templates/robots.txt into some state below a temporary site and then asks for it. Tests of
// complete responses use the fixture's exchange; those about edits and kept files hold one
// connection open over several requests and compare bodies only.
constexpr const char* kGet = "GET /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n";

// The order of the members matters: server_ is built from handler_, and it is destroyed first,
// while the handler and the site still exist.
class RobotsTest : public ::testing::Test {
 protected:
  // Opens a new connection per call, so nothing left on one can affect the next. Failures are
  // reported with EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string exchange(std::string_view request, bool head = false) {
    RawClient client(server_.port());
    EXPECT_TRUE(client.send(request));
    testing::ClientResponse response = client.readResponse(head);
    EXPECT_TRUE(response.complete);
    return maskDate(response.raw);
  }

  TempSite site_;
  server::FunctionHandler handler_{serveRobots};
  TestServer server_{handler_};
};

// The length is 13 + 2 + 11 + 2 = 28 bytes: the first line, its line ending, the second line and
// the two bytes 0xff 0xfe.
TEST_F(RobotsTest, SendsTheFileBytesUnchanged) {
  // No final line feed, a carriage return and bytes that are not UTF-8 all arrive as stored.
  site_.writeFile("templates/robots.txt", std::string("User-agent: *\r\nDisallow: /\xff\xfe", 28));
  EXPECT_EQ(exchange(kGet),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 28\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                std::string("User-agent: *\r\nDisallow: /\xff\xfe", 28));
}

// The steps build on each other: each adds one more part of the path, and the reply must stay a
// 200 with the same 13 bytes.
TEST_F(RobotsTest, FallsBackToFixedTextWhenTheFileCannotBeRead) {
  const std::string fallback =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 13\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nsucks to suck";
  EXPECT_EQ(exchange(kGet), fallback) << "no templates directory";
  site_.makeDirectory("templates");
  EXPECT_EQ(exchange(kGet), fallback) << "no robots file";
  site_.makeDirectory("templates/robots.txt");
  EXPECT_EQ(exchange(kGet), fallback) << "a directory at the path";
}

// A plain blocking open of a pipe for reading waits for a writer, and none ever comes here.
TEST_F(RobotsTest, FallsBackForANamedPipeInsteadOfWaitingOnIt) {
  site_.makeDirectory("templates");
  ASSERT_EQ(::mkfifo((site_.path() + "/templates/robots.txt").c_str(), 0644), 0);
  EXPECT_EQ(exchange(kGet),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 13\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nsucks to suck");
}

TEST_F(RobotsTest, EmptyFileHasZeroLengthAndNoType) {
  site_.writeFile("templates/robots.txt", "");
  EXPECT_EQ(exchange(kGet), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

// The chunk size is hexadecimal: 801 is 8 * 256 + 1 = 2049, so the whole body arrives as one
// chunk.
TEST_F(RobotsTest, FileOf2048BytesHasLengthAndOf2049IsChunked) {
  site_.writeFile("templates/robots.txt", std::string(2048, 'a'));
  EXPECT_EQ(exchange(kGet),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                std::string(2048, 'a'));
  site_.writeFile("templates/robots.txt", std::string(2049, 'b'));
  EXPECT_EQ(exchange(kGet),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
                std::string(2049, 'b') + "\r\n0\r\n\r\n");
}

// Honouring the range would give a 206 with two bytes; here every request gets the full 14.
TEST_F(RobotsTest, IgnoresMethodBodyConditionsAndRanges) {
  site_.writeFile("templates/robots.txt", "User-agent: *\n");
  const std::string expected =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 14\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nUser-agent: *\n";
  for (const char* request : {
           "POST /robots.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
           "DELETE /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET /robots.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n",
           "GET /robots.txt HTTP/1.1\r\nHost: x\r\n"
           "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n",
       }) {
    EXPECT_EQ(exchange(request), expected) << request;
  }
}

// Content-Length still says 14 although no body follows, so the reader has to be told that this
// answers a HEAD.
TEST_F(RobotsTest, HeadGetsTheSameHeadWithoutBody) {
  site_.writeFile("templates/robots.txt", "User-agent: *\n");
  EXPECT_EQ(exchange("HEAD /robots.txt HTTP/1.1\r\nHost: x\r\n\r\n", /*head=*/true),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 14\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n");
}

// All three requests share one connection, so a file opened for an earlier answer must not outlive
// its replacement or removal.
TEST_F(RobotsTest, ShowsEditsOnTheNextRequest) {
  site_.writeFile("templates/robots.txt", "one\n");
  RawClient client(server_.port());
  ASSERT_TRUE(client.send(kGet));
  EXPECT_EQ(client.readResponse().body, "one\n");
  site_.writeFile("templates/robots.txt", "second\n");
  ASSERT_TRUE(client.send(kGet));
  EXPECT_EQ(client.readResponse().body, "second\n");
  ASSERT_EQ(::unlink((site_.path() + "/templates/robots.txt").c_str()), 0);
  ASSERT_TRUE(client.send(kGet));
  EXPECT_EQ(client.readResponse().body, "sucks to suck");
}

// A file the worker keeps is answered from its mapping, byte for byte; one whose last byte is
// zero (what a file cut short inside its last page also shows) is read again each time, with the
// same bytes.
TEST_F(RobotsTest, AKeptFileIsAnsweredByteForByte) {
  // The explicit 8 keeps both zero bytes; without it the string would end at the first, as "bin".
  const std::string texts[] = {"User-agent: *\nDisallow: /x\n", std::string("bin\0ary\0", 8)};
  for (const std::string& text : texts) {
    site_.writeFile("templates/robots.txt", text);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // settled: the table keeps it
    // Both counters are running totals, so only their growth from here on counts.
    const uint64_t reused = openFilesReused();
    const uint64_t redone = mappedReadsRedone();
    RawClient client(server_.port());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(client.send(kGet));
      EXPECT_EQ(client.readResponse().body, text);
    }
    EXPECT_GT(openFilesReused(), reused);
    bool mapped = false;
    // Finds out whether this file gets mapped here at all. If the open fails or there is no
    // mapping, the flag stays false and the last check is skipped. The join comes before the flag
    // is read.
    std::thread([&] {
      OpenStep failed;
      Result<OpenedFile> opened =
          openForReading((site_.path() + "/templates/robots.txt").c_str(), failed);
      mapped = opened && opened->file.mapped();
    }).join();
    if (mapped) {
      // Checks both directions: the count must grow for the text ending in a zero byte and stay
      // put for the one ending in a line feed.
      EXPECT_EQ(mappedReadsRedone() > redone, text.back() == '\0');
    }
  }
}

}  // namespace
}  // namespace sitesrv::content
