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

}  // namespace sitesrv::content
