#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "runtime_test_support.h"

namespace sitesrv::runtime {
namespace {

using testing::runOnTask;
using Trace = std::vector<std::string>;

TEST(Tasks, SpawnedTasksStartInSpawnOrderOnceTheSpawnerYields) {
  Runtime rt(1);
  Trace trace;
  runOnTask(rt, [&] {
    trace.push_back("parent");
    for (const char* name : {"a", "b", "c"})
      spawn([&trace, name] { trace.push_back(name); });
    trace.push_back("parent spawned");
    yield();
    trace.push_back("parent resumed");
  });
  EXPECT_EQ(trace, (Trace{"parent", "parent spawned", "a", "b", "c", "parent resumed"}));
}

TEST(Tasks, YieldingTasksTakeTurns) {
  Runtime rt(1);
  Trace trace;
  runOnTask(rt, [&] {
    Event bothDone;
    int running = 2;
    for (const char* name : {"x", "y"}) {
      spawn([&, name] {
        for (int i = 0; i < 3; ++i) {
          trace.push_back(name + std::to_string(i));
          yield();
        }
        if (--running == 0) bothDone.notify();
      });
    }
    bothDone.wait();
  });
  EXPECT_EQ(trace, (Trace{"x0", "y0", "x1", "y1", "x2", "y2"}));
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
  runOnTask(rt, [&] {
    Event allAwake;
    size_t awake = 0;
    for (size_t i = 0; i < sleepers.size(); ++i) {
      spawn([&, i] {
        Clock::time_point start = Clock::now();
        sleep(milliseconds(sleepers[i].ms));
        sleepers[i].slept = Clock::now() - start;
        order.push_back(static_cast<int>(i));
        if (++awake == sleepers.size()) allAwake.notify();
      });
    }
    allAwake.wait();
  });
  // Equal deadlines are not equal instants here, but the earlier sleeper asked first.
  EXPECT_EQ(order, (std::vector<int>{2, 1, 4, 3, 0}));
  for (const Sleeper& s : sleepers)
    EXPECT_GE(s.slept, milliseconds(s.ms)) << s.ms;
}

TEST(Event, WaitSuspendsUntilAnotherTaskNotifies) {
  Runtime rt(1);
  Trace trace;
  runOnTask(rt, [&] {
    Event event;
    spawn([&] {
      trace.push_back("notifier runs");
      event.notify();
      trace.push_back("notifier done");
    });
    trace.push_back("waiting");
    event.wait();
    trace.push_back("woken");
  });
  EXPECT_EQ(trace, (Trace{"waiting", "notifier runs", "notifier done", "woken"}));
}

TEST(Event, NotifyBeforeWaitMakesTheNextWaitReturnAtOnce) {
  Runtime rt(1);
  Trace trace;
  runOnTask(rt, [&] {
    Event event;
    event.notify();
    spawn([&] { trace.push_back("other task"); });
    event.wait();  // must not suspend: the other task has not run yet
    trace.push_back("first wait returned");
    spawn([&] {
      trace.push_back("notifier");
      event.notify();
    });
    event.wait();  // the earlier notify was used up: this one suspends
    trace.push_back("second wait returned");
  });
  EXPECT_EQ(trace,
            (Trace{"first wait returned", "other task", "notifier", "second wait returned"}));
}

// Reads everything from the pipe in reads of `chunk` bytes; records each read and the end.
Result<size_t> drainPipe(Pipe& pipe, size_t chunk, Trace& trace) {
  for (;;) {
    char buf[64];
    Result<size_t> got = pipe.read(buf, chunk);
    if (!got) return got;
    if (*got == 0) return got;
    trace.push_back("read " + std::string(buf, *got));
  }
}

TEST(Pipe, AWriteReturnsOnlyAfterTheReaderTookAllItsBytes) {
  Runtime rt(1);
  Trace trace;
  Result<size_t> end = size_t{1};
  runOnTask(rt, [&] {
    Pipe pipe;
    Event readerDone;
    spawn([&] {
      end = drainPipe(pipe, 5, trace);
      readerDone.notify();
    });
    Status first = pipe.write("hello, world");
    trace.push_back(first ? "wrote 1" : "write 1 failed");
    Status second = pipe.write("!");
    trace.push_back(second ? "wrote 2" : "write 2 failed");
    pipe.closeWrite();
    readerDone.wait();
  });
  EXPECT_EQ(trace, (Trace{"read hello", "read , wor", "read ld", "wrote 1", "read !", "wrote 2"}));
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
}

TEST(Pipe, CloseWriteWithAnErrorMakesEveryLaterReadFailWithIt) {
  Runtime rt(1);
  Trace trace;
  std::vector<Error> errors;
  runOnTask(rt, [&] {
    Pipe pipe;
    spawn([&] {
      if (!pipe.write("part")) return;
      pipe.closeWrite(Error{EIO, "disk went away"});
      pipe.closeWrite();  // only the first close counts
    });
    Result<size_t> got = drainPipe(pipe, 64, trace);
    if (!got) errors.push_back(got.error());
    char buf[4];
    if (Result<size_t> again = pipe.read(buf, sizeof buf); !again) errors.push_back(again.error());
  });
  EXPECT_EQ(trace, (Trace{"read part"}));
  ASSERT_EQ(errors.size(), 2u);
  for (const Error& e : errors) {
    EXPECT_EQ(e.code, EIO);
    EXPECT_EQ(e.text, "disk went away");
  }
}

TEST(Pipe, CloseReadFailsTheBlockedWriterAndEveryLaterWrite) {
  Runtime rt(1);
  std::vector<std::string> outcomes;
  std::string taken;
  runOnTask(rt, [&] {
    Pipe pipe;
    Event writerDone;
    spawn([&] {
      Status blocked = pipe.write("0123456789");
      outcomes.push_back(blocked ? "ok" : blocked.error().text);
      Status later = pipe.write("more");
      outcomes.push_back(later ? "ok" : later.error().text);
      writerDone.notify();
    });
    char buf[4];
    Result<size_t> got = pipe.read(buf, sizeof buf);
    if (got) taken.assign(buf, *got);
    pipe.closeRead();
    writerDone.wait();
    Result<size_t> afterClose = pipe.read(buf, sizeof buf);
    outcomes.push_back(afterClose ? "read ok" : afterClose.error().text);
  });
  EXPECT_EQ(taken, "0123");
  EXPECT_EQ(outcomes, (std::vector<std::string>{"io: read/write on closed pipe",
                                                "io: read/write on closed pipe",
                                                "io: read/write on closed pipe"}));
}

TEST(Pipe, WriteAfterCloseWriteFailsAndAnEmptyWriteNeedsNoReader) {
  Runtime rt(1);
  std::vector<std::string> outcomes;
  runOnTask(rt, [&] {
    Pipe pipe;
    Status empty = pipe.write("");  // no reader exists: it would hang if it waited for one
    outcomes.push_back(empty ? "ok" : empty.error().text);
    pipe.closeWrite();
    Status closed = pipe.write("late");
    outcomes.push_back(closed ? "ok" : closed.error().text);
  });
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "io: read/write on closed pipe"}));
}

}  // namespace
}  // namespace sitesrv::runtime
