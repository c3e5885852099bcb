#include "runtime/runtime.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "runtime/worker.h"

namespace sitesrv::runtime {
namespace {

// Affinity masks are sized for this many CPUs first and doubled while the kernel finds them
// too small (EINVAL), up to the largest count it supports.
constexpr int kFirstCpuSetSize = 1024;
constexpr int kLargestCpuSetSize = 1 << 20;

// The CPUs of this thread's affinity mask, in ascending order; empty if it cannot be read.
std::vector<int> affinityCpus() {
  for (int cpus = kFirstCpuSetSize; cpus <= kLargestCpuSetSize; cpus *= 2) {
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus),
                                                         [](cpu_set_t* s) { CPU_FREE(s); });
    if (!set) return {};
    size_t size = CPU_ALLOC_SIZE(cpus);
    if (sched_getaffinity(0, size, set.get()) != 0) {
      if (errno == EINVAL) continue;
      return {};
    }
    std::vector<int> found;
    for (int cpu = 0; cpu < cpus; ++cpu) {
      if (CPU_ISSET_S(cpu, size, set.get())) found.push_back(cpu);
    }
    return found;
  }
  return {};
}

std::atomic<StackFailureReport> stackFailureReport{nullptr};
std::atomic<IdleRelease> idleRelease{nullptr};

Worker& callingWorker(const char* operation) {
  Worker* worker = Worker::current();
  if (!worker) {
    std::fprintf(stderr, "sitesrv: runtime::%s called outside a task\n", operation);
    std::abort();
  }
  return *worker;
}

// Off a task there is no worker to lend a stack, and fn runs on the thread's own.
Status runOnWorkerStack(UniqueFunction<void()>& fn,
                        Status (Worker::*run)(UniqueFunction<void()>&)) {
  Worker* worker = Worker::current();
  if (worker == nullptr) {
    fn();
    return {};
  }
  return (worker->*run)(fn);
}

}  // namespace

void setStackFailureReport(StackFailureReport report) {
  stackFailureReport.store(report, std::memory_order_release);
}

void reportStackFailure(StackUse use, const Error& error) {
  if (StackFailureReport report = stackFailureReport.load(std::memory_order_acquire)) {
    report(use, error);
  }
}

void setIdleRelease(IdleRelease release) {
  idleRelease.store(release, std::memory_order_release);
}

void releaseWhenIdle() {
  if (Worker* worker = Worker::current()) worker->releaseWhenIdle();
}

void runIdleRelease() {
  if (IdleRelease release = idleRelease.load(std::memory_order_acquire)) release();
}

unsigned workerCountFromAffinity() {
  return static_cast<unsigned>(std::max<size_t>(affinityCpus().size(), 1));
}

struct Runtime::Impl {
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<unsigned> next{0};

  Worker& nextWorker() {
    unsigned turn = next.fetch_add(1, std::memory_order_relaxed);
    return *workers[turn % workers.size()];
  }
};

Runtime::Runtime(Unlaunched) : impl_(std::make_unique<Impl>()) {}

Runtime::Runtime(unsigned workers) : Runtime(Unlaunched{}) {
  Status launched = launch(workers);
  if (!launched) throw std::system_error(launched.error().code, std::system_category(), "workers");
}

Result<std::unique_ptr<Runtime>> Runtime::start(unsigned workers) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Runtime> runtime(new Runtime(Unlaunched{}));
  Status launched = runtime->launch(workers);
  if (!launched) return launched.error();
  return runtime;
}

// On a failure the workers already running stay in impl_, whose destruction (the Runtime's)
// stops and joins them and closes what they opened.
Status Runtime::launch(unsigned workers) {
  std::vector<int> cpus = affinityCpus();
  unsigned count = std::max(workers, 1u);
  for (unsigned i = 0; i < count; ++i) {
    int cpu = cpus.empty() ? -1 : cpus[i % cpus.size()];
    auto worker = std::make_unique<Worker>(cpu);
    Status opened = worker->open();
    if (!opened) return opened;
    impl_->workers.push_back(std::move(worker));
  }
  for (auto& worker : impl_->workers) {
    Status started = worker->start();
    if (!started) return started;
  }
  return {};
}

Runtime::~Runtime() {
  // All workers wind down together; each unwinds its own tasks on its own thread.
  for (auto& worker : impl_->workers)
    worker->requestStop();
  for (auto& worker : impl_->workers)
    worker->join();
}

unsigned Runtime::workers() const {
  return static_cast<unsigned>(impl_->workers.size());
}

void Runtime::adopt(int fd, UniqueFunction<void(std::unique_ptr<Socket>)> start,
                    Blocking blocking) {
  impl_->nextWorker().adopt(fd, std::move(start), blocking == Blocking::kNonBlocking);
}

void Runtime::post(UniqueFunction<void()> fn) {
  impl_->nextWorker().post(std::move(fn));
}

void sleep(std::chrono::milliseconds duration) {
  callingWorker("sleep").sleepFor(duration);
}

void yield() {
  if (Worker* worker = Worker::current()) worker->yieldNow();
}

void yieldToReady() {
  if (Worker* worker = Worker::current()) worker->yieldToReady();
}

Status runOnLargeStack(UniqueFunction<void()> fn) {
  return runOnWorkerStack(fn, &Worker::runOnLargeStack);
}

Status runOnDeepStack(UniqueFunction<void()> fn) {
  return runOnWorkerStack(fn, &Worker::runOnDeepStack);
}

}  // namespace sitesrv::runtime
