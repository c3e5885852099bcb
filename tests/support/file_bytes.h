#pragma once
// What a sendfile to an in-memory transport delivers: the file's next bytes, appended.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace sitesrv::testing {

// Reads up to count bytes of fd from `offset` on onto out and advances `offset`, as sendfile
// with an offset does; fewer only when the file ends.
inline Result<size_t> appendFileBytes(std::string& out, int fd, int64_t& offset, size_t count) {
  size_t moved = 0;
  char buf[8192];
  while (moved < count) {
    ssize_t n = ::pread(fd, buf, std::min(sizeof buf, count - moved), offset);
    if (n < 0) return Error::fromErrno(errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    moved += static_cast<size_t>(n);
    offset += n;
  }
  return moved;
}

}  // namespace sitesrv::testing
