#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "runtime/direct_calls.h"
#include "runtime/runtime.h"
#include "runtime/worker.h"

namespace sitesrv::runtime {
namespace {

// sendmsg refuses a longer gather list (EMSGSIZE); the rest goes in the next call.
constexpr int kMaxIovecsPerCall = IOV_MAX;
// One sendfile moves at most this much before the other tasks of the worker get a turn, so
// that a large file does not hold up every other connection of its worker.
constexpr size_t kSendfileChunk = 256 * 1024;

bool wouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

Error cancelled() {
  return Error::fromErrno(ECANCELED);
}

// Drops the first `sent` bytes from the gather list.
void advance(struct iovec*& iov, int& count, size_t sent) {
  while (count > 0 && sent >= iov->iov_len) {
    sent -= iov->iov_len;
    ++iov;
    --count;
  }
  if (count > 0 && sent > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
    iov->iov_len -= sent;
  }
}

}  // namespace

Socket::Socket(int fd, Worker* worker) : fd_(fd), worker_(worker) {}

Socket::~Socket() {
  if (inParkedList_) worker_->unlinkParked(*this);
  worker_->unregisterSocket(*this);
  ::close(fd_);
}

Result<size_t> Socket::read(char* buf, size_t n) {
  for (;;) {
    ssize_t got = direct::receive(fd_, buf, n, 0);
    if (got >= 0) {
      // A short read of a stream socket emptied its receive queue: bytes that come later raise
      // a new edge, so park() need not probe for them.
      if (got > 0 && static_cast<size_t>(got) < n) readable_ = false;
      return static_cast<size_t>(got);
    }
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) return Error::fromErrno(errno);
    readable_ = false;
    if (!worker_->waitIn(readWaiter_)) return cancelled();
  }
}

Status Socket::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = direct::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) return Error::fromErrno(errno);
    if (Status ready = worker_->waitWritable(*this); !ready) return ready.error();
  }
  return {};
}

Status Socket::writevAll(struct iovec* iov, int count) {
  advance(iov, count, 0);  // skips leading empty buffers
  while (count > 0) {
    msghdr message{};
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<size_t>(std::min(count, kMaxIovecsPerCall));
    ssize_t sent = direct::sendMessage(fd_, &message, MSG_NOSIGNAL);
    if (sent >= 0) {
      advance(iov, count, static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) return Error::fromErrno(errno);
    if (Status ready = worker_->waitWritable(*this); !ready) return ready.error();
  }
  return {};
}

Result<size_t> Socket::sendfile(std::string_view lead, int fileFd, int64_t& offset, size_t count) {
  if (count == 0) {
    if (Status s = writeAll(lead); !s) return s.error();
    return size_t{0};
  }
  while (!lead.empty()) {
    ssize_t sent = ::send(fd_, lead.data(), lead.size(), MSG_NOSIGNAL | MSG_MORE);
    if (sent >= 0) {
      lead.remove_prefix(static_cast<size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) return Error::fromErrno(errno);
    // A full send buffer: the rest goes without MSG_MORE, so that nothing waits corked.
    if (Status s = writeAll(lead); !s) return s.error();
    break;
  }
  Result<size_t> moved = sendfileFrom(fileFd, offset, count);
  // A file that ended at once leaves the lead corked: setting TCP_NODELAY pushes it out.
  if (!moved || *moved == 0) {
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return moved;
}

Result<size_t> Socket::sendfileFrom(int fileFd, int64_t& offset, size_t count) {
  size_t moved = 0;
  while (moved < count) {
    off_t at = static_cast<off_t>(offset);
    ssize_t sent = ::sendfile(fd_, fileFd, &at, std::min(count - moved, kSendfileChunk));
    offset = at;
    if (sent > 0) {
      moved += static_cast<size_t>(sent);
      if (moved < count) yield();
      continue;
    }
    if (sent == 0) break;  // the file ended
    if (errno == EINTR) continue;
    if (!wouldBlock(errno)) return Error::fromErrno(errno);
    if (Status ready = worker_->waitWritable(*this); !ready) return ready.error();
  }
  return moved;
}

void Socket::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

void Socket::park(UniqueFunction<void()> resume) {
  parked_ = std::move(resume);
  // A parked socket waits to be read; a refused change only leaves writability reported.
  (void)worker_->setWritableEvents(*this, false);
  // An edge seen while a task held the socket is not reported again, so bytes that are already
  // here must start the resume now.
  if (readable_ && !peekWouldBlock()) {
    worker_->spawn(std::move(parked_));
    return;
  }
  readable_ = false;
  worker_->linkParked(*this);
}

bool Socket::peekWouldBlock() const {
  char byte;
  ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && wouldBlock(errno);
}

}  // namespace sitesrv::runtime
