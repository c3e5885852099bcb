/*
 * Checks that the worker count follows the thread's CPU affinity mask and that each worker of a
 * Runtime runs pinned to one CPU of it. Both tests read the mask first and restore it at the end.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/runtime.h"
#include "runtime_test_support.h"

namespace sitesrv::runtime {
namespace {

using testing::runOnTask;

std::vector<int> cpusOf(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

// Restores this thread's affinity mask when the test ends.
class AffinityRestorer {
 public:
  // Pid 0 means the calling thread, so the object must be created and destroyed on the same
  // thread.
  AffinityRestorer() { sched_getaffinity(0, sizeof saved_, &saved_); }
  ~AffinityRestorer() { sched_setaffinity(0, sizeof saved_, &saved_); }
  const cpu_set_t& saved() const { return saved_; }

 private:
  cpu_set_t saved_{};
};

TEST(Affinity, WorkerCountIsTheNumberOfCpusInTheAffinityMask) {
  AffinityRestorer restore;
  std::vector<int> cpus = cpusOf(restore.saved());
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(workerCountFromAffinity(), cpus.size());
  for (size_t allowed : {size_t{1}, size_t{2}}) {
    // A machine or container with one CPU skips the two-CPU case.
    if (allowed > cpus.size()) continue;
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (size_t i = 0; i < allowed; ++i)
      CPU_SET(cpus[i], &narrow);
    ASSERT_EQ(sched_setaffinity(0, sizeof narrow, &narrow), 0);
    EXPECT_EQ(workerCountFromAffinity(), allowed);
  }
}

TEST(Affinity, EachWorkerIsPinnedToOneCpuOfTheMask) {
  AffinityRestorer restore;
  std::vector<int> allowed = cpusOf(restore.saved());
  Runtime rt(2);
  std::vector<std::vector<int>> seen;
  for (int i = 0; i < 2; ++i) {
    // runOnTask waits for each task, so the pushes to seen never overlap. The comparison at the
    // end relies on the two tasks landing on different workers.
    runOnTask(rt, [&] {
      cpu_set_t mine;
      sched_getaffinity(0, sizeof mine, &mine);
      seen.push_back(cpusOf(mine));
    });
  }
  ASSERT_EQ(seen.size(), 2u);
  for (const std::vector<int>& cpus : seen) {
    ASSERT_EQ(cpus.size(), 1u);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), cpus[0]), allowed.end());
  }
  // With a single allowed CPU both workers have to share it.
  if (allowed.size() >= 2) {
    EXPECT_NE(seen[0], seen[1]);
  }
}

}  // namespace
}  // namespace sitesrv::runtime
