#pragma once
// Per-core event loops with one stackful task per connection.
//
// Code above this module is plain blocking code: the operations below suspend the calling task
// when the socket is not ready, and the worker's loop resumes it on readiness. A task never
// migrates between workers, so nothing on the request path takes a lock.
//
// Everything except Runtime's own members must be called on a task (a function started by
// Runtime::adopt, by spawn, or by a parked socket's resume).

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/unique_function.h"

namespace sitesrv::runtime {

class Worker;

// Number of CPUs in this process's affinity mask (sched_getaffinity), at least 1.
unsigned workerCountFromAffinity();

// A connected stream socket owned by one worker and registered with its epoll instance.
// Non-copyable and non-movable: epoll holds its address. Closed by the destructor.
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

  // Moves up to count bytes from fileFd's current offset to the socket with sendfile(2),
  // suspending while the socket is not writable, and advances the file offset. Returns the
  // bytes moved: fewer than count only when the file ended early.
  Result<size_t> sendfile(int fileFd, size_t count);

  // Sends FIN (shutdown SHUT_WR); reading stays possible.
  void shutdownWrite();

  // Parks the socket: the calling task gives it up (and should return soon after), and when
  // the socket next becomes readable, or the peer hangs up, a new task on this socket's
  // worker runs `resume`. While parked a socket holds no task, stack or buffer; `resume` is
  // typically a small closure owning the connection's record, which owns this socket.
  void park(UniqueFunction<void()> resume);

 private:
  friend class Worker;
  friend class SocketAccess;
  explicit Socket(int fd, Worker* worker);

  int fd_;
  Worker* worker_;
  void* readWaiter_ = nullptr;   // task suspended in read
  void* writeWaiter_ = nullptr;  // task suspended in a write
  UniqueFunction<void()> parked_;
  bool readable_ = true;  // edge-triggered readiness as last seen
  bool writable_ = true;
};

// The worker threads. One process normally has one Runtime; tests may create several.
class Runtime {
 public:
  // Starts `workers` threads, each with its own epoll instance, run queue, timer heap and
  // stack pool.
  explicit Runtime(unsigned workers = workerCountFromAffinity());
  // Stops the workers: every task still running or suspended is unwound and every parked
  // socket is destroyed, then the threads are joined.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  unsigned workers() const;

  // Thread-safe. Hands a connected socket to the next worker (round robin, through a queue and
  // an eventfd). The worker makes it non-blocking, registers it and starts a task running
  // start(socket); the task owns the socket from then on.
  void adopt(int fd, UniqueFunction<void(std::unique_ptr<Socket>)> start);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Starts fn in a new task on the calling task's worker. It runs after the caller suspends or
// yields.
void spawn(UniqueFunction<void()> fn);

// Suspends the calling task for at least the given time (timer heap).
void sleep(std::chrono::milliseconds duration);

// Lets the other runnable tasks of this worker run, then continues.
void yield();

// A one-waiter signal between tasks of the same worker.
class Event {
 public:
  // Suspends until notify() is called (returns at once if it already was since the last wait).
  void wait();
  // Wakes the waiting task, if any; may be called from any task of the same worker.
  void notify();

 private:
  void* waiter_ = nullptr;
  bool signalled_ = false;
};

// An in-memory pipe between two tasks of the same worker, without a buffer of its own: a write
// suspends until the reader has taken all its bytes, so memory stays bounded by the writer's
// chunk. Either end can close it, with an error the other end then sees.
class Pipe {
 public:
  // Reads at most n bytes: suspends until the writer offers bytes, returns 0 once the writer
  // closed cleanly, or the writer's close error.
  Result<size_t> read(char* buf, size_t n);
  // Offers bytes and suspends until the reader took them all. Fails once the reader closed.
  Status write(std::string_view bytes);
  // Writer side: no more bytes; with an error, the reader's next read returns it.
  void closeWrite(Error error = Error{});
  // Reader side: the writer's pending and later writes fail with "io: read/write on closed pipe".
  void closeRead();

 private:
  std::string_view pending_;
  Event readable_;
  Event drained_;
  bool writeClosed_ = false;
  bool readClosed_ = false;
  Error writeError_;
};

}  // namespace sitesrv::runtime
