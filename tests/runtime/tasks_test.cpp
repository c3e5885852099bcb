#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime_test_support.h"

namespace sitesrv::runtime {
namespace {

using Trace = std::vector<std::string>;

// Runs `count` tasks on rt's single worker, all posted by one task before any of them runs, so
// that they arrive together; returns once the last has called the given `done`.
template <typename Body>
void runTogether(Runtime& rt, int count, Body body) {
  std::promise<void> allDone;
  std::future<void> finished = allDone.get_future();
  int running = count;
  auto done = [&] {
    if (--running == 0) allDone.set_value();
  };
  rt.post([&] {
    for (int i = 0; i < count; ++i)
      rt.post([&, i] { body(i, done); });
  });
  testing::waitOrDie(finished, "tasks");
}

TEST(Tasks, TasksArrivingTogetherStartInTheOrderPosted) {
  Runtime rt(1);
  Trace trace;
  runTogether(rt, 3, [&](int i, auto& done) {
    trace.push_back(std::string(1, static_cast<char>('a' + i)));
    done();
  });
  EXPECT_EQ(trace, (Trace{"a", "b", "c"}));
}

TEST(Tasks, YieldingTasksTakeTurns) {
  Runtime rt(1);
  Trace trace;
  runTogether(rt, 2, [&](int task, auto& done) {
    for (int i = 0; i < 3; ++i) {
      trace.push_back((task == 0 ? "x" : "y") + std::to_string(i));
      yield();
    }
    done();
  });
  EXPECT_EQ(trace, (Trace{"x0", "y0", "x1", "y1", "x2", "y2"}));
}

// A task that lets the ready ones go first runs again after them; alone, it goes straight on.
TEST(Tasks, ATaskYieldingToTheReadyOnesRunsAfterThemAndAloneGoesOn) {
  Runtime rt(1);
  Trace trace;
  runTogether(rt, 3, [&](int task, auto& done) {
    trace.push_back("read" + std::to_string(task));
    yieldToReady();
    trace.push_back("answer" + std::to_string(task));
    done();
  });
  EXPECT_EQ(trace, (Trace{"read0", "read1", "read2", "answer0", "answer1", "answer2"}));

  trace.clear();
  runTogether(rt, 1, [&](int, auto& done) {
    trace.push_back("read");
    yieldToReady();
    trace.push_back("answer");
    done();
  });
  EXPECT_EQ(trace, (Trace{"read", "answer"}));
  yieldToReady();  // off a task: nothing to wait for
}

TEST(Tasks, SleepersWakeInDeadlineOrderAndNoEarlierThanAsked) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  Runtime rt(1);
  struct Sleeper {
    int ms;
    Clock::duration slept{};
  };
  std::vector<Sleeper> sleepers = {{30}, {10}, {0}, {20}, {10}};
  std::vector<int> order;
  runTogether(rt, static_cast<int>(sleepers.size()), [&](int i, auto& done) {
    Clock::time_point start = Clock::now();
    sleep(milliseconds(sleepers[i].ms));
    sleepers[i].slept = Clock::now() - start;
    order.push_back(i);
    done();
  });
  // Equal deadlines are not equal instants here, but the earlier sleeper asked first.
  EXPECT_EQ(order, (std::vector<int>{2, 1, 4, 3, 0}));
  for (const Sleeper& s : sleepers)
    EXPECT_GE(s.slept, milliseconds(s.ms)) << s.ms;
}

}  // namespace
}  // namespace sitesrv::runtime

namespace sitesrv::runtime {
namespace {

// A task that keeps yielding holds up a connection that becomes readable for no more than a
// turn or two of its own: the worker looks at epoll before the yielder's next turn.
TEST(Tasks, AReaderRunsWithinATurnOrTwoOfAYieldingTaskOnceItsBytesArrive) {
  Runtime rt(1);
  testing::SocketPair pair;
  std::atomic<int> turns{0};
  std::atomic<bool> readerDone{false};
  std::atomic<bool> readerStarted{false};
  int turnsWhenRead = -1;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  rt.adopt(pair.left.release(), [&](std::unique_ptr<Socket> socket) {
    readerStarted = true;
    char byte;
    Result<size_t> got = socket->read(&byte, 1);
    EXPECT_TRUE(got && *got == 1);
    turnsWhenRead = turns.load();
    readerDone = true;
  });
  rt.post([&] {
    while (!readerDone) {
      ++turns;
      yield();
    }
    done.set_value();
  });
  while (!readerStarted || turns.load() < 100)
    std::this_thread::yield();
  testing::writeFromTest(pair.right.get(), "x");
  int turnsWhenWritten = turns.load();
  testing::waitOrDie(finished, "yielding task");
  EXPECT_LE(turnsWhenRead - turnsWhenWritten, 2);
}

}  // namespace
}  // namespace sitesrv::runtime
