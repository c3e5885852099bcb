/*
 * Drives sockets through a Runtime over connected socket pairs and checks message order, waiting
 * on full send buffers, parking, file transfer, broken pipes and end of stream. A test hands one
 * or both ends to the runtime, and the body that runs on the task stores its outcome in the test's
 * locals, captured by reference. A promise set at the end of the task's work orders those writes
 * before the test's checks, so the locals are examined only after the wait on its future. That
 * wait also keeps the locals alive for as long as a body uses them. A transfer larger than the
 * socket buffer needs its reader running before the test waits for the writer.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime_test_support.h"

namespace sitesrv::runtime {
namespace {

using testing::pattern;
using testing::readExactly;
using testing::readToEnd;
using testing::SocketPair;
using testing::waitOrDie;

// Adopts fd and runs body(socket) on the task that receives it; `done` is set when it returns.
template <typename Body>
void adoptInto(Runtime& rt, UniqueFd fd, Body& body, std::promise<void>& done) {
  // Both captures are references, so the caller's body and promise must outlive the task; callers
  // ensure it by waiting on the future before they return.
  rt.adopt(fd.release(), [&body, &done](std::unique_ptr<Socket> socket) {
    body(*socket);
    // Set while the socket is still owned by this lambda, so a finished future does not mean that
    // the descriptor is closed already. A peer that waits for the end of the stream therefore gets
    // it from an explicit shutdownWrite in the body.
    done.set_value();
  });
}

// A send buffer that a few KiB fill, so that a write of more must wait.
void shrinkSendBuffer(int fd) {
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

struct PingPongCase {
  const char* name;
  unsigned workers;
};

class PingPong : public ::testing::TestWithParam<PingPongCase> {};

TEST_P(PingPong, TasksExchangeMessagesInOrderOverASocketPair) {
  // Six digits hold every round number, so a message is always 10 bytes, such as ping000042, which
  // is the count both sides read.
  constexpr int kRounds = 2000;
  Runtime rt(GetParam().workers);
  SocketPair pair;
  // Needs no lock even with two workers: only the right task appends to pings and only the left
  // one to pongs, and the test looks at them after both have finished.
  std::vector<std::string> pings, pongs;
  std::thread::id leftThread, rightThread;
  auto left = [&](Socket& s) {
    leftThread = std::this_thread::get_id();
    for (int i = 0; i < kRounds; ++i) {
      char ping[16];
      std::snprintf(ping, sizeof ping, "ping%06d", i);
      // Giving up early still completes the promise in adoptInto; the short vector then fails the
      // size check below instead of leaving the test waiting.
      if (!s.writeAll(ping)) return;
      pongs.push_back(readExactly(s, 10));
    }
  };
  auto right = [&](Socket& s) {
    rightThread = std::this_thread::get_id();
    for (int i = 0; i < kRounds; ++i) {
      std::string ping = readExactly(s, 10);
      pings.push_back(ping);
      // Echoes the number it was sent: ping000042 becomes pong000042, so a reply that belongs to
      // another round shows up in the comparison.
      if (!s.writeAll("pong" + ping.substr(4))) return;
    }
  };
  std::promise<void> leftDone, rightDone;
  std::future<void> leftFinished = leftDone.get_future(), rightFinished = rightDone.get_future();
  adoptInto(rt, std::move(pair.left), left, leftDone);
  adoptInto(rt, std::move(pair.right), right, rightDone);
  waitOrDie(leftFinished, "left");
  waitOrDie(rightFinished, "right");

  // Fatal checks, because the loop below indexes both vectors up to kRounds.
  ASSERT_EQ(pings.size(), size_t{kRounds});
  ASSERT_EQ(pongs.size(), size_t{kRounds});
  for (int i = 0; i < kRounds; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%06d", i);
    EXPECT_EQ(pings[i], std::string("ping") + number);
    EXPECT_EQ(pongs[i], std::string("pong") + number);
  }
  // Round robin: with two workers the two sockets live on different threads.
  EXPECT_EQ(leftThread == rightThread, GetParam().workers == 1);
}

INSTANTIATE_TEST_SUITE_P(Workers, PingPong,
                         ::testing::Values(PingPongCase{"OneWorker", 1},
                                           PingPongCase{"TwoWorkers", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Socket, AdoptedSocketIsNonBlocking) {
  Runtime rt(1);
  SocketPair pair;
  int flags = 0;
  auto body = [&](Socket& s) { flags = ::fcntl(s.fd(), F_GETFL); };
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  adoptInto(rt, std::move(pair.left), body, done);
  waitOrDie(finished, "body");
  EXPECT_NE(flags & O_NONBLOCK, 0);
}

// The writer and the reader share the only worker: the reader can run only if the writer
// suspends while the send buffer is full, so a write that spins or fails here hangs the test.
struct BlockingWriteCase {
  const char* name;
  // True sends the payload as many small pieces through writevAll, false as one string through
  // writeAll.
  bool gather;
};

class BlockingWrite : public ::testing::TestWithParam<BlockingWriteCase> {};

TEST_P(BlockingWrite, WriterSuspendsOnAFullSendBufferAndResumesUntilAllBytesArrive) {
  constexpr size_t kBytes = 8 << 20;
  const std::string payload = pattern(kBytes);
  Runtime rt(1);
  SocketPair pair;
  shrinkSendBuffer(pair.left.get());
  Status written;
  auto writer = [&](Socket& s) {
    if (!GetParam().gather) {
      written = s.writeAll(payload);
    } else {
      // Uneven pieces, more of them than one sendmsg takes.
      std::vector<iovec> iov;
      // The sizes run 1, 4, 13, 40, 121 and so on, staying between 1 and 9973. The increment moves
      // `at` by the piece just added before it computes the next size.
      for (size_t at = 0, piece = 1; at < kBytes; at += piece, piece = piece * 3 % 9973 + 1) {
        // Trims the last piece to what is left, so that the pieces add up to exactly kBytes and
        // none points past the payload.
        piece = std::min(piece, kBytes - at);
        iov.push_back(iovec{const_cast<char*>(payload.data() + at), piece});
      }
      // Guards the premise of this case: with IOV_MAX pieces or fewer, a single call could take
      // the whole list and the splitting would go untested.
      EXPECT_GT(iov.size(), size_t{IOV_MAX});
      written = s.writevAll(iov.data(), static_cast<int>(iov.size()));
    }
    // Ends the stream, which is what readToEnd on the other side waits for.
    s.shutdownWrite();
  };
  std::string received;
  auto reader = [&](Socket& s) { received = readToEnd(s); };
  std::promise<void> writerDone, readerDone;
  std::future<void> writerFinished = writerDone.get_future();
  std::future<void> readerFinished = readerDone.get_future();
  adoptInto(rt, std::move(pair.left), writer, writerDone);
  adoptInto(rt, std::move(pair.right), reader, readerDone);
  waitOrDie(writerFinished, "writer");
  waitOrDie(readerFinished, "reader");
  EXPECT_TRUE(written.ok());
  EXPECT_EQ(received.size(), kBytes);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB strings on a mismatch.
  EXPECT_TRUE(received == payload);
}

INSTANTIATE_TEST_SUITE_P(Writes, BlockingWrite,
                         ::testing::Values(BlockingWriteCase{"WriteAll", false},
                                           BlockingWriteCase{"WritevAll", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Writability is asked of epoll only while a write waits and no longer once the socket has
// parked: a socket resumed after parking must ask again when its next write waits, or that
// write never wakes and the test hangs.
TEST(Socket, WriteThatWaitsAfterAParkedTurnResumesAgain) {
  constexpr size_t kBytes = 1 << 20;
  const std::string payload = pattern(kBytes);
  Runtime rt(1);
  SocketPair pair;
  shrinkSendBuffer(pair.left.get());
  Status first, second;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  rt.adopt(pair.left.release(), [&](std::unique_ptr<Socket> socket) {
    // Taken before park, whose argument moves `socket` into the callback. The Socket itself stays
    // where it is, owned by the callback from then on, so the reference remains valid for the
    // call.
    Socket& s = *socket;
    first = s.writeAll(payload);
    s.park([&, socket = std::move(socket)] {
      // Consumes the one byte that the test sends to wake the parked socket.
      char byte;
      (void)socket->read(&byte, 1);
      second = socket->writeAll(payload);
      socket->shutdownWrite();
      done.set_value();
    });
  });
  // Reads the unadopted end on the test's own thread. One read may return less than asked, hence
  // the loop; at end of stream or on an error it stops and returns what it has, so a short
  // transfer fails the comparison.
  auto readFromTest = [&](size_t n) {
    std::string got(n, '\0');
    size_t have = 0;
    while (have < n) {
      ssize_t r = ::read(pair.right.get(), got.data() + have, n - have);
      if (r <= 0) break;
      have += static_cast<size_t>(r);
    }
    got.resize(have);
    return got;
  };
  // The order matters: draining the first 1 MiB lets the first write finish and the task park, the
  // byte then resumes it, and the second drain lets the second write finish. Waiting on the future
  // before the second drain would block, as nothing else empties the buffer.
  EXPECT_TRUE(readFromTest(kBytes) == payload);
  testing::writeFromTest(pair.right.get(), "x");
  EXPECT_TRUE(readFromTest(kBytes) == payload);
  waitOrDie(finished, "second write");
  EXPECT_TRUE(first.ok());
  EXPECT_TRUE(second.ok());
}

// A file of `bytes` bytes of pattern, already unlinked.
UniqueFd temporaryFile(const std::string& bytes) {
  // A writable array, since mkstemp replaces the X characters in place.
  char name[] = "/tmp/sitesrv-runtime-XXXXXX";
  UniqueFd fd(::mkstemp(name));
  // Aborts because gtest's fatal assertions cannot be used in a function that returns a value.
  if (!fd) std::abort();
  ::unlink(name);
  // Leaves the descriptor's offset at the end of the file, so a test that depends on the offset
  // sets it with lseek first.
  testing::writeFromTest(fd.get(), bytes);
  return fd;
}

// The descriptor's own offset is neither used nor moved: readers sharing one descriptor each
// keep their own. The lead comes first, whole.
TEST(Socket, SendfileMovesItsLeadAndAFileLargerThanTheSocketBufferFromTheGivenOffset) {
  const std::string kLead = "HTTP/1.1 200 OK\r\n\r\n" + pattern(700);
  constexpr size_t kBytes = 6 << 20;
  constexpr off_t kStart = 12345;
  const std::string contents = pattern(kBytes);
  UniqueFd file = temporaryFile(contents);
  // Puts the descriptor's offset at a value that differs from the start and the end of the
  // transfer, so that either using or moving it would be noticed.
  ASSERT_EQ(::lseek(file.get(), 99, SEEK_SET), 99);
  int64_t offset = kStart;
  Runtime rt(1);
  SocketPair pair;
  shrinkSendBuffer(pair.left.get());
  Result<size_t> moved = size_t{0};
  auto sender = [&](Socket& s) {
    moved = s.sendfile(kLead, file.get(), offset, kBytes);  // more than is left after kStart
    s.shutdownWrite();
  };
  std::string received;
  auto reader = [&](Socket& s) { received = readToEnd(s); };
  std::promise<void> senderDone, readerDone;
  std::future<void> senderFinished = senderDone.get_future();
  std::future<void> readerFinished = readerDone.get_future();
  adoptInto(rt, std::move(pair.left), sender, senderDone);
  adoptInto(rt, std::move(pair.right), reader, readerDone);
  waitOrDie(senderFinished, "sender");
  waitOrDie(readerFinished, "reader");
  ASSERT_TRUE(moved.ok()) << moved.error().text;
  // Counts file bytes only, without the lead: 6291456 - 12345 = 6279111. The request ran 12345
  // bytes past the end of the file and stopped there without an error, with `offset` left at the
  // file's size.
  EXPECT_EQ(*moved, kBytes - kStart);
  EXPECT_EQ(offset, static_cast<int64_t>(kBytes));
  EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 99);
  EXPECT_TRUE(received == kLead + contents.substr(kStart));
}

TEST(Socket, SendfileOfACountMovesExactlyThatMany) {
  const std::string contents = pattern(100000);
  UniqueFd file = temporaryFile(contents);
  Runtime rt(1);
  SocketPair pair;
  Result<size_t> moved = size_t{0};
  int64_t offset = 0;
  auto sender = [&](Socket& s) {
    moved = s.sendfile({}, file.get(), offset, 777);
    s.shutdownWrite();
  };
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  adoptInto(rt, std::move(pair.left), sender, done);
  waitOrDie(finished, "sender");
  // Room for more than the 777 bytes asked for, so that any excess would show in the count. The
  // sender can finish before anyone reads because so few bytes fit in the socket buffer.
  std::string received(1000, '\0');
  ssize_t got = ::read(pair.right.get(), received.data(), received.size());
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, 777u);
  ASSERT_EQ(got, 777);
  EXPECT_EQ(received.substr(0, 777), contents.substr(0, 777));
  EXPECT_EQ(offset, 777);
}

// A write to a peer that has gone fails with EPIPE and never raises SIGPIPE: the process keeps
// its default disposition, under which a raised SIGPIPE would end this test.
enum class WriteKind { WriteAll, WritevAll, Sendfile };

class WriteToGonePeer : public ::testing::TestWithParam<WriteKind> {};

TEST_P(WriteToGonePeer, FailsWithBrokenPipeAndTheProcessLives) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &before), 0);
  // Under an ignored SIGPIPE a write would return EPIPE anyway and the test would prove nothing,
  // so the default disposition is required at the start.
  ASSERT_EQ(before.sa_handler, SIG_DFL);
  UniqueFd file = temporaryFile(pattern(4096));
  ::lseek(file.get(), 0, SEEK_SET);
  Runtime rt(1);
  SocketPair pair;
  // Assigning an empty UniqueFd closes this end before the writer is adopted, so the first write
  // already finds no peer.
  pair.right = UniqueFd();  // the peer is gone
  // Stays 0 if the write succeeds, which fails the EPIPE check below.
  int code = 0;
  auto writer = [&](Socket& s) {
    char bytes[] = "bytes nobody reads";
    iovec iov[2] = {{bytes, 5}, {bytes + 5, 5}};
    switch (GetParam()) {
      case WriteKind::WriteAll:
        if (Status st = s.writeAll(bytes); !st) code = st.error().code;
        break;
      case WriteKind::WritevAll:
        if (Status st = s.writevAll(iov, 2); !st) code = st.error().code;
        break;
      case WriteKind::Sendfile: {
        int64_t offset = 0;
        if (Result<size_t> r = s.sendfile({}, file.get(), offset, 4096); !r) code = r.error().code;
        break;
      }
    }
  };
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  adoptInto(rt, std::move(pair.left), writer, done);
  waitOrDie(finished, "writer");
  EXPECT_EQ(code, EPIPE);
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &after), 0);
  // The runtime must not have got its EPIPE by changing the signal's handling for the whole
  // process.
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Writes, WriteToGonePeer,
                         ::testing::Values(WriteKind::WriteAll, WriteKind::WritevAll,
                                           WriteKind::Sendfile),
                         [](const auto& info) {
                           // The parameter is a bare enum without a name field, so the test name
                           // suffix is spelled out here.
                           switch (info.param) {
                             case WriteKind::WriteAll:
                               return std::string("WriteAll");
                             case WriteKind::WritevAll:
                               return std::string("WritevAll");
                             case WriteKind::Sendfile:
                               return std::string("Sendfile");
                           }
                           return std::string();
                         });

TEST(Socket, ReadSeesEndOfStreamAfterThePeerShutsDownWriting) {
  Runtime rt(1);
  SocketPair pair;
  std::string received;
  // Starts at 1 so that the 0 expected below can only come from the read.
  Result<size_t> last = size_t{1};
  auto reader = [&](Socket& s) {
    received = readExactly(s, 5);
    char byte;
    last = s.read(&byte, 1);
  };
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  adoptInto(rt, std::move(pair.left), reader, done);
  // The bytes go out before the shutdown, and the reader gets all five of them before it sees the
  // end of the stream.
  testing::writeFromTest(pair.right.get(), "hello");
  ::shutdown(pair.right.get(), SHUT_WR);
  waitOrDie(finished, "reader");
  EXPECT_EQ(received, "hello");
  ASSERT_TRUE(last.ok());
  // End of stream is a successful read of zero bytes, not an error.
  EXPECT_EQ(*last, 0u);
}

}  // namespace
}  // namespace sitesrv::runtime
