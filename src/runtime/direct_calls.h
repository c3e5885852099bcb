#pragma once
// The system calls a worker makes for every request, made directly. libc's wrappers of these
// cancellation points switch the thread's cancellation state around each call, and a worker is
// never cancelled. Under a sanitizer the wrappers stay: its interceptors check the buffers
// and see the synchronisation the calls carry.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include "runtime/sanitizer_fibers.h"

namespace sitesrv::runtime::direct {

#if defined(SITESRV_ASAN_FIBERS) || defined(SITESRV_TSAN_FIBERS)

inline ssize_t receive(int fd, void* buf, size_t n, int flags) {
  return ::recv(fd, buf, n, flags);
}
inline ssize_t send(int fd, const void* bytes, size_t n, int flags) {
  return ::send(fd, bytes, n, flags);
}
inline ssize_t sendMessage(int fd, const msghdr* message, int flags) {
  return ::sendmsg(fd, message, flags);
}
inline int waitForEvents(int epoll, epoll_event* events, int count, int timeoutMs) {
  return ::epoll_wait(epoll, events, count, timeoutMs);
}

#else

inline ssize_t receive(int fd, void* buf, size_t n, int flags) {
  return ::syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
}
inline ssize_t send(int fd, const void* bytes, size_t n, int flags) {
  return ::syscall(SYS_sendto, fd, bytes, n, flags, nullptr, 0);
}
inline ssize_t sendMessage(int fd, const msghdr* message, int flags) {
  return ::syscall(SYS_sendmsg, fd, message, flags);
}
// epoll_pwait without a signal mask is epoll_wait, and every architecture has it.
inline int waitForEvents(int epoll, epoll_event* events, int count, int timeoutMs) {
  return static_cast<int>(
      ::syscall(SYS_epoll_pwait, epoll, events, count, timeoutMs, nullptr, size_t{0}));
}

#endif

}  // namespace sitesrv::runtime::direct
