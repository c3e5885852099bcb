#pragma once
// Root reads every file whatever its mode, and CI runs as root: tests of "permission denied"
// run their part in a child process that gave up the capabilities that allow it.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sitesrv::testing {

// Gives up CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH for the calling process (threads it
// starts later inherit the reduced set); false when the capabilities could not be dropped.
inline bool dropFileModeOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  data[0].effective &= ~drop;
  data[0].permitted &= ~drop;
  data[0].inheritable &= ~drop;
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs fn (returning bool) in a child process without those capabilities; returns 0 when fn
// returned true, 1 when it returned false, or -1 when the capabilities could not be dropped.
template <typename Fn>
int withoutFileModeOverride(Fn fn) {
  pid_t child = ::fork();
  if (child == 0) {
    if (!dropFileModeOverride()) ::_exit(255);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

}  // namespace sitesrv::testing
