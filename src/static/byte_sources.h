#pragma once
// The sources a file answer copies its body from.

#include <unistd.h>

#include <cerrno>

#include "server/byte_source.h"
#include "static/open_file.h"

namespace sitesrv::staticfiles {

// An open file read from a given offset on with pread(2), never from the descriptor's own
// offset: a descriptor may be shared by several answers at once. Exposes its cursor so that
// the response can move the bytes with sendfile(2) instead of reading them.
class FileSource final : public server::ByteSource {
 public:
  explicit FileSource(const File& file, int64_t offset = 0) : cursor_{file.get(), offset} {}

  Result<size_t> read(char* buf, size_t n) override {
    while (true) {
      ssize_t got = ::pread(cursor_.fd, buf, n, cursor_.offset);
      if (got >= 0) {
        cursor_.offset += got;
        return static_cast<size_t>(got);
      }
      if (errno != EINTR) return Error::fromErrno(errno);
    }
  }
  FileCursor* fileCursor() override { return &cursor_; }

 private:
  FileCursor cursor_;
};

}  // namespace sitesrv::staticfiles
