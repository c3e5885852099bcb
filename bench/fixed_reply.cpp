// The ceiling for small keep-alive answers on this machine: an epoll loop per CPU of the
// affinity mask, each with its own SO_REUSEPORT listening socket, that answers every request
// head it finds with the same fixed bytes (the size of the robots answer), one recv and one
// send per batch of requests and nothing else. Run it in place of sitesrv and point wrk at it:
//   taskset -c 0-3 build/release/bench/fixed_reply [port]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The head of a robots answer and a body of the robots file's 102 bytes.
const std::string kReply = std::string(
                               "HTTP/1.1 200 OK\r\n"
                               "Content-Length: 102\r\n"
                               "Content-Type: text/plain; charset=utf-8\r\n"
                               "Date: Mon, 21 Dec 2026 12:00:00 GMT\r\n"
                               "\r\n") +
                           std::string(101, 'r') + "\n";

int listenOn(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  addr.sin6_addr = in6addr_any;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("fixed_reply: listen");
    std::exit(1);
  }
  return fd;
}

// Counts the request heads that end in buf (a head never spans reads under wrk's load, and a
// split one is answered when its end arrives).
size_t headEnds(std::string& pending, const char* buf, size_t n) {
  pending.append(buf, n);
  size_t count = 0, at = 0, end;
  while ((end = pending.find("\r\n\r\n", at)) != std::string::npos) {
    ++count;
    at = end + 4;
  }
  pending.erase(0, at);
  return count;
}

void serve(int cpu, int port) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  ::sched_setaffinity(0, sizeof one, &one);
  int listener = listenOn(port);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::vector<std::string> pending(1 << 16);
  std::string out;
  epoll_event events[256];
  char buf[16384];
  for (;;) {
    int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listener) {
        int c;
        while ((c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          if (static_cast<size_t>(c) >= pending.size()) pending.resize(2 * c);
          ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          ev.data.fd = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        }
        continue;
      }
      for (;;) {
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got > 0) {
          out.clear();
          for (size_t k = headEnds(pending[fd], buf, static_cast<size_t>(got)); k > 0; --k)
            out.append(kReply);
          if (!out.empty()) (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
          if (static_cast<size_t>(got) < sizeof buf) break;
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
        pending[fd].clear();
        ::close(fd);
        break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 8080;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ::sched_getaffinity(0, sizeof mask, &mask);
  std::vector<std::thread> threads;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) threads.emplace_back(serve, cpu, port);
  }
  for (std::thread& t : threads)
    t.join();
}
