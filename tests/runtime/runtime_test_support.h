#pragma once
// Helpers for driving a Runtime from a test's main thread.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <utility>

#include "base/unique_fd.h"
#include "runtime/runtime.h"

namespace sitesrv::runtime::testing {

// Long enough for a loaded sanitized build; a task that has not finished by then is stuck.
inline constexpr std::chrono::seconds kPatience{120};

// Waits for a task's signal. A task that never signals still holds references into the test's
// frame, so returning would corrupt it: the test process ends instead.
inline void waitOrDie(std::future<void>& done, const char* what) {
  if (done.wait_for(kPatience) != std::future_status::ready) {
    std::fprintf(stderr, "stuck: %s\n", what);
    std::abort();
  }
  done.get();
}

// Runs fn on a task of one of rt's workers and returns when fn has returned.
template <typename Fn>
void runOnTask(Runtime& rt, Fn fn) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  rt.post([&fn, &done] {
    fn();
    done.set_value();
  });
  waitOrDie(finished, "task");
}

struct SocketPair {
  UniqueFd left;
  UniqueFd right;

  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    left = UniqueFd(fds[0]);
    right = UniqueFd(fds[1]);
  }
};

// Reads exactly n bytes (fewer at end of stream) on a task.
inline std::string readExactly(Socket& socket, size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    Result<size_t> got = socket.read(out.data() + have, n - have);
    if (!got || *got == 0) break;
    have += *got;
  }
  out.resize(have);
  return out;
}

// Reads until end of stream on a task.
inline std::string readToEnd(Socket& socket) {
  std::string out;
  char buf[65536];
  for (;;) {
    Result<size_t> got = socket.read(buf, sizeof buf);
    if (!got || *got == 0) return out;
    out.append(buf, *got);
  }
}

// Bytes that differ at every offset within a long period, so a lost, repeated or reordered
// chunk shows.
inline std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return out;
}

// Blocking writes from the test thread.
inline void writeFromTest(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace sitesrv::runtime::testing
