#pragma once
// Per-core event loops with one stackful task per connection.
//
// Code above this module is plain blocking code: the operations below suspend the calling task
// when the socket is not ready, and the worker's loop resumes it on readiness. A task never
// migrates between workers, so nothing on the request path takes a lock.
//
// Everything except Runtime's own members must be called on a task (a function started by
// Runtime::adopt, by Runtime::post, or by a parked socket's resume); yield, runOnLargeStack
// and runOnDeepStack also work on a plain thread.
//
// While a Runtime is being destroyed its tasks are unwound (newest first) by an exception of
// Boost.Context's (boost::context::detail::forced_unwind) that code on a task must let pass.
// During that unwinding nothing can suspend: the operations below then return at once, the
// socket operations with ECANCELED.

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/unique_function.h"

namespace sitesrv::runtime {

class Task;
class Worker;

// Number of CPUs in this process's affinity mask (sched_getaffinity), at least 1.
unsigned workerCountFromAffinity();

// A connected stream socket owned by one worker and registered with its epoll instance.
// Non-copyable and non-movable: epoll holds its address. Closed by the destructor, which, like
// every member, runs on the socket's worker.
class Socket {
 public:
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

  // Reads at most n bytes, suspending until at least one byte, end of stream (0) or an error.
  Result<size_t> read(char* buf, size_t n);

  // Writes all of the bytes, suspending while the socket's send buffer is full. A failure (the
  // peer has gone: EPIPE, ECONNRESET) is returned; SIGPIPE is never raised.
  Status writeAll(std::string_view bytes);
  // Like writeAll for a gather list; the iovec array may be modified.
  Status writevAll(struct iovec* iov, int count);

  // Writes `lead`, then moves up to count bytes of fileFd from `offset` on to the socket with
  // sendfile(2), suspending while the socket is not writable, and advances `offset` (not the
  // descriptor's own offset, which other readers of the same descriptor may share). The lead
  // is sent with MSG_MORE, so that it fills the first segments together with the file's first
  // bytes instead of leaving in a small segment of its own; it is never held back while the
  // task waits. Returns the file's bytes moved: fewer than count only when the file ended.
  Result<size_t> sendfile(std::string_view lead, int fileFd, int64_t& offset, size_t count);

  // Sends FIN (shutdown SHUT_WR); reading stays possible.
  void shutdownWrite();

  // Parks the socket: the calling task gives it up (and should return soon after), and when
  // the socket next becomes readable, or the peer hangs up, a new task on this socket's
  // worker runs `resume`. While parked a socket holds no task, stack or buffer; `resume` is
  // typically a small closure owning the connection's record, which owns this socket.
  // Bytes (or a hang-up) already waiting when park is called start `resume` at once, after the
  // calling task suspends or ends. Destroying the Runtime destroys a parked `resume` unrun.
  void park(UniqueFunction<void()> resume);

 private:
  friend class Worker;
  friend class SocketAccess;
  explicit Socket(int fd, Worker* worker);
  bool peekWouldBlock() const;
  Result<size_t> sendfileFrom(int fileFd, int64_t& offset, size_t count);

  int fd_;
  Worker* worker_;
  Task* readWaiter_ = nullptr;   // task suspended in read
  Task* writeWaiter_ = nullptr;  // task suspended in a write
  UniqueFunction<void()> parked_;
  Socket* parkedPrev_ = nullptr;  // links of the worker's list of parked sockets
  Socket* parkedNext_ = nullptr;
  bool inParkedList_ = false;
  // False only after a read met EAGAIN and no readiness has been seen since. Edge-triggered
  // epoll reports new bytes once; this keeps an edge that came while a task held the socket.
  bool readable_ = true;
  // Whether epoll reports writability: only once a write has waited, until the socket parks.
  bool writeArmed_ = false;
};

// The worker threads. One process normally has one Runtime; tests may create several.
class Runtime {
 public:
  // Starts `workers` threads, each with its own epoll instance, run queue, timer heap and
  // stack pool. Fails when the OS refuses a descriptor (epoll, eventfd) or a thread, as it does
  // when the process is short of descriptors; the workers started by then are stopped and
  // everything they held is given back.
  static Result<std::unique_ptr<Runtime>> start(unsigned workers = workerCountFromAffinity());
  // Like start, for tests and tools that cannot go on without one: throws std::system_error
  // where start fails.
  explicit Runtime(unsigned workers = workerCountFromAffinity());
  // Stops the workers: every task still running or suspended is unwound and every parked
  // socket is destroyed, then the threads are joined.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned workers() const;

  // Whether a socket handed to adopt is non-blocking already (accepted with SOCK_NONBLOCK), or
  // must be checked and made so.
  enum class Blocking { kUnknown, kNonBlocking };

  // Thread-safe. Hands a connected socket to the next worker (round robin, through a queue and
  // an eventfd). The worker makes it non-blocking unless it is so already, registers it and
  // starts a task running start(socket); the task owns the socket from then on. A socket that
  // cannot be registered is closed and start is destroyed unrun.
  void adopt(int fd, UniqueFunction<void(std::unique_ptr<Socket>)> start,
             Blocking blocking = Blocking::kUnknown);

  // Thread-safe. Starts fn in a new task on the next worker (round robin, like adopt).
  void post(UniqueFunction<void()> fn);

 private:
  struct Impl;
  struct Unlaunched {};
  explicit Runtime(Unlaunched);
  Status launch(unsigned workers);

  std::unique_ptr<Impl> impl_;
};

// The stacks a worker maps: a task's own, and the larger ones of runOnLargeStack and
// runOnDeepStack.
enum class StackUse { kTask, kLarge, kDeep };

// Called on a worker's thread each time a stack cannot be mapped (address space, commit limit
// or map count exhausted), once the work that needed it has been refused: a task that cannot
// start does not run and what its function owns (a connection) is released; runOnLargeStack
// and runOnDeepStack return the failure. The runtime writes nothing itself; the server logs
// through this. Thread-safe; null for none.
using StackFailureReport = void (*)(StackUse use, const Error& error);
void setStackFailureReport(StackFailureReport report);

// Memory that code above the runtime keeps for busy moments goes back once they are over. A
// task that leaves such memory kept calls releaseWhenIdle; its worker then calls the function
// set by setIdleRelease, on its own thread, the next time it finds nothing to do, at most once
// a second (with the release of the heap's free memory). The server gives back workspaces this
// way. setIdleRelease is thread-safe; null for none.
using IdleRelease = void (*)();
void setIdleRelease(IdleRelease release);
void releaseWhenIdle();

// Suspends the calling task for at least the given time (timer heap).
void sleep(std::chrono::milliseconds duration);

// Lets the other runnable tasks of this worker run, then continues. Off a task (a plain
// thread, as in tests that serve without a runtime) there are none, and it returns at once.
void yield();
// Like yield, for a task that only lets the tasks ready now go first: unlike yield it is no
// sign of long work, so the worker goes on with its run of ready tasks instead of looking at
// epoll before this one's next turn. Returns at once when no other task is ready.
void yieldToReady();

// Each runs fn to its end on a stack of the worker's that is larger than a task's own, and
// returns when fn has returned: for work that nests deeper than a task's small stack allows. A
// large stack (kLargeStack in stack_pool.h, 64 MiB) holds the template parser's limits, a deep one
// (kDeepStack, 1 GiB) the template engine's; both are address space committed as it is
// touched. fn may suspend like any code on the task, which keeps that stack meanwhile; an
// exception leaving fn goes on from the caller. On a stack at least as large already, or off
// a task (on a thread's own stack), fn simply runs. They fail, fn unrun, when no such stack can
// be mapped (address space, commit limit or map count exhausted).
Status runOnLargeStack(UniqueFunction<void()> fn);
Status runOnDeepStack(UniqueFunction<void()> fn);

}  // namespace sitesrv::runtime
