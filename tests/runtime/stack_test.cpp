#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/stack_pool.h"
#include "runtime_test_support.h"

namespace sitesrv::runtime {
namespace {

using testing::runOnTask;

constexpr size_t kDeepBytes = 200 << 20;
constexpr size_t kFrameBytes = 4096;

// How the test sees one page of a task's stack.
enum class Page { Resident, NotResident, Unmapped };

std::ostream& operator<<(std::ostream& out, Page page) {
  switch (page) {
    case Page::Resident:
      return out << "resident";
    case Page::NotResident:
      return out << "not resident";
    case Page::Unmapped:
      return out << "unmapped";
  }
  return out;
}

Page pageState(const void* address) {
  const uintptr_t pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(pageSize - 1));
  unsigned char resident = 0;
  if (::mincore(page, 1, &resident) != 0) return errno == ENOMEM ? Page::Unmapped : Page::Resident;
  return (resident & 1) ? Page::Resident : Page::NotResident;
}

struct Deepest {
  const char* frame = nullptr;
  size_t depth = 0;
  Page state = Page::Unmapped;
};

[[gnu::always_inline]] inline const char* stackPosition() {
  return static_cast<const char*>(__builtin_frame_address(0));
}

// Recurses with a frame of kFrameBytes each until the stack is `bytes` below `top`. Not
// instrumented, so that the frame is on the stack itself also where the sanitizer would move
// locals to a heap of its own (detect_stack_use_after_return).
[[gnu::noinline, gnu::no_sanitize_address]] size_t recurse(const char* top, size_t bytes,
                                                           size_t depth, Deepest& deepest) {
  volatile char frame[kFrameBytes];
  frame[0] = static_cast<char>(depth);
  frame[kFrameBytes - 1] = frame[0];
  const char* here = const_cast<const char*>(&frame[0]);
  if (static_cast<size_t>(top - here) >= bytes) {
    deepest = Deepest{here, depth, pageState(here)};
    return depth;
  }
  return recurse(top, bytes, depth + 1, deepest) +
         static_cast<unsigned char>(frame[kFrameBytes - 1]) % 2;
}

// The deepest the task's own stack lets a test recurse with room to spare.
constexpr size_t kShallowBytes = kTaskStack.bytes / 2;

TEST(Stacks, DeepWorkRunsOnALargerStackAndItsPagesAreReturnedAfterwards) {
  struct Row {
    const char* name;
    Status (*run)(UniqueFunction<void()>);
    size_t bytes;  // how deep the work goes
  } const rows[] = {
      {"large", &runOnLargeStack, kLargeStack.bytes / 2},
      {"deep", &runOnDeepStack, kDeepBytes},
  };
  for (const Row& row : rows) {
    Runtime rt(1);
    Deepest deepest;
    size_t frames = 0;
    runOnTask(rt, [&] {
      Status s = row.run([&] { frames = recurse(stackPosition(), row.bytes, 0, deepest); });
      EXPECT_TRUE(s.ok()) << s.error().text;
    });
    ASSERT_NE(deepest.frame, nullptr) << row.name;
    EXPECT_GE(frames, row.bytes / kFrameBytes - 1) << row.name;
    EXPECT_EQ(deepest.state, Page::Resident) << row.name;  // the test sees what it checks
    // The stack goes back when the work returns (to the pool, or unmapped), and a worker
    // that finds no events waiting looks at its pooled stacks before it sleeps. A task posted
    // right after the work may run before that look, so the test lets the worker go idle
    // between its looks, for up to two seconds.
    Page after = pageState(deepest.frame);
    for (int i = 0; i < 200 && after == Page::Resident; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      runOnTask(rt, [] {});
      after = pageState(deepest.frame);
    }
    EXPECT_NE(after, Page::Resident) << row.name;
  }
}

TEST(Stacks, WorkMovesToADeepStackFromALargeOneAndStaysOnAStackLargeEnough) {
  Runtime rt(1);
  std::vector<std::string> trace;
  runOnTask(rt, [&] {
    const char* own = stackPosition();
    Status s = runOnLargeStack([&] {
      const char* large = stackPosition();
      trace.push_back(large != own ? "large" : "own");
      Status deep = runOnDeepStack([&] {
        const char* here = stackPosition();
        Status same = runOnLargeStack(
            [&] { trace.push_back(std::abs(stackPosition() - here) < 4096 ? "stayed" : "moved"); });
        EXPECT_TRUE(same.ok());
        trace.push_back(std::abs(here - large) > 4096 ? "deep" : "large again");
      });
      EXPECT_TRUE(deep.ok());
    });
    EXPECT_TRUE(s.ok());
  });
  EXPECT_EQ(trace, (std::vector<std::string>{"large", "stayed", "deep"}));
}

// Whether a write to address faults, tried in a child process.
bool writeFaults(const char* address) {
  pid_t child = ::fork();
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);  // the sanitizer's report of the fault
    *const_cast<volatile char*>(address) = 1;
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Whether address lies in one of the process's mappings (/proc/self/maps).
bool mapped(const char* address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uintptr_t at = reinterpret_cast<uintptr_t>(address);
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &from, &to) == 2 && from <= at &&
        at < to)
      return true;
  }
  return false;
}

TEST(Stacks, ATasksOwnStackIsSmallAndGuarded) {
  Runtime rt(1);
  Deepest deepest;
  const char* start = nullptr;
  runOnTask(rt, [&] {
    start = stackPosition();
    recurse(start, kShallowBytes, 0, deepest);
  });
  ASSERT_NE(deepest.frame, nullptr);
  // The task began a few hundred bytes below its stack's top; half a guard further down
  // than the stack's size is inside the guard.
  const char* guard = start - kTaskStack.bytes - kStackGuardBytes / 2;
  EXPECT_FALSE(writeFaults(start - kShallowBytes));
  EXPECT_TRUE(mapped(guard));
  EXPECT_TRUE(writeFaults(guard));
}

TEST(Stacks, WorkOnADeepStackMaySuspendAndOtherTasksRunMeanwhile) {
  Runtime rt(1);
  constexpr int kTasks = 3;
  int onDeepStacks = 0;  // all on the one worker
  std::vector<std::string> traces[kTasks];
  std::promise<void> allDone;
  std::future<void> done = allDone.get_future();
  int running = kTasks;
  for (int t = 0; t < kTasks; ++t) {
    rt.post([&, t] {
      Status s = runOnDeepStack([&] {
        traces[t].push_back("deep");
        // Each waits, suspended on its deep stack, until all hold one.
        ++onDeepStacks;
        while (onDeepStacks < kTasks)
          sleep(std::chrono::milliseconds(1));
        Status nested = runOnDeepStack([&] { traces[t].push_back("nested"); });
        EXPECT_TRUE(nested.ok());
        yield();
        traces[t].push_back("resumed");
      });
      EXPECT_TRUE(s.ok());
      traces[t].push_back("back");
      if (--running == 0) allDone.set_value();
    });
  }
  testing::waitOrDie(done, "deep tasks");
  for (const std::vector<std::string>& trace : traces)
    EXPECT_EQ(trace, (std::vector<std::string>{"deep", "nested", "resumed", "back"}));
}

TEST(Stacks, AnExceptionFromADeepStackGoesOnFromTheCaller) {
  Runtime rt(1);
  std::string caught;
  runOnTask(rt, [&] {
    try {
      Status s = runOnDeepStack([] { throw std::runtime_error("from the deep stack"); });
      (void)s;
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  EXPECT_EQ(caught, "from the deep stack");
}

// Records its destruction in a trace.
class Marker {
 public:
  Marker(std::vector<std::string>& trace, std::string name) : trace_(trace), name_(name) {}
  ~Marker() { trace_.push_back(name_); }
  Marker(const Marker&) = delete;
  Marker& operator=(const Marker&) = delete;

 private:
  std::vector<std::string>& trace_;
  std::string name_;
};

TEST(Stacks, ShutdownUnwindsATaskSuspendedOnADeepStackDeepFramesFirst) {
  std::vector<std::string> trace;
  std::promise<void> suspended;
  std::future<void> ready = suspended.get_future();
  {
    Runtime rt(1);
    rt.post([&] {
      Marker own(trace, "own frame");
      Status s = runOnDeepStack([&] {
        Marker deep(trace, "deep frame");
        suspended.set_value();
        sleep(std::chrono::hours(1));
        trace.push_back("woke");  // never
      });
      trace.push_back("returned");  // never
      (void)s;
    });
    testing::waitOrDie(ready, "deep task");
  }
  EXPECT_EQ(trace, (std::vector<std::string>{"deep frame", "own frame"}));
}

}  // namespace
}  // namespace sitesrv::runtime
