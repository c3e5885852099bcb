#include "runtime/worker.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/direct_calls.h"
#include "runtime/heap.h"

namespace sitesrv::runtime {
namespace {

thread_local Worker* currentWorker = nullptr;

// Tasks run between two looks at epoll, so that tasks that keep yielding cannot starve I/O.
constexpr int kRunsBetweenPolls = 64;
// Task records kept for reuse beyond those alive; more is a burst that is not worth keeping.
constexpr size_t kMaxPooledTasks = 1024;
// After long or deep work, an idle worker gives the heap's free memory back, at most this
// often: it takes the lock of every worker's arena in turn.
constexpr auto kHeapReleaseInterval = std::chrono::seconds(1);
// An idle worker looks at the depth of the stacks returned meanwhile (a mincore(2) per stack)
// at most this often: a worker that goes idle between every two requests would otherwise make
// that call for each request. One about to sleep still looks within this time, as its wait
// ends in time for the look.
constexpr auto kIdleDepthCheckInterval = std::chrono::milliseconds(100);

// Writability is asked for only while a write waits (Worker::waitWritable): otherwise every
// acknowledgement that frees send space after a response would queue an event that no task
// waits for, and each epoll_wait would poll and return twice as many sockets.
constexpr uint32_t kSocketEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
constexpr uint32_t kSocketEventsWriting = kSocketEvents | EPOLLOUT;
// A hang-up or an error wakes readers and writers alike: their next call returns it.
constexpr uint32_t kReadSide = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteSide = EPOLLOUT | EPOLLHUP | EPOLLERR;

// An epoll timeout of `timeoutMs` (-1: none) shortened so that the wait ends by `due`.
int waitEndingBy(std::chrono::steady_clock::time_point due,
                 std::chrono::steady_clock::time_point now, int timeoutMs) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  int untilDue = static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
  return timeoutMs < 0 ? untilDue : std::min(timeoutMs, untilDue);
}

Error systemFailure(const char* what) {
  int err = errno;
  return Error{err, std::string(what) + ": " + std::strerror(err)};
}

// A write to a socket whose peer has gone raises SIGPIPE; sendfile(2) has no MSG_NOSIGNAL, so
// the workers block it. Blocked here, on these threads only, it never reaches the process,
// whose own disposition (for its writes to standard output) stays as it was.
void blockBrokenPipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void pinToCpu(int cpu) {
  if (cpu < 0) return;
  cpu_set_t* set = CPU_ALLOC(cpu + 1);
  if (!set) return;
  size_t size = CPU_ALLOC_SIZE(cpu + 1);
  CPU_ZERO_S(size, set);
  CPU_SET_S(cpu, size, set);
  sched_setaffinity(0, size, set);  // unpinned is slower, not wrong
  CPU_FREE(set);
}

// Hands Boost.Context the stack that the worker took from a pool before creating the fiber,
// and gives it back to the pool when the fiber's stack is destroyed.
struct PooledStack {
  StackPool* pool;
  boost::context::stack_context stack;

  boost::context::stack_context allocate() { return stack; }
  void deallocate(boost::context::stack_context& done) { pool->give(done); }
};

// The bounds of a stack about to be used, with a sanitizer fiber of its own, which
// sanitizer::releaseTaskStack ends once the stack has been left for good.
StackBounds stackBounds(const boost::context::stack_context& stack) {
  return sanitizer::taskStack(static_cast<char*>(stack.sp) - stack.size, stack.size);
}

// Completes a stack switch on the stack arrived at, however the arrival happened: a resume
// returning, or an unwinding exception leaving through the switch.
class SwitchCompletion {
 public:
  explicit SwitchCompletion(const sanitizer::SwitchSave& save) : save_(save) {}
  ~SwitchCompletion() { sanitizer::finishSwitch(&save_); }
  SwitchCompletion(const SwitchCompletion&) = delete;
  SwitchCompletion& operator=(const SwitchCompletion&) = delete;

 private:
  sanitizer::SwitchSave save_;
};

// Announces the last switch off a task's stack, which Boost.Context makes when the task's
// function has returned or has been unwound.
class FinalSwitch {
 public:
  explicit FinalSwitch(const StackBounds& to) : to_(to) {}
  ~FinalSwitch() { sanitizer::startSwitch(nullptr, to_); }
  FinalSwitch(const FinalSwitch&) = delete;
  FinalSwitch& operator=(const FinalSwitch&) = delete;

 private:
  const StackBounds& to_;
};

// Destroys a task's function on the task itself, also while it is being unwound, so that what
// the function owns (a connection, a socket) is released before the stack goes.
class FunctionRelease {
 public:
  explicit FunctionRelease(UniqueFunction<void()>& fn) : fn_(fn) {}
  ~FunctionRelease() { fn_.reset(); }
  FunctionRelease(const FunctionRelease&) = delete;
  FunctionRelease& operator=(const FunctionRelease&) = delete;

 private:
  UniqueFunction<void()>& fn_;
};

// Clears a waiter slot when its task resumes or is unwound, unless another task has taken
// the slot meanwhile.
class WaiterSlot {
 public:
  WaiterSlot(Task*& slot, Task* self) : slot_(slot), self_(self) { slot_ = self; }
  ~WaiterSlot() {
    if (slot_ == self_) slot_ = nullptr;
  }
  WaiterSlot(const WaiterSlot&) = delete;
  WaiterSlot& operator=(const WaiterSlot&) = delete;

 private:
  Task*& slot_;
  Task* self_;
};

}  // namespace

Status Worker::open() {
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return systemFailure("epoll_create1");
  UniqueFd wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd) return systemFailure("eventfd");
  epoll_event event{};
  event.events = EPOLLIN;  // level-triggered: drained by one read per wake-up
  event.data.ptr = nullptr;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wakeFd.get(), &event) != 0) {
    return systemFailure("epoll_ctl");
  }
  epoll_ = std::move(epoll);
  wakeFd_ = std::move(wakeFd);
  return {};
}

Worker::~Worker() {
  requestStop();
  join();
}

Status Worker::start() {
  // std::thread reports the refusal of pthread_create (EAGAIN: no memory for the thread's
  // stack, or the limit on threads) only by throwing.
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return Error{e.code().value(), std::string("thread: ") + e.what()};
  }
  return {};
}

void Worker::requestStop() {
  stopRequested_.store(true, std::memory_order_release);
  if (!wakeFd_) return;  // never opened: no thread to wake
  uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wakeFd_.get(), &one, sizeof one);
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::adopt(int fd, UniqueFunction<void(std::unique_ptr<Socket>)> start, bool nonBlocking) {
  deliver(Arrival{UniqueFd(fd), std::move(start), nullptr, nonBlocking});
}

void Worker::post(UniqueFunction<void()> fn) {
  deliver(Arrival{UniqueFd(), nullptr, std::move(fn)});
}

void Worker::deliver(Arrival arrival) {
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    wasEmpty = inbox_.empty();
    inbox_.push_back(std::move(arrival));
  }
  // A non-empty inbox has a wake-up on its way already: the worker reads the eventfd before
  // it empties the inbox.
  if (wasEmpty) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wakeFd_.get(), &one, sizeof one);
  }
}

Worker* Worker::current() {
  return currentWorker;
}

bool Worker::later(const Timer& a, const Timer& b) {
  return a.deadline != b.deadline ? a.deadline > b.deadline : a.order > b.order;
}

void Worker::run() {
  blockBrokenPipeSignal();
  pinToCpu(cpu_);
  currentWorker = this;
  while (!stopRequested_.load(std::memory_order_acquire)) {
    runReadyTasks();
    int timeoutMs = pollTimeoutMs();
    // Under load events are nearly always waiting: a look that does not wait comes first, and
    // only a worker that finds nothing to do does the chores of one about to sleep (the
    // stacks' depth check, a system call per stack returned, and the heap release).
    bool idle = waitForEvents(0) == 0 && timeoutMs != 0;
    bool checkDepth = false;
    if (idle) timeoutMs = idleDepthCheck(timeoutMs, checkDepth);
    if (stacks_.depthCheckDue(checkDepth)) heapReleaseDue_ |= stacks_.releaseDeepPages();
    if (largeStacks_.depthCheckDue(checkDepth)) {
      heapReleaseDue_ |= largeStacks_.releaseDeepPages();
    }
    if (idle) waitForEvents(releaseHeapWhenIdle(timeoutMs));
    wakeSleepers();
  }
  teardown();
  currentWorker = nullptr;
}

void Worker::runReadyTasks() {
  // A task that yields is in the middle of long work: before its next turn epoll is looked
  // at, so that the connections that became ready meanwhile run first, not 64 turns later.
  yieldedSincePoll_ = false;
  for (int runs = 0; runs < kRunsBetweenPolls && readyHead_ && !yieldedSincePoll_; ++runs)
    resume(*popReady());
}

int Worker::releaseHeapWhenIdle(int timeoutMs) {
  if (!heapReleaseDue_ && !keptMemoryReleaseDue_) return timeoutMs;
  Clock::time_point now = Clock::now();
  if (now >= nextHeapRelease_) {
    if (keptMemoryReleaseDue_) runIdleRelease();
    if (heapReleaseDue_) releaseFreeHeap();
    heapReleaseDue_ = false;
    keptMemoryReleaseDue_ = false;
    nextHeapRelease_ = now + kHeapReleaseInterval;
    return timeoutMs;
  }
  // Too soon after the last one: the wait ends in time for it.
  return waitEndingBy(nextHeapRelease_, now, timeoutMs);
}

int Worker::idleDepthCheck(int timeoutMs, bool& checkNow) {
  // The check of a stack that was never returned is a no-op.
  if (!stacks_.depthCheckDue(true) && !largeStacks_.depthCheckDue(true)) return timeoutMs;
  Clock::time_point now = Clock::now();
  if (now >= nextIdleDepthCheck_) {
    checkNow = true;
    nextIdleDepthCheck_ = now + kIdleDepthCheckInterval;
    return timeoutMs;
  }
  // Too soon after the last one: the wait ends in time for it.
  return waitEndingBy(nextIdleDepthCheck_, now, timeoutMs);
}

int Worker::pollTimeoutMs() const {
  if (readyHead_) return 0;
  if (timers_.empty()) return -1;
  Clock::duration wait = timers_.front().deadline - Clock::now();
  if (wait <= Clock::duration::zero()) return 0;
  // Rounded up: a sleeper is woken no earlier than its deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

int Worker::waitForEvents(int timeoutMs) {
  int count = direct::waitForEvents(epoll_.get(), events_.data(), static_cast<int>(events_.size()),
                                    timeoutMs);
  // Tasks only become runnable here; none runs until the whole batch is seen, so no socket
  // of this batch can be destroyed before its event is read.
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = events_[i];
    if (event.data.ptr == nullptr) {
      takeArrivals();
    } else {
      onReadiness(*static_cast<Socket*>(event.data.ptr), event.events);
    }
  }
  return count;
}

void Worker::onReadiness(Socket& socket, uint32_t events) {
  if (events & kReadSide) {
    socket.readable_ = true;
    if (socket.readWaiter_) {
      makeRunnable(std::exchange(socket.readWaiter_, nullptr));
    } else if (socket.inParkedList_) {
      unlinkParked(socket);
      spawn(std::move(socket.parked_));
    }
  }
  if ((events & kWriteSide) && socket.writeWaiter_) {
    makeRunnable(std::exchange(socket.writeWaiter_, nullptr));
  }
}

void Worker::wakeSleepers() {
  if (timers_.empty()) return;
  Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.front().deadline <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), &Worker::later);
    makeRunnable(timers_.back().task);
    timers_.pop_back();
  }
}

void Worker::takeArrivals() {
  uint64_t count;
  [[maybe_unused]] ssize_t got = ::read(wakeFd_.get(), &count, sizeof count);
  {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    arrivals_.swap(inbox_);
  }
  for (Arrival& arrival : arrivals_) {
    if (arrival.fn) {
      spawn(std::move(arrival.fn));
    } else {
      startConnection(arrival);
    }
  }
  arrivals_.clear();  // keeps its capacity for the next swap
}

void Worker::startConnection(Arrival& arrival) {
  int fd = arrival.fd.get();
  if (!arrival.nonBlocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;  // closed by arrival
    if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  }
  // The constructor is private to this module, so make_unique cannot reach it.
  std::unique_ptr<Socket> socket(new Socket(arrival.fd.release(), this));
  if (!registerSocket(*socket)) return;  // the socket closes itself
  spawn([start = std::move(arrival.start), socket = std::move(socket)]() mutable {
    start(std::move(socket));
  });
}

bool Worker::registerSocket(Socket& socket) {
  epoll_event event{};
  event.events = kSocketEvents;
  event.data.ptr = &socket;
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket.fd_, &event) == 0;
}

bool Worker::setWritableEvents(Socket& socket, bool wanted) {
  if (socket.writeArmed_ == wanted) return true;
  epoll_event event{};
  event.events = wanted ? kSocketEventsWriting : kSocketEvents;
  event.data.ptr = &socket;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, socket.fd_, &event) != 0) return false;
  socket.writeArmed_ = wanted;
  return true;
}

Status Worker::waitWritable(Socket& socket) {
  if (!canSuspend()) return Error::fromErrno(ECANCELED);
  // With the edge-triggered registration, the change itself reports the socket if it became
  // writable since the write that met a full buffer: no wake-up is lost in between.
  if (!setWritableEvents(socket, true)) return Error::fromErrno(errno);
  if (!waitIn(socket.writeWaiter_)) return Error::fromErrno(ECANCELED);
  return {};
}

void Worker::unregisterSocket(Socket& socket) {
  // Explicit, because a descriptor duplicated elsewhere would keep the registration, and with
  // it events for a socket that no longer exists.
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket.fd_, nullptr);
}

void Worker::linkParked(Socket& socket) {
  socket.parkedPrev_ = nullptr;
  socket.parkedNext_ = parkedHead_;
  if (parkedHead_) parkedHead_->parkedPrev_ = &socket;
  parkedHead_ = &socket;
  socket.inParkedList_ = true;
}

void Worker::unlinkParked(Socket& socket) {
  if (socket.parkedPrev_) {
    socket.parkedPrev_->parkedNext_ = socket.parkedNext_;
  } else {
    parkedHead_ = socket.parkedNext_;
  }
  if (socket.parkedNext_) socket.parkedNext_->parkedPrev_ = socket.parkedPrev_;
  socket.parkedPrev_ = socket.parkedNext_ = nullptr;
  socket.inParkedList_ = false;
}

void Worker::spawn(UniqueFunction<void()> fn) {
  if (freeTasks_.empty()) freeTasks_.emplace_front();
  liveTasks_.splice(liveTasks_.begin(), freeTasks_, freeTasks_.begin());
  Task& task = liveTasks_.front();
  task.self = liveTasks_.begin();
  task.fn = std::move(fn);
  task.queued = false;
  task.nextReady = nullptr;
  makeRunnable(&task);
}

void Worker::makeRunnable(Task* task) {
  if (task->queued || stopping_) return;
  task->queued = true;
  task->nextReady = nullptr;
  if (readyTail_) {
    readyTail_->nextReady = task;
  } else {
    readyHead_ = task;
  }
  readyTail_ = task;
}

Task* Worker::popReady() {
  Task* task = readyHead_;
  readyHead_ = task->nextReady;
  if (!readyHead_) readyTail_ = nullptr;
  task->nextReady = nullptr;
  task->queued = false;
  return task;
}

bool Worker::waitIn(Task*& slot) {
  assert(currentWorker == this && "a socket or event used off its worker");
  if (!canSuspend()) return false;
  WaiterSlot waiting(slot, current_);
  return suspend();
}

void Worker::sleepFor(std::chrono::milliseconds duration) {
  if (!canSuspend()) return;
  timers_.push_back(Timer{Clock::now() + duration, timerOrder_++, current_});
  std::push_heap(timers_.begin(), timers_.end(), &Worker::later);
  suspend();
}

void Worker::yieldToReady() {
  if (!canSuspend() || readyHead_ == nullptr) return;
  makeRunnable(current_);
  suspend();
}

void Worker::yieldNow() {
  if (!canSuspend()) return;
  heapReleaseDue_ = true;  // the task works long: what it allocates may be much
  yieldedSincePoll_ = true;
  makeRunnable(current_);
  suspend();
}

void Worker::resume(Task& task) {
  if (!task.context && !startContext(task)) {
    retire(task);
    return;
  }
  current_ = &task;
  task.context = switchTo(std::move(task.context), task.stack, SwitchKind::Resume);
  current_ = nullptr;
  if (!task.context) retire(task);  // its function returned
}

bool Worker::startContext(Task& task) {
  Result<boost::context::stack_context> stack = stacks_.take();
  if (!stack) {
    // Out of address space or mappings: the task cannot run; what it owns is released, once
    // the failure has been told (before a connection it owns is seen to close).
    reportStackFailure(StackUse::kTask, stack.error());
    task.fn.reset();
    return false;
  }
  task.stack = stackBounds(*stack);
  task.movedToStackBytes = 0;
  task.context = boost::context::fiber(std::allocator_arg, PooledStack{&stacks_, *stack},
                                       [this, &task](boost::context::fiber&& scheduler) {
                                         return runTask(task, std::move(scheduler));
                                       });
  return true;
}

boost::context::fiber Worker::runTask(Task& task, boost::context::fiber&& scheduler) {
  sanitizer::finishSwitch(nullptr, &threadStack_);
  scheduler_ = std::move(scheduler);
  {
    FinalSwitch leaving(threadStack_);
    FunctionRelease release(task.fn);
    task.fn();
  }
  return std::move(scheduler_);
}

Status Worker::runOnStack(StackPool& pool, UniqueFunction<void()>& fn) {
  Task* task = current_;
  assert(task != nullptr && "runOnDeepStack called off a task");
  if (task->movedToStackBytes >= pool.shape().bytes) {
    fn();
    return {};
  }
  Result<boost::context::stack_context> stack = pool.take();
  if (!stack) {
    reportStackFailure(&pool == &deepStacks_ ? StackUse::kDeep : StackUse::kLarge, stack.error());
    return stack.error();
  }
  const StackBounds callerStack = task->stack;
  const size_t callerMovedTo = task->movedToStackBytes;
  StackBounds movedTo = stackBounds(*stack);
  // Nothing may leave a fiber's function by an exception, so what fn throws is carried over
  // to the caller's stack and thrown again there. That includes the unwinding at shutdown of a
  // task suspended on the other stack: the frames there unwind first, that stack goes back to
  // its pool, then the caller's frames unwind.
  std::exception_ptr escaped;
  boost::context::fiber other(std::allocator_arg, PooledStack{&pool, *stack},
                              [&](boost::context::fiber&& caller) {
                                sanitizer::finishSwitch(nullptr);
                                try {
                                  fn();
                                } catch (...) {
                                  escaped = std::current_exception();
                                }
                                sanitizer::startSwitch(nullptr, callerStack);
                                return std::move(caller);
                              });
  task->stack = movedTo;
  task->movedToStackBytes = pool.shape().bytes;
  other = switchTo(std::move(other), movedTo, SwitchKind::Resume);
  sanitizer::releaseTaskStack(movedTo);
  task->stack = callerStack;
  task->movedToStackBytes = callerMovedTo;
  if (&pool == &deepStacks_) heapReleaseDue_ = true;  // deep work: much may have been freed
  if (escaped) std::rethrow_exception(escaped);
  return {};
}

bool Worker::suspend() {
  if (!canSuspend()) return false;
  scheduler_ = switchTo(std::move(scheduler_), threadStack_, SwitchKind::Resume);
  return true;
}

// The one place where control moves from one stack to another: the loop resuming a task, a
// task suspending back to the loop, and the loop unwinding a task at shutdown.
boost::context::fiber Worker::switchTo(boost::context::fiber&& to, const StackBounds& toStack,
                                       SwitchKind kind) {
  sanitizer::SwitchSave save;
  sanitizer::startSwitch(&save, toStack);
  SwitchCompletion arrived(save);
  if (kind == SwitchKind::Unwind) {
    // Destroying a suspended fiber throws forced_unwind inside it; the task's frames unwind
    // and control comes back here once its stack is gone.
    boost::context::fiber doomed = std::move(to);
    return {};
  }
  return std::move(to).resume();
}

void Worker::retire(Task& task) {
  task.fn.reset();
  sanitizer::releaseTaskStack(task.stack);
  freeTasks_.splice(freeTasks_.begin(), liveTasks_, task.self);
  if (freeTasks_.size() > kMaxPooledTasks) freeTasks_.pop_back();
}

void Worker::teardown() {
  stopping_ = true;
  timers_.clear();
  while (readyHead_)
    popReady();
  // Unwinding may release more: a destructor may spawn, or park a socket.
  while (!liveTasks_.empty() || parkedHead_) {
    while (!liveTasks_.empty())
      endTask(liveTasks_.front());
    while (parkedHead_) {
      Socket& socket = *parkedHead_;
      unlinkParked(socket);
      // The resume function owns the socket: destroying it destroys the socket.
      UniqueFunction<void()> resume = std::move(socket.parked_);
    }
  }
  {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    arrivals_.swap(inbox_);
  }
  arrivals_.clear();  // closes sockets that never started
}

void Worker::endTask(Task& task) {
  if (task.context) {
    current_ = &task;
    switchTo(std::move(task.context), task.stack, SwitchKind::Unwind);
    current_ = nullptr;
  }
  retire(task);
}

}  // namespace sitesrv::runtime
