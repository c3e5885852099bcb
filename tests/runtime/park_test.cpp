#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime_test_support.h"

namespace sitesrv::runtime {
namespace {

using testing::readExactly;
using testing::SocketPair;
using testing::waitOrDie;
using testing::writeFromTest;

// What a resume saw when it started: bytes already readable, and what it then read.
struct Resumed {
  int readableAtStart = -1;
  std::string bytes;
  bool endOfStream = false;
};

// Parks the adopted socket right away; the resume reads up to `want` bytes (or end of stream)
// and sets `resumed`. `parked` is set once park has returned.
void adoptAndPark(Runtime& rt, UniqueFd fd, size_t want, Resumed& out, std::promise<void>& parked,
                  std::promise<void>& resumed) {
  rt.adopt(fd.release(), [&, want](std::unique_ptr<Socket> socket) {
    Socket& s = *socket;
    s.park([&out, &resumed, want, socket = std::move(socket)] {
      ::ioctl(socket->fd(), FIONREAD, &out.readableAtStart);
      out.bytes = readExactly(*socket, want);
      out.endOfStream = out.bytes.size() < want;
      resumed.set_value();
    });
    parked.set_value();
  });
}

TEST(Park, ResumesWhenBytesArriveAndNotBefore) {
  Runtime rt(1);
  SocketPair pair;
  Resumed out;
  std::promise<void> parked, resumed;
  std::future<void> isParked = parked.get_future(), hasResumed = resumed.get_future();
  adoptAndPark(rt, std::move(pair.left), 5, out, parked, resumed);
  waitOrDie(isParked, "park");
  writeFromTest(pair.right.get(), "hello");
  waitOrDie(hasResumed, "resume");
  EXPECT_GT(out.readableAtStart, 0);  // not woken before the bytes came
  EXPECT_EQ(out.bytes, "hello");
}

TEST(Park, ResumesAtOnceWhenBytesArrivedBeforePark) {
  Runtime rt(1);
  SocketPair pair;
  writeFromTest(pair.right.get(), "early");
  Resumed out;
  std::promise<void> parked, resumed;
  std::future<void> isParked = parked.get_future(), hasResumed = resumed.get_future();
  adoptAndPark(rt, std::move(pair.left), 5, out, parked, resumed);
  waitOrDie(hasResumed, "resume");
  EXPECT_EQ(out.bytes, "early");
}

TEST(Park, ParkedSocketWhosePeerHangsUpResumesAndReadsEndOfStream) {
  Runtime rt(1);
  SocketPair pair;
  Resumed out;
  std::promise<void> parked, resumed;
  std::future<void> isParked = parked.get_future(), hasResumed = resumed.get_future();
  adoptAndPark(rt, std::move(pair.left), 1, out, parked, resumed);
  waitOrDie(isParked, "park");
  pair.right = UniqueFd();
  waitOrDie(hasResumed, "resume");
  EXPECT_TRUE(out.endOfStream);
  EXPECT_EQ(out.bytes, "");
}

// Edge-triggered epoll reports the byte "c" once, while the task still holds the socket but
// waits on another one; parking afterwards must still resume.
TEST(Park, ResumesForBytesWhoseReadinessCameWhileATaskHeldTheSocket) {
  Runtime rt(1);
  SocketPair data, control;
  std::unique_ptr<Socket> controlSocket;
  rt.adopt(control.left.release(),
           [&](std::unique_ptr<Socket> socket) { controlSocket = std::move(socket); });
  Resumed out;
  std::string first;
  std::promise<void> firstRead, parked, resumed;
  std::future<void> hasReadFirst = firstRead.get_future();
  std::future<void> isParked = parked.get_future(), hasResumed = resumed.get_future();
  rt.adopt(data.left.release(), [&](std::unique_ptr<Socket> socket) {
    while (!controlSocket)
      yield();
    first = readExactly(*socket, 1);
    firstRead.set_value();
    char go[2];
    if (!controlSocket->read(go, sizeof go)) return;
    Socket& s = *socket;
    s.park([&out, &resumed, socket = std::move(socket)] {
      ::ioctl(socket->fd(), FIONREAD, &out.readableAtStart);
      out.bytes = readExactly(*socket, 1);
      resumed.set_value();
    });
    parked.set_value();
  });
  writeFromTest(data.right.get(), "b");
  waitOrDie(hasReadFirst, "first read");
  writeFromTest(data.right.get(), "c");  // the task now waits on the control socket
  writeFromTest(control.right.get(), "go");
  waitOrDie(isParked, "park");
  waitOrDie(hasResumed, "resume");
  EXPECT_EQ(first, "b");
  EXPECT_EQ(out.bytes, "c");
  testing::runOnTask(rt, [&] { controlSocket.reset(); });  // a socket dies on its worker
}

long vmSizeKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

// Raises the descriptor limit as far as allowed and returns how many socket pairs fit, at most
// `wanted`.
size_t socketPairsThatFit(size_t wanted) {
  constexpr rlim_t kSpare = 64;  // standard streams, epoll, eventfds, test files
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  rlimit raised = limit;
  raised.rlim_cur = std::max<rlim_t>(limit.rlim_cur, 2 * wanted + kSpare);
  raised.rlim_max = std::max(raised.rlim_max, raised.rlim_cur);
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised.rlim_cur = raised.rlim_max = limit.rlim_max;  // not root: as far as the hard limit
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return std::min<size_t>(wanted, (limit.rlim_cur - kSpare) / 2);
}

TEST(Park, TenThousandParkedSocketsHoldNoTaskAndAllResume) {
  const size_t count = socketPairsThatFit(10000);
  if (count < 10000) std::printf("only %zu socket pairs fit the descriptor limit\n", count);
  std::vector<SocketPair> pairs(count);
  Runtime rt(2);
  std::atomic<size_t> parkedCount{0}, resumedCount{0}, sawByte{0};
  std::promise<void> allParked, allResumed;
  std::future<void> haveParked = allParked.get_future(), haveResumed = allResumed.get_future();
  const long vmBefore = vmSizeKb();
  for (SocketPair& pair : pairs) {
    rt.adopt(pair.left.release(), [&](std::unique_ptr<Socket> socket) {
      Socket& s = *socket;
      s.park([&, socket = std::move(socket)] {
        char byte = 0;
        Result<size_t> got = socket->read(&byte, 1);
        if (got && *got == 1 && byte == 'x') ++sawByte;
        if (++resumedCount == count) allResumed.set_value();
      });
      if (++parkedCount == count) allParked.set_value();
    });
  }
  waitOrDie(haveParked, "parking");
  // A task keeps a 1 GiB stack reservation; ten thousand parked tasks would show as terabytes.
  constexpr long kFewStacksKb = 100L << 20;
  EXPECT_LT(vmSizeKb() - vmBefore, kFewStacksKb);
  EXPECT_EQ(resumedCount.load(), 0u);
  for (SocketPair& pair : pairs)
    writeFromTest(pair.right.get(), "x");
  waitOrDie(haveResumed, "resuming");
  EXPECT_EQ(sawByte.load(), count);
}

}  // namespace
}  // namespace sitesrv::runtime
