#pragma once
// A readable stream that a handler copies into a response (ResponseWriter::copyFrom).

#include <cstddef>

#include "base/result.h"

namespace sitesrv::server {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most n bytes into buf; 0 means end of stream.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // The open file behind this source, read from its current offset, so that the response can
  // move the bytes with sendfile(2); -1 when the source is not a plain file.
  virtual int fileDescriptor() const { return -1; }
};

}  // namespace sitesrv::server
