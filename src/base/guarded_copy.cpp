#include "base/guarded_copy.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace sitesrv {
namespace {

// The mapping that the running copy of this thread reads from. Initial-exec TLS: the handler
// reads it, and such a thread-local never needs an allocation on first touch.
struct CopyWindow {
  const char* volatile begin = nullptr;
  const char* volatile end = nullptr;
  volatile sig_atomic_t cut = 0;
};
[[gnu::tls_model("initial-exec")]] thread_local CopyWindow window;

struct sigaction previousAction;
uintptr_t pageMask = 0;

// What the previous handler, or the default action, does with a SIGBUS that is not ours.
void passOn(int sig, siginfo_t* info, void* context) {
  if ((previousAction.sa_flags & SA_SIGINFO) != 0) {
    previousAction.sa_sigaction(sig, info, context);
    return;
  }
  if (previousAction.sa_handler == SIG_IGN && info->si_code <= 0) return;  // sent, not a fault
  if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
    previousAction.sa_handler(sig);
    return;
  }
  // The default action: death by the signal. It stays pending until this handler returns; a
  // fault would also come again from the same instruction.
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

void onSigbus(int sig, siginfo_t* info, void* context) {
  const char* addr = static_cast<const char*>(info->si_addr);
  // si_code > 0: raised by the kernel for a fault, not sent by someone.
  if (info->si_code > 0 && addr >= window.begin && addr < window.end) {
    int savedErrno = errno;
    void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(addr) & pageMask);
    void* patched =
        ::mmap(page, ~pageMask + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    errno = savedErrno;
    if (patched != MAP_FAILED) {
      window.cut = 1;
      return;
    }
  }
  passOn(sig, info, context);
}

}  // namespace

void installMappingFaultHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    pageMask = ~(static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1);
    struct sigaction action {};
    action.sa_sigaction = onSigbus;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previousAction);
  });
}

namespace {

// Runs touch(), which reads the mapping [mapBegin, mapEnd), then reads the byte at `last`, all
// inside this thread's window.
template <typename Touch>
MappedCopy readInWindow(Touch touch, const char* last, const char* mapBegin, const char* mapEnd) {
  window.cut = 0;
  window.begin = mapBegin;
  window.end = mapEnd;
  // The compiler must not move the reads of the mapping out of the window.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  touch();
  char lastByte = *static_cast<const volatile char*>(last);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  window.begin = nullptr;
  window.end = nullptr;
  if (window.cut != 0) return MappedCopy::kCut;
  return lastByte != 0 ? MappedCopy::kDone : MappedCopy::kLastByteZero;
}

}  // namespace

MappedCopy copyFromMapping(char* to, const char* from, size_t n, const char* last,
                           const char* mapBegin, const char* mapEnd) {
  return readInWindow([&] { std::memcpy(to, from, n); }, last, mapBegin, mapEnd);
}

MappedComparison compareWithMapping(const char* expected, const char* from, size_t n,
                                    const char* last, const char* mapBegin, const char* mapEnd) {
  bool equal = false;
  MappedCopy read =
      readInWindow([&] { equal = std::memcmp(expected, from, n) == 0; }, last, mapBegin, mapEnd);
  return {read, equal};
}

}  // namespace sitesrv
