#pragma once
// The sources a file answer copies its body from.

#include <unistd.h>

#include <cerrno>

#include "server/byte_source.h"
#include "static/open_file.h"

namespace sitesrv::staticfiles {

// An open file read from its current offset. Exposes its descriptor so that the response
// can move the bytes with sendfile(2) instead of reading them.
class FileSource final : public server::ByteSource {
 public:
  explicit FileSource(const File& file) : fd_(file.get()) {}

  Result<size_t> read(char* buf, size_t n) override {
    while (true) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Error::fromErrno(errno);
    }
  }
  int fileDescriptor() const override { return fd_; }

 private:
  int fd_;
};

}  // namespace sitesrv::staticfiles
