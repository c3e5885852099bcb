#include "server/server.h"

#include "base/numbers.h"
#include "base/open_files.h"
#include "base/unique_fd.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "server/connection.h"
#include "server/server_log.h"

namespace sitesrv::server {
namespace {

using std::chrono::milliseconds;

// The backlog when /proc does not tell the system's maximum.
constexpr int kDefaultBacklog = 128;
constexpr milliseconds kFirstAcceptDelay{5};
constexpr milliseconds kMaxAcceptDelay{1000};
// TCP keep-alive probing of accepted connections: idle time, interval, probes.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

int listenBacklog() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (in >> n && n > 0) return static_cast<int>(std::min<long>(n, 1 << 30));
  return kDefaultBacklog;
}

// Failures of accept that say nothing about the listening socket itself. Linux also passes
// network errors pending on the new connection up through accept(2); its manual asks for a
// retry, as for EAGAIN.
bool isTemporaryAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ETIMEDOUT:
    case ECONNRESET:
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

void setIntOption(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// Linux hands these options of the listening socket down to every socket it accepts, so one
// set of calls at start-up takes five system calls off each accept on the serial accept loop.
void setConnectionOptions(int fd) {
  setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
}

bool parsePort(std::string_view text, int& port) {
  std::optional<uint64_t> value = parseDecimal(text, 65535);
  if (!value) return false;
  port = static_cast<int>(*value);
  return true;
}

// The workers' tables of open files give their idle descriptors back, each on its own thread:
// one task for each worker, since tasks are handed out in turn.
void releaseOpenFilesOfEveryWorker(runtime::Runtime& runtime) {
  for (unsigned i = 0; i < runtime.workers(); ++i)
    runtime.post([] { releaseOpenFiles(); });
}

Error addressError(std::string_view address) {
  return Error{EINVAL, "invalid listen address " + std::string(address)};
}

}  // namespace

Server::Server(Handler& handler) : handler_(handler) {}

Server::~Server() {
  int fd = listenFd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void Server::setAcceptFunctions(AcceptFunction accept, SleepFunction sleep) {
  accept_ = std::move(accept);
  sleep_ = std::move(sleep);
}

Status Server::listen(std::string_view address) {
  if (listenFd_.load() >= 0) return Error{EISCONN, "the server is already listening"};
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return addressError(address);
  std::string host(address.substr(0, colon));
  int port = 0;
  if (!parsePort(address.substr(colon + 1), port)) return addressError(address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty()) {
    // Every local address: dual-stack IPv6 where the host has it, else IPv4.
    v6.sin6_addr = in6addr_any;
    Status dual = openListener(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    if (dual || dual.error().code == EADDRINUSE || dual.error().code == EACCES) return dual;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    return openListener(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  }
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    return openListener(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    return openListener(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  }
  return addressError(address);
}

Status Server::openListener(int family, const sockaddr* addr, socklen_t len) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::fromErrno(errno);
  if (family == AF_INET6) {
    int off = 0;
    bool wildcard = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr,
                                &in6addr_any, sizeof in6addr_any) == 0;
    if (wildcard && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
      return Error::fromErrno(errno);  // no IPv4-mapped addresses: the caller falls back
    }
  }
  setIntOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  setConnectionOptions(fd.get());
  if (::bind(fd.get(), addr, len) != 0) return Error::fromErrno(errno);
  if (::listen(fd.get(), listenBacklog()) != 0) return Error::fromErrno(errno);
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) {
    return Error::fromErrno(errno);
  }
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listenFd_.store(fd.release());
  return {};
}

Status Server::serve(runtime::Runtime& runtime) {
  runtime::setStackFailureReport(&logStackFailure);
  runtime::setIdleRelease(&releaseSpareWorkspaces);
  milliseconds delay{0};
  for (;;) {
    int listenFd = listenFd_.load();
    if (listenFd < 0) return Error{EBADF, "accept4: server is not listening"};
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = accept_ ? accept_(listenFd, reinterpret_cast<sockaddr*>(&addr), &len)
                     : ::accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      delay = milliseconds{0};
      startConnection(runtime, fd, addr);
      continue;
    }
    int err = errno;
    if (!isTemporaryAcceptError(err))
      return Error{err, "accept4: " + std::string(std::strerror(err))};
    if (err == EMFILE || err == ENFILE) releaseOpenFilesOfEveryWorker(runtime);
    delay = nextAcceptDelay(delay);
    logLine("http: Accept error: accept4: " + std::string(std::strerror(err)) + "; retrying in " +
            formatDelay(delay));
    if (sleep_) {
      sleep_(delay);
    } else {
      std::this_thread::sleep_for(delay);
    }
  }
}

void Server::startConnection(runtime::Runtime& runtime, int fd, const sockaddr_storage& addr) {
  auto record = std::make_unique<ConnectionRecord>();
  record->remoteAddr = formatAddress(addr);
  // accept4 made the socket non-blocking, which spares the worker a check; a socket from a
  // test's accept function is checked.
  auto blocking =
      accept_ ? runtime::Runtime::Blocking::kUnknown : runtime::Runtime::Blocking::kNonBlocking;
  runtime.adopt(
      fd,
      [record = std::move(record),
       handler = &handler_](std::unique_ptr<runtime::Socket> socket) mutable {
        record->socket = std::move(socket);
        runConnection(std::move(record), *handler, false);
      },
      blocking);
}

void Server::stop() {
  // A blocking accept4 on a socket that is shut down returns EINVAL at once.
  int fd = listenFd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void logStackFailure(runtime::StackUse use, const Error& error) {
  // A load that exhausts the address space fails a stack for every connection it brings: the
  // log gets a line a second of it, not one per connection.
  static LineRateLimit limit(kStackFailureLogInterval);
  std::optional<uint64_t> heldBack = limit.admit(LineRateLimit::Clock::now());
  if (!heldBack) return;
  const char* kind = use == runtime::StackUse::kTask    ? "task"
                     : use == runtime::StackUse::kLarge ? "large"
                                                        : "deep";
  std::string line = std::string("http: cannot map a ") + kind + " stack: " + error.text;
  if (*heldBack > 0) line += " (" + std::to_string(*heldBack) + " more not logged)";
  logLine(line);
}

milliseconds nextAcceptDelay(milliseconds delay) {
  if (delay.count() == 0) return kFirstAcceptDelay;
  return std::min(delay * 2, kMaxAcceptDelay);
}

std::string formatDelay(milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

std::string formatAddress(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (addr.ss_family != AF_INET6) return "unknown";
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
  int port = ntohs(in6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  std::string host = text;
  if (in6.sin6_scope_id != 0) {
    char zone[IF_NAMESIZE] = {};
    host += "%";
    host += ::if_indextoname(in6.sin6_scope_id, zone) != nullptr
                ? std::string(zone)
                : std::to_string(in6.sin6_scope_id);
  }
  return "[" + host + "]:" + std::to_string(port);
}

}  // namespace sitesrv::server
