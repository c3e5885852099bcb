#pragma once
// One worker thread: an epoll instance, a run queue, a timer heap, a stack pool, and the tasks
// and parked sockets that live on it. Everything but adopt, post and stop runs on the worker's
// own thread.

#include <sys/epoll.h>

#include <boost/context/fiber.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "base/unique_function.h"
#include "runtime/runtime.h"
#include "runtime/sanitizer_fibers.h"
#include "runtime/stack_pool.h"
#include "runtime/task.h"

namespace sitesrv::runtime {

// Passes a stack that could not be had to the report set by setStackFailureReport, if any.
void reportStackFailure(StackUse use, const Error& error);
// Calls the function set by setIdleRelease, if any.
void runIdleRelease();

class Worker {
 public:
  // cpu: the CPU to pin the thread to, or -1. Holds nothing of the OS's until open().
  explicit Worker(int cpu) : cpu_(cpu) {}
  // Stops the loop if it still runs, joins the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Creates the epoll instance and the eventfd; fails (nothing kept) when the OS refuses one,
  // as it does when the process is out of descriptors.
  Status open();
  // Starts the thread, after open(); fails when the OS refuses a thread (its limit on threads
  // or memory).
  Status start();
  // Asks the loop to end; the thread then unwinds its tasks and destroys its parked sockets.
  void requestStop();
  void join();

  // Thread-safe: hand work to this worker's thread.
  void adopt(int fd, UniqueFunction<void(std::unique_ptr<Socket>)> start, bool nonBlocking);
  void post(UniqueFunction<void()> fn);

  // The worker whose thread is calling, or null.
  static Worker* current();

  void spawn(UniqueFunction<void()> fn);
  void makeRunnable(Task* task);
  // Whether the caller is a task that may suspend: not while the worker is stopping.
  bool canSuspend() const { return current_ != nullptr && !stopping_; }
  // Records the calling task in slot, suspends it until someone makes it runnable, then
  // clears the slot. False, without suspending, when the task cannot suspend.
  bool waitIn(Task*& slot);
  void sleepFor(std::chrono::milliseconds duration);
  void yieldNow();
  void yieldToReady();
  void releaseWhenIdle() { keptMemoryReleaseDue_ = true; }

  // Registers a new socket with epoll; false (errno set) when epoll refuses it.
  bool registerSocket(Socket& socket);
  void unregisterSocket(Socket& socket);
  // Suspends a task whose write met a full send buffer until the socket is writable (or hung
  // up); writability stays asked for until setWritableEvents(socket, false). Fails when the
  // task cannot suspend or epoll refuses the change.
  Status waitWritable(Socket& socket);
  // Asks epoll for writability, or stops asking; false (errno set) when epoll refuses.
  bool setWritableEvents(Socket& socket, bool wanted);
  void linkParked(Socket& socket);
  void unlinkParked(Socket& socket);

  // Runs fn on a large or a deep stack of this worker (runtime::runOnLargeStack,
  // runtime::runOnDeepStack).
  Status runOnLargeStack(UniqueFunction<void()>& fn) { return runOnStack(largeStacks_, fn); }
  Status runOnDeepStack(UniqueFunction<void()>& fn) { return runOnStack(deepStacks_, fn); }

 private:
  using Clock = std::chrono::steady_clock;

  // What the other threads hand over: a socket with its start, or a function to run.
  struct Arrival {
    UniqueFd fd;
    UniqueFunction<void(std::unique_ptr<Socket>)> start;
    UniqueFunction<void()> fn;
    bool nonBlocking = false;  // fd needs no check
  };

  struct Timer {
    Clock::time_point deadline;
    uint64_t order;  // ties in spawn order
    Task* task;
  };

  enum class SwitchKind { Resume, Unwind };

  // The heap order: the earliest deadline on top.
  static bool later(const Timer& a, const Timer& b);

  void run();
  void runReadyTasks();
  int pollTimeoutMs() const;
  // The wait's timeout, shortened when a release of the heap's free memory, or of memory
  // kept above the runtime, is due.
  int releaseHeapWhenIdle(int timeoutMs);
  // For a worker about to wait: whether to look at the returned stacks' depth now
  // (`checkNow`), and the wait's timeout, shortened when that look is due later.
  int idleDepthCheck(int timeoutMs, bool& checkNow);
  // Takes in what epoll reports within the timeout; returns the number of events.
  int waitForEvents(int timeoutMs);
  void onReadiness(Socket& socket, uint32_t events);
  void wakeSleepers();
  void deliver(Arrival arrival);
  void takeArrivals();
  void startConnection(Arrival& arrival);

  Task* popReady();
  void resume(Task& task);
  bool startContext(Task& task);
  boost::context::fiber runTask(Task& task, boost::context::fiber&& scheduler);
  Status runOnStack(StackPool& pool, UniqueFunction<void()>& fn);
  bool suspend();
  boost::context::fiber switchTo(boost::context::fiber&& to, const StackBounds& toStack,
                                 SwitchKind kind);
  void retire(Task& task);

  void teardown();
  void endTask(Task& task);

  int cpu_;
  UniqueFd epoll_;
  UniqueFd wakeFd_;  // eventfd: arrivals and the stop request
  std::thread thread_;
  std::atomic<bool> stopRequested_{false};

  std::mutex inboxMutex_;
  std::vector<Arrival> inbox_;     // guarded by inboxMutex_
  std::vector<Arrival> arrivals_;  // the worker's side of the swap

  // Everything below belongs to the worker's thread.
  std::array<epoll_event, 256> events_{};
  std::list<Task> liveTasks_;  // newest first
  std::list<Task> freeTasks_;
  Task* readyHead_ = nullptr;
  Task* readyTail_ = nullptr;
  std::vector<Timer> timers_;  // a min-heap on (deadline, order)
  uint64_t timerOrder_ = 0;
  Socket* parkedHead_ = nullptr;
  StackPool stacks_{kTaskStack};
  StackPool largeStacks_{kLargeStack};
  StackPool deepStacks_{kDeepStack};
  // Set by long work (a task that yields) and by a stack that went deep.
  bool heapReleaseDue_ = false;
  // Set by code above the runtime that keeps memory for busy moments (releaseWhenIdle).
  bool keptMemoryReleaseDue_ = false;
  bool yieldedSincePoll_ = false;
  Clock::time_point nextHeapRelease_{};
  Clock::time_point nextIdleDepthCheck_{};

  Task* current_ = nullptr;          // the running task; null on the loop's own stack
  boost::context::fiber scheduler_;  // where the running task returns to
  StackBounds threadStack_;          // the loop's stack, for the sanitizer
  bool stopping_ = false;
};

}  // namespace sitesrv::runtime
