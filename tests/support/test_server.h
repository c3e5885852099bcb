#pragma once
// Test helpers shared by the server, static and content tests: an in-process server on
// 127.0.0.1 with a free port, a raw-socket client, capture of the server log, and a
// temporary site directory.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "server/handler.h"
#include "server/server.h"

namespace sitesrv::testing {

// A handler made of any callable, for tests.
class LambdaHandler final : public server::Handler {
 public:
  using Fn = std::function<void(server::ResponseWriter&, server::Request&)>;
  explicit LambdaHandler(Fn fn) : fn_(std::move(fn)) {}
  void serve(server::ResponseWriter& w, server::Request& r) override { fn_(w, r); }

 private:
  Fn fn_;
};

// Collects the server log while it lives (the log goes back to standard error afterwards).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, each without its "YYYY/MM/DD HH:MM:SS " prefix and final line feed,
  // and forgets them.
  std::vector<std::string> take();
  // Waits until at least n lines are held (at most `timeout`); true when they are.
  bool waitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every line as logged, prefix included, without forgetting them.
  std::vector<std::string> rawLines() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A server on 127.0.0.1 with a free port, running `handler` on a runtime of its own; the
// accept loop runs on a thread of its own. The destructor stops everything and then fails
// the test if the server logged a line that the test did not take().
class TestServer {
 public:
  explicit TestServer(server::Handler& handler, unsigned workers = 2);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  LogCapture& log() { return log_; }
  // The server's log lines so far (without prefix); they count as expected.
  std::vector<std::string> takeLog() { return log_.take(); }

 private:
  LogCapture log_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<server::Server> server_;
  std::thread acceptThread_;
  int port_ = 0;
};

// One parsed response as a client sees it.
struct ClientResponse {
  bool complete = false;  // the head and the whole body (by its framing) arrived
  int status = 0;
  std::string head;  // status line and fields, up to and including the empty line
  std::string body;  // the body bytes, chunk framing removed
  std::string raw;   // every byte of this response as received
  // The first value of a field (case-insensitive name), or empty.
  std::string field(std::string_view name) const;
  bool hasField(std::string_view name) const;
};

// A blocking TCP client with a receive timeout, so that a test never hangs on a server that
// does not answer.
class RawClient {
 public:
  explicit RawClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  bool send(std::string_view bytes);
  // Everything the server sends until it closes the connection (or the timeout).
  std::string readUntilClose();
  // True when the server closed the connection (end of stream or reset) with nothing more.
  bool closedByServer();
  // Reads one response, framed by Content-Length, chunked coding, or the close; `noBody` for
  // the answer to HEAD (and for 1xx, 204 and 304, which are recognised by themselves).
  ClientResponse readResponse(bool noBody = false);
  // Sends FIN; the server can still answer.
  void shutdownWrite();

 private:
  bool fillMore();
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;  // received and not yet handed out
  bool eof_ = false;
};

// "Date: <29 bytes>\r\n" becomes "Date: <date>\r\n", so that whole heads can be compared.
std::string maskDate(std::string_view bytes);

// A temporary directory that is the working directory while the object lives.
class TempSite {
 public:
  TempSite();
  ~TempSite();
  TempSite(const TempSite&) = delete;
  TempSite& operator=(const TempSite&) = delete;

  const std::string& path() const { return path_; }
  // Writes a file below the site root, creating its directories.
  void writeFile(std::string_view relativePath, std::string_view bytes) const;
  void makeDirectory(std::string_view relativePath) const;

 private:
  std::string path_;
  std::string previous_;
};

}  // namespace sitesrv::testing
