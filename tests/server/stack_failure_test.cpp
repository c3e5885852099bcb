// Stacks that cannot be mapped (the address space, the commit limit or the map count used up),
// acted out by a failing mmap: the connection gets its exact reply or is closed, no descriptor
// is lost, the server logs it without flooding the log, and serving goes on once stacks can be
// had again.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/stack_pool.h"
#include "server/server.h"
#include "support/descriptors.h"
#include "support/test_server.h"

namespace sitesrv::server {
namespace {

using testing::LambdaHandler;
using testing::RawClient;
using testing::TestServer;

const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
constexpr const char* kNoMemory = "Cannot allocate memory";

void* refuseStackMapping(size_t) {
  errno = ENOMEM;
  return MAP_FAILED;
}

std::string answerTo(int port, const std::string& request) {
  RawClient client(port);
  EXPECT_TRUE(client.send(request));
  return testing::maskDate(client.readResponse().raw);
}

class StackFailure : public ::testing::Test {
 protected:
  // The log lets one such line through a second: one that an earlier test of this process
  // wrote must not hold back this test's.
  StackFailure() { std::this_thread::sleep_for(kStackFailureLogInterval); }
  ~StackFailure() override { runtime::setStackMapFunction(nullptr); }
};

// A fresh worker has no stack pooled, so each connection's task needs a new mapping.
TEST_F(StackFailure, ClosesEachConnectionWhoseTaskHasNoStackAndLogsAtMostALineASecond) {
  LambdaHandler handler([](ResponseWriter& w, Request&) { (void)w.write("served"); });
  TestServer server(handler, 1);
  const size_t baseline = testing::steadyDescriptorCount();
  runtime::setStackMapFunction(&refuseStackMapping);
  constexpr int kConnections = 20;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kConnections; ++i) {
    RawClient client(server.port());
    ASSERT_TRUE(client.send(kGet));
    EXPECT_EQ(client.readUntilClose(), "");
    EXPECT_TRUE(client.closedByServer());
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(
      testing::descriptorCountSettlingAt(baseline, [] { return testing::steadyDescriptorCount(); }),
      baseline);

  std::vector<std::string> lines = server.takeLog();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].rfind(std::string("http: cannot map a task stack: ") + kNoMemory, 0), 0u)
      << lines[0];
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  EXPECT_LE(lines.size(), static_cast<size_t>(seconds) + 1);

  runtime::setStackMapFunction(nullptr);
  EXPECT_EQ(answerTo(server.port(), kGet),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 6\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nserved");
}

// Work that moves to a larger stack is told that none can be had, and answers for itself; the
// task's own stack, pooled by an earlier request, is not affected.
TEST_F(StackFailure, TellsWorkThatNeedsALargerStackThatNoneCanBeHad) {
  struct Case {
    const char* target;
    const char* logged;
  };
  for (const Case& c : {Case{"/large", "http: cannot map a large stack: "},
                        Case{"/deep", "http: cannot map a deep stack: "}}) {
    SCOPED_TRACE(c.target);
    LambdaHandler handler([](ResponseWriter& w, Request& r) {
      if (r.url.path == "/") return (void)w.write("warm");
      auto work = [] {};
      Status moved =
          r.url.path == "/large" ? runtime::runOnLargeStack(work) : runtime::runOnDeepStack(work);
      (void)w.write(moved ? std::string("moved") : "no stack: " + moved.error().text);
    });
    TestServer server(handler, 1);
    ASSERT_NE(answerTo(server.port(), kGet).find("warm"), std::string::npos);
    runtime::setStackMapFunction(&refuseStackMapping);
    EXPECT_EQ(
        answerTo(server.port(), "GET " + std::string(c.target) + " HTTP/1.1\r\nHost: a\r\n\r\n"),
        "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 32\r\nContent-Type: text/plain; "
        "charset=utf-8\r\n\r\nno stack: Cannot allocate memory");
    runtime::setStackMapFunction(nullptr);
    // Failures held back before, by an earlier test of this process, may be counted at its end.
    std::vector<std::string> lines = server.takeLog();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.logged + std::string(kNoMemory), 0), 0u) << lines[0];
    std::this_thread::sleep_for(kStackFailureLogInterval);
  }
}

}  // namespace
}  // namespace sitesrv::server
