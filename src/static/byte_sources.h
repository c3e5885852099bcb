#pragma once
// The sources a file answer copies its body from.

#include <cstdint>

#include "server/byte_source.h"
#include "static/open_file.h"

namespace sitesrv::staticfiles {

// An open file read from a given offset on, at explicit offsets (a copy from the table's mapping or
// pread(2)), never from the descriptor's own offset: a descriptor may be shared by several
// answers at once. Exposes its cursor so that the response can move the bytes with sendfile(2)
// instead of reading them.
class FileSource final : public server::ByteSource {
 public:
  explicit FileSource(const File& file, int64_t offset = 0)
      : file_(file), cursor_{file.get(), offset} {}

  Result<size_t> read(char* buf, size_t n) override {
    Result<size_t> got = file_.readAt(buf, n, cursor_.offset);
    if (got) cursor_.offset += static_cast<int64_t>(*got);
    return got;
  }
  FileCursor* fileCursor() override { return &cursor_; }

 private:
  const File& file_;
  FileCursor cursor_;
};

}  // namespace sitesrv::staticfiles
