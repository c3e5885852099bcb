#pragma once
// The HTTP/1.x server: one listening socket, a blocking accept loop on the calling thread, and
// one task per accepted connection on the runtime's workers.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "runtime/runtime.h"
#include "server/handler.h"

namespace sitesrv::server {

class Server {
 public:
  // `handler` answers every request that passes the server's own checks; it must outlive
  // the server and every connection still running on the runtime.
  explicit Server(Handler& handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. ":8080" is the port on every local address: one IPv6 socket
  // that takes IPv4 clients too where the host allows it, else IPv4. "127.0.0.1:0" and
  // "[::1]:0" bind one address; port 0 picks a free port (see port()).
  Status listen(std::string_view address);
  // The bound port, after a successful listen.
  int port() const { return port_; }

  // The accept loop, on the calling thread: hands each connection to the runtime and
  // retries temporary failures after a growing delay (logged). Returns the first other
  // failure, such as the one stop() causes.
  Status serve(runtime::Runtime& runtime);

  // Thread-safe: makes serve() return soon. The listening socket stays open until the
  // server is destroyed.
  void stop();

  // For tests: replaces accept4 (same contract: a descriptor, or -1 with errno set) and the
  // sleep between retries.
  using AcceptFunction = std::function<int(int listenFd, sockaddr* addr, socklen_t* len)>;
  using SleepFunction = std::function<void(std::chrono::milliseconds)>;
  void setAcceptFunctions(AcceptFunction accept, SleepFunction sleep);

 private:
  Status openListener(int family, const sockaddr* addr, socklen_t len);
  void startConnection(runtime::Runtime& runtime, int fd, const sockaddr_storage& addr);

  Handler& handler_;
  std::atomic<int> listenFd_{-1};
  int port_ = 0;
  AcceptFunction accept_;
  SleepFunction sleep_;
};

// Logs a stack a worker could not map, at most one line a second (kStackFailureLogInterval):
// "http: cannot map a task stack: Cannot allocate memory", with the count of the failures not
// logged since the line before. serve() has the runtime report through it.
void logStackFailure(runtime::StackUse use, const Error& error);
inline constexpr std::chrono::seconds kStackFailureLogInterval{1};

// The delay before the next accept after a temporary failure: 5 ms, then doubled, at most 1 s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds delay);
// "5ms", "640ms", "1s": the delay as the accept-error log line writes it.
std::string formatDelay(std::chrono::milliseconds delay);
// "1.2.3.4:5678", "[::1]:5678"; an IPv4 client of a dual-stack socket is shown as IPv4.
std::string formatAddress(const sockaddr_storage& addr);

}  // namespace sitesrv::server
