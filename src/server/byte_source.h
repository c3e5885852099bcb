#pragma once
// A readable stream that a handler copies into a response (ResponseWriter::copyFrom).

#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace sitesrv::server {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most n bytes into buf; 0 means end of stream.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // A plain file behind this source: its descriptor and the offset of the source's next byte.
  struct FileCursor {
    int fd;
    int64_t offset;
  };
  // The cursor, through which the response moves the bytes with sendfile(2) and which that
  // moves on; null when the source is not a plain file.
  virtual FileCursor* fileCursor() { return nullptr; }
};

}  // namespace sitesrv::server
