#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace sitesrv::content {

// Reads a whole file into memory: opened for reading (following symbolic links, through the
// thread's table of open files) and read to its end whatever size the file system reports. Anything
// but a regular file is refused with EISDIR/EINVAL-style errors, so a directory or a named pipe at
// the path never hangs a request.
Result<std::string> readWholeFile(const char* path);

// The same read into `buffer`, which only grows, so that a caller that keeps it from one read
// to the next neither allocates nor zero-fills memory for a file it has read before. The bytes
// are the start of `buffer`, as long as the returned view; its other bytes are left over.
Result<std::string_view> readWholeFileInto(const char* path, std::string& buffer);

}  // namespace sitesrv::content
