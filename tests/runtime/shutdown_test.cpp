#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "runtime/runtime.h"
#include "runtime_test_support.h"

namespace sitesrv::runtime {
namespace {

using testing::SocketPair;
using testing::waitOrDie;

size_t openDescriptors() {
  size_t count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* entry = ::readdir(dir))
    count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count - 1;  // the directory stream's own
}

// Counts its destructions: what a task owned is released when the task is unwound.
class Owned {
 public:
  explicit Owned(std::atomic<int>& released) : released_(released) {}
  ~Owned() { ++released_; }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

 private:
  std::atomic<int>& released_;
};

// Sets `ready` just before the task suspends for good, so the test destroys the Runtime only
// when every task is where it should be.
struct Readiness {
  std::atomic<int> count{0};
  int expected;
  std::promise<void> all;
  explicit Readiness(int n) : expected(n) {}
  void one() {
    if (++count == expected) all.set_value();
  }
};

TEST(Shutdown, DestroyingTheRuntimeUnwindsSuspendedTasksAndClosesParkedSockets) {
  const size_t descriptorsBefore = openDescriptors();
  std::atomic<int> released{0};
  std::atomic<int> unwoundPastCatchAll{0};
  constexpr int kSuspended = 5;  // each task below owns one Owned
  constexpr int kUnstarted = 50;
  {
    SocketPair reading, writing, parking, plain;
    Readiness ready(kSuspended);
    std::future<void> allReady = ready.all.get_future();
    Runtime rt(2);
    rt.adopt(reading.left.release(), [&](std::unique_ptr<Socket> s) {
      Owned owned(released);
      ready.one();
      char buf[16];
      Result<size_t> never = s->read(buf, sizeof buf);
      (void)never;
    });
    rt.adopt(writing.left.release(), [&](std::unique_ptr<Socket> s) {
      Owned owned(released);
      int small = 4096;
      ::setsockopt(s->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      std::string big(1 << 20, 'x');
      ready.one();  // the worker sees the stop only once this task suspends in the write
      Status never = s->writeAll(big);
      (void)never;
    });
    rt.adopt(parking.left.release(), [&](std::unique_ptr<Socket> s) {
      Socket& socket = *s;
      socket.park([owned = std::make_unique<Owned>(released), s = std::move(s)] {});
      ready.one();
    });
    rt.post([&] {
      Owned owned(released);
      ready.one();
      sleep(std::chrono::hours(1));
    });
    rt.post([&] {
      // A catch-all that rethrows lets the unwinding pass, as code on a task must.
      try {
        Owned owned(released);
        ready.one();
        sleep(std::chrono::hours(1));
      } catch (...) {
        ++unwoundPastCatchAll;
        throw;
      }
    });
    waitOrDie(allReady, "setup");
    for (int i = 0; i < kUnstarted; ++i) {
      rt.post([owned = std::make_unique<Owned>(released)] { sleep(std::chrono::hours(1)); });
    }
    rt.adopt(plain.left.release(), [](std::unique_ptr<Socket>) {});
  }
  EXPECT_EQ(released.load(), kSuspended + kUnstarted);
  EXPECT_EQ(unwoundPastCatchAll.load(), 1);
  EXPECT_EQ(openDescriptors(), descriptorsBefore);
}

}  // namespace
}  // namespace sitesrv::runtime
