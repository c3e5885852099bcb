#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/open_files.h"
#include "base/result.h"

namespace sitesrv::content {

// Reads a whole file into `buffer`: opened for reading (following symbolic links, through the
// thread's table of open files, for a request whose count of arrivals is `arrivedBy`: see
// base/open_files.h) and read to its end whatever size the file system reports.
// Anything but a regular file is refused with EISDIR/EINVAL-style errors, so a directory or a
// named pipe at the path never hangs a request. The buffer only grows, so that a caller that
// keeps it from one read to the next neither allocates nor zero-fills memory for a file it has
// read before. The bytes are the start of `buffer`, as long as the returned view; its other
// bytes are left over.
Result<std::string_view> readWholeFileInto(const char* path, std::string& buffer,
                                           uint64_t arrivedBy = kProveAfresh);

// The two steps of readWholeFileInto, for a caller that looks at the open file before reading
// it: the open with the refusal of anything but a regular file, then the read to its end.
Result<OpenedFile> openWholeFile(const char* path, uint64_t arrivedBy = kProveAfresh);
Result<std::string_view> readOpenedFileInto(const OpenedFile& opened, std::string& buffer);

}  // namespace sitesrv::content
