#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>

#include "runtime/runtime.h"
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

// Recurses with a frame of kFrameBytes each until the stack is kDeepBytes below `top`.
[[gnu::noinline]] size_t recurse(const char* top, size_t depth, Deepest& deepest) {
  volatile char frame[kFrameBytes];
  frame[0] = static_cast<char>(depth);
  frame[kFrameBytes - 1] = frame[0];
  const char* here = const_cast<const char*>(&frame[0]);
  if (static_cast<size_t>(top - here) >= kDeepBytes) {
    deepest = Deepest{here, depth, pageState(here)};
    return depth;
  }
  return recurse(top, depth + 1, deepest) + static_cast<unsigned char>(frame[kFrameBytes - 1]) % 2;
}

TEST(Stacks, ATaskRecursesThroughTwoHundredMegabytesAndItsPagesAreReturnedAfterwards) {
  Runtime rt(1);
  Deepest deepest;
  runOnTask(rt, [&] {
    char top = 0;
    recurse(&top, 0, deepest);
  });
  ASSERT_NE(deepest.frame, nullptr);
  EXPECT_EQ(deepest.state, Page::Resident);  // the test sees the pages it means to check
  // The stack goes back to the pool when its task ends, and the worker looks at returned
  // stacks before it waits for events: a task posted afterwards runs only after both.
  bool ranAfter = false;
  runOnTask(rt, [&] { ranAfter = true; });
  EXPECT_TRUE(ranAfter);
  EXPECT_NE(pageState(deepest.frame), Page::Resident);
}

}  // namespace
}  // namespace sitesrv::runtime
