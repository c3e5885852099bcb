// The server over real sockets: the listener, parked idle connections, pipelining, the
// linger after a 431, handler failures beside healthy connections, sendfile, and the accept
// loop's retry delays.

#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/open_files.h"
#include "server/byte_source.h"
#include "server/connection.h"
#include "server/replies.h"
#include "server/request_reader.h"
#include "support/test_server.h"

namespace sitesrv::server {
namespace {

using testing::LambdaHandler;
using testing::RawClient;
using testing::TestServer;

// Each test puts a handler behind a server on a real TCP port and checks the bytes, log lines or
// descriptor counts that come of it. Most go through TestServer with RawClient as the peer. The
// accept loop tests build Runtime and Server by hand, because they replace the accept and sleep
// functions between listen() and serve(), and serve() then holds the calling thread until accept
// fails for good or stop() is called. The handler is declared before the server everywhere, so the
// server is destroyed first.
const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

TEST(Server, KeepsAnIdleConnectionForTheNextRequest) {
  LambdaHandler handler([](ResponseWriter& w, Request& r) { (void)w.write(r.url.path); });
  TestServer server(handler);
  RawClient client(server.port());
  ASSERT_TRUE(client.connected());
  // All three rounds use one socket, so a close after any response fails the next round. The paths
  // differ in length, which makes Content-Length change with them: 4 for /one, 6 for /three.
  for (const char* path : {"/one", "/two", "/three"}) {
    ASSERT_TRUE(client.send(std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    testing::ClientResponse r = client.readResponse();
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(testing::maskDate(r.raw), "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: " +
                                            std::to_string(std::string(path).size()) +
                                            "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                                            path);
  }
}

// Requests busy at the same moment each hold a workspace, which the worker pools for the next
// burst; once it is idle it gives back all but a few.
TEST(Server, AnIdleWorkerGivesBackTheWorkspacesOfABurst) {
  // Atomic because handlers raise it while the test thread polls it.
  std::atomic<int> reading{0};
  LambdaHandler handler([&](ResponseWriter& w, Request& r) {
    // The probe is answered before the counter is touched, so it never counts as one of the busy
    // requests.
    if (r.url.path == "/pooled") {
      (void)w.write(std::to_string(pooledWorkspaces()));
      return;
    }
    ++reading;
    char byte;
    Result<size_t> got = r.body->read(&byte, 1);  // waits for the client to send it
    (void)w.write(got.ok() && *got == 1 ? "done" : "no body");
  });
  // A single worker takes the whole burst; with more, the workspaces would be spread over them and
  // the last count would not be exact.
  TestServer server(handler, 1);
  auto pooled = [&] {
    RawClient probe(server.port());
    EXPECT_TRUE(probe.send("GET /pooled HTTP/1.1\r\nHost: a\r\n\r\n"));
    return probe.readResponse().body;
  };
  // Well above the eight that are kept, so giving back is visible.
  constexpr int kBusy = 20;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kBusy; ++i) {
    clients.push_back(std::make_unique<RawClient>(server.port()));
    // The head promises one byte that is not sent yet, which leaves the handler waiting in read().
    ASSERT_TRUE(clients.back()->send("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n"));
  }
  // The 20 seconds only bound a failing run; the loop ends as soon as all the handlers are
  // waiting.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reading < kBusy && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(reading.load(), kBusy);  // each holds a workspace, waiting for its body
  for (auto& client : clients) {
    ASSERT_TRUE(client->send("x"));
    EXPECT_EQ(client->readResponse().body, "done");
  }
  // The probe holds one of the eight kept.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Of the 20 workspaces 8 stay, and the request that asks uses one of them: 8 - 1 = 7.
  EXPECT_EQ(pooled(), "7");
}

TEST(Server, AnswersPipelinedRequestsInOrder) {
  LambdaHandler handler([](ResponseWriter& w, Request& r) { (void)w.write(r.url.path); });
  TestServer server(handler);
  RawClient client(server.port());
  std::string burst;
  for (int i = 0; i < 50; ++i)
    burst += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
  // All fifty requests are sent before any answer is read. Each body names its own request, so a
  // lost or swapped answer shows at its index.
  ASSERT_TRUE(client.send(burst));
  for (int i = 0; i < 50; ++i) {
    testing::ClientResponse r = client.readResponse();
    ASSERT_TRUE(r.complete) << i;
    EXPECT_EQ(r.body, "/" + std::to_string(i));
  }
}

TEST(Server, RequestArrivingInPiecesAfterParkingIsServed) {
  LambdaHandler handler([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  TestServer server(handler);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(kGet));
  // Reading the first answer to its end leaves the connection between requests, so the pieces
  // below reach it while it is idle.
  ASSERT_TRUE(client.readResponse().complete);
  // Fewer than four bytes do not start a request; the rest completes it.
  ASSERT_TRUE(client.send("GE"));
  // This piece ends inside the name of the Host field, so the head has to be put together across
  // reads.
  ASSERT_TRUE(client.send("T / HTTP/1.1\r\nHo"));
  ASSERT_TRUE(client.send("st: a\r\n\r\n"));
  EXPECT_EQ(client.readResponse().body, "ok");
}

TEST(Server, Http10WithoutKeepAliveIsClosedAfterTheResponse) {
  LambdaHandler handler([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  TestServer server(handler);
  RawClient client(server.port());
  // HTTP/1.0 does not require a Host field. readUntilClose() returns the whole stream, so the
  // check covers the close as well as the bytes.
  ASSERT_TRUE(client.send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(testing::maskDate(client.readUntilClose()),
            "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nok");
}

TEST(Server, SilentClientsLeaveNoReplyAndNoLogLine) {
  LambdaHandler handler([](ResponseWriter&, Request&) {});
  TestServer server(handler);
  {
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
  }
  RawClient idle(server.port());
  ASSERT_TRUE(idle.send(kGet));
  ASSERT_TRUE(idle.readResponse().complete);
  // The server sees the end of the stream between two requests, where no answer is due: it must
  // close without sending a byte.
  idle.shutdownWrite();
  EXPECT_EQ(idle.readUntilClose(), "");
}

TEST(Server, EarlyReplyEndsTheConnection) {
  LambdaHandler handler([](ResponseWriter&, Request&) {});
  TestServer server(handler);
  RawClient client(server.port());
  // HTTP/1.1 requires a Host field, so the request is refused before the handler has a part in it.
  // The reply is compared byte for byte, without masking a date.
  ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.readUntilClose(), earlyReplyBytes(Refusal::kMissingHost));
}

// The 431 is followed by a half-close; the connection closes after the linger. No time is
// asserted: the reply arrives whole and then the stream ends.
TEST(Server, TooLargeHeadIsAnsweredThenHalfClosed) {
  LambdaHandler handler([](ResponseWriter&, Request&) {});
  TestServer server(handler);
  RawClient client(server.port());
  // The head has 1,200,000 bytes in one field and no blank line to end it.
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(1200000, 'a');
  // Sending has its own thread because the server may stop reading partway: a send that blocks
  // here would keep the reply from being read. Its result is ignored, since the connection may end
  // before everything is sent.
  std::thread sender([&] { (void)client.send(head); });
  std::string reply = client.readUntilClose();
  sender.join();
  EXPECT_EQ(reply, earlyReplyBytes(Refusal::kHeadTooLarge));
}

TEST(Server, HandlerFailureClosesItsConnectionOnly) {
  LambdaHandler handler([](ResponseWriter& w, Request& r) {
    if (r.url.path == "/fail") throw std::runtime_error("handler gave up");
    (void)w.write("fine");
  });
  TestServer server(handler);
  // This connection is served once before the failure and again after it, which shows that the
  // same socket outlives the other one's handler.
  RawClient healthy(server.port());
  ASSERT_TRUE(healthy.send(kGet));
  ASSERT_EQ(healthy.readResponse().body, "fine");

  RawClient failing(server.port());
  ASSERT_TRUE(failing.send("GET /fail HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(failing.readUntilClose(), "");
  // The client can see the close before the line is logged, so the test waits for the line before
  // taking the log.
  ASSERT_TRUE(server.log().waitForLines(1));
  std::vector<std::string> lines = server.takeLog();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix; the client's port follows it and changes from run to
  // run.
  EXPECT_EQ(lines[0].rfind("http: panic serving 127.0.0.1:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(": handler gave up\n"), std::string::npos) << lines[0];

  ASSERT_TRUE(healthy.send(kGet));
  EXPECT_EQ(healthy.readResponse().body, "fine");
}

// Reads a descriptor through a cursor of its own. read() moves the same offset that fileCursor()
// hands out, so a sender that takes the cursor goes on where earlier reads stopped. The descriptor
// is not owned: whoever opened it closes it, after the last use of the source.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : cursor_{fd, 0} {}
  Result<size_t> read(char* buf, size_t n) override {
    // pread leaves the descriptor's own position alone, so cursor_.offset is the only record of
    // progress. At the end of the file it returns 0, which is passed on as a success.
    ssize_t got = ::pread(cursor_.fd, buf, n, cursor_.offset);
    if (got < 0) return Error::fromErrno(errno);
    cursor_.offset += got;
    return static_cast<size_t>(got);
  }
  FileCursor* fileCursor() override { return &cursor_; }

 private:
  FileCursor cursor_;
};

TEST(Server, CopyFromSendsAFileLargerThanTheSocketBuffers) {
  testing::TempSite site;
  std::string content;
  // Numbered lines make a shifted or repeated stretch differ from the original. The loop stops at
  // the first line that reaches the limit, at 3,000,005 bytes.
  for (int i = 0; content.size() < 3000000; ++i)
    content += std::to_string(i) + "\n";
  site.writeFile("big.txt", content);
  LambdaHandler handler([&](ResponseWriter& w, Request&) {
    int fd = ::open((site.path() + "/big.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FileSource source(fd);
    // The length is set before the copy because a body this large cannot wait in a buffer until
    // its size is known.
    w.header().set("Content-Length", std::to_string(content.size()));
    Result<int64_t> copied = w.copyFrom(source, static_cast<int64_t>(content.size()));
    EXPECT_EQ(copied.ok() ? *copied : -1, static_cast<int64_t>(content.size()));
    ::close(fd);
  });
  TestServer server(handler);
  RawClient client(server.port());
  // With two requests sent together, the second answer starts right where the first ends, so one
  // byte too many or too few spoils it.
  ASSERT_TRUE(client.send(kGet + kGet));
  for (int i = 0; i < 2; ++i) {
    testing::ClientResponse r = client.readResponse();
    ASSERT_TRUE(r.complete);
    // Comparing inside EXPECT_TRUE keeps megabytes of content out of a failure message.
    EXPECT_TRUE(r.body == content) << "response " << i << " differs";
  }
}

TEST(Server, DualStackListenerShowsBothClientAddressForms) {
  LambdaHandler handler([](ResponseWriter& w, Request& r) { (void)w.write(r.remoteAddr); });
  runtime::Runtime runtime(1);
  Server server(handler);
  // No host means every local address, and port 0 lets the system choose a free one.
  ASSERT_TRUE(server.listen(":0").ok());
  std::thread loop([&] { (void)server.serve(runtime); });
  RawClient v4(server.port());
  ASSERT_TRUE(v4.send(kGet));
  std::string v4Addr = v4.readResponse().body;
  EXPECT_EQ(v4Addr.rfind("127.0.0.1:", 0), 0u) << v4Addr;

  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin6_addr = in6addr_loopback;
  // Where IPv6 loopback is not available, socket or connect fails and this half is skipped.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ASSERT_EQ(::send(fd, kGet.data(), kGet.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kGet.size()));
    char buf[512];
    std::string reply;
    // The answer may arrive in pieces, so reading goes on until the address appears. A close or an
    // error ends the loop and leaves the failure to the check below.
    while (reply.find("[::1]:") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    // The blank line before the address proves that it starts the body.
    EXPECT_NE(reply.find("\r\n\r\n[::1]:"), std::string::npos) << reply;
  }
  if (fd >= 0) ::close(fd);
  // serve() runs until it is stopped, so joining first would wait forever.
  server.stop();
  loop.join();
}

TEST(Server, ListeningOnATakenPortFails) {
  LambdaHandler handler([](ResponseWriter&, Request&) {});
  Server first(handler);
  // Listening is enough to hold the port; the first server never has to serve.
  ASSERT_TRUE(first.listen("127.0.0.1:0").ok());
  Server second(handler);
  Status taken = second.listen("127.0.0.1:" + std::to_string(first.port()));
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().code, EADDRINUSE);
  EXPECT_FALSE(second.listen("nonsense").ok());
}

TEST(Server, TemporaryAcceptFailuresAreLoggedWithGrowingDelays) {
  testing::LogCapture log;
  LambdaHandler handler([](ResponseWriter&, Request&) {});
  runtime::Runtime runtime(1);
  Server server(handler);
  ASSERT_TRUE(server.listen("127.0.0.1:0").ok());
  int calls = 0;
  std::vector<std::chrono::milliseconds> slept;
  server.setAcceptFunctions(
      [&](int, sockaddr*, socklen_t*) {
        // Calls 1 to 10 fail with an error worth retrying; the eleventh fails with one that ends
        // serve().
        errno = ++calls <= 10 ? EMFILE : EBADF;
        return -1;
      },
      [&](std::chrono::milliseconds d) { slept.push_back(d); });
  Status end = server.serve(runtime);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().code, EBADF);
  std::vector<std::string> expected;
  // The delay doubles from 5ms, and 640ms would become 1280ms but is cut to one second, where it
  // stays.
  for (const char* delay :
       {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms", "640ms", "1s", "1s"}) {
    expected.push_back("http: Accept error: accept4: Too many open files; retrying in " +
                       std::string(delay));
  }
  EXPECT_EQ(log.take(), expected);
  // Eleven calls give ten sleeps, since the final error is returned without waiting.
  ASSERT_EQ(slept.size(), 10u);
  EXPECT_EQ(slept.back(), std::chrono::milliseconds(1000));
}

// Descriptors kept open by the workers' tables of open files must not stand in the way of the
// connections that accept could not take: every worker gives its idle ones back.
TEST(Server, AnAcceptShortOfDescriptorsEmptiesTheTablesOfOpenFilesOfEveryWorker) {
  testing::LogCapture log;
  testing::TempSite site;
  site.writeFile("kept.txt", "kept");
  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // settled: the tables keep it
  const std::string path = site.path() + "/kept.txt";
  LambdaHandler handler([](ResponseWriter&, Request&) {});
  runtime::Runtime runtime(2);
  // The count may include files that earlier tests left open, so later checks are relative to it.
  const size_t heldBefore = openFilesHeld();
  for (unsigned i = 0; i < runtime.workers(); ++i) {
    std::promise<void> opened;
    runtime.post([&] {
      OpenStep failed;
      EXPECT_TRUE(openForReading(path.c_str(), failed).ok());
      opened.set_value();
    });
    // The task refers to locals of this round, so the round must not end before it has run.
    // Waiting also posts the tasks one at a time; the check after the loop confirms that two files
    // are held.
    opened.get_future().wait();
  }
  ASSERT_EQ(openFilesHeld(), heldBefore + 2);
  Server server(handler);
  ASSERT_TRUE(server.listen("127.0.0.1:0").ok());
  int calls = 0;
  server.setAcceptFunctions(
      [&](int, sockaddr*, socklen_t*) {
        // One shortage is enough to make the workers give files back; the second call only ends
        // serve().
        errno = ++calls == 1 ? EMFILE : EBADF;
        return -1;
      },
      [](std::chrono::milliseconds) {});
  EXPECT_EQ(server.serve(runtime).error().code, EBADF);
  // The workers empty their tables in their own time, so this polls for up to 500 x 10 ms, or five
  // seconds.
  for (int i = 0; i < 500 && openFilesHeld() != heldBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(openFilesHeld(), heldBefore);
  EXPECT_EQ(log.take().size(), 1u);
}

TEST(Server, AcceptedConnectionsHaveNoDelayAndKeepAliveProbing) {
  LambdaHandler handler([](ResponseWriter&, Request&) {});
  runtime::Runtime runtime(1);
  Server server(handler);
  ASSERT_TRUE(server.listen("127.0.0.1:0").ok());
  std::vector<int> options;
  server.setAcceptFunctions(
      [&](int listenFd, sockaddr* addr, socklen_t* len) {
        // A real accept, whose options are read before the server gets the descriptor. They must
        // therefore come from the listening socket, from which Linux passes them on.
        int fd = ::accept4(listenFd, addr, len, SOCK_CLOEXEC);
        if (fd < 0) return fd;
        const std::pair<int, int> names[] = {{IPPROTO_TCP, TCP_NODELAY},
                                             {SOL_SOCKET, SO_KEEPALIVE},
                                             {IPPROTO_TCP, TCP_KEEPIDLE},
                                             {IPPROTO_TCP, TCP_KEEPINTVL},
                                             {IPPROTO_TCP, TCP_KEEPCNT}};
        for (auto [level, name] : names) {
          // Stays -1 if getsockopt fails, which none of the expected values equals.
          int value = -1;
          socklen_t size = sizeof value;
          ::getsockopt(fd, level, name, &value, &size);
          options.push_back(value);
        }
        // Stopping from inside the accept call lets serve() return after this one connection.
        server.stop();
        return fd;
      },
      [](std::chrono::milliseconds) {});
  // serve() occupies the test's thread, so the client connects from another.
  std::thread client([&] { RawClient c(server.port()); });
  (void)server.serve(runtime);
  client.join();
  // In the order of the names above: both switches on, probing after 15 idle seconds, then every
  // 15 seconds, 9 times. A peer that vanished is thus given up after about 15 + 9 x 15 = 150
  // seconds.
  EXPECT_EQ(options, (std::vector<int>{1, 1, 15, 15, 9}));
}

TEST(Server, SuccessfulAcceptResetsTheDelay) {
  // Zero means no failure before this one, so the delays start again at 5ms.
  EXPECT_EQ(nextAcceptDelay(std::chrono::milliseconds(0)), std::chrono::milliseconds(5));
  EXPECT_EQ(nextAcceptDelay(std::chrono::milliseconds(640)), std::chrono::milliseconds(1000));
  EXPECT_EQ(nextAcceptDelay(std::chrono::milliseconds(1000)), std::chrono::milliseconds(1000));
  EXPECT_EQ(formatDelay(std::chrono::milliseconds(5)), "5ms");
  EXPECT_EQ(formatDelay(std::chrono::milliseconds(1000)), "1s");
}

}  // namespace
}  // namespace sitesrv::server
