#include "content/read_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/open_files.h"

namespace sitesrv::content {
namespace {

// The read size when the reported size gives no better guess.
constexpr size_t kMinReadBytes = 16 * 1024;

}  // namespace

Result<OpenedFile> openWholeFile(const char* path, uint64_t arrivedBy) {
  OpenStep failed;
  Result<OpenedFile> opened = openForReading(path, failed, arrivedBy);
  if (!opened) return opened.error();
  // A named pipe or device would make the read wait or never end.
  mode_t mode = opened->info.st_mode;
  if (!S_ISREG(mode)) return Error::fromErrno(S_ISDIR(mode) ? EISDIR : EINVAL);
  return opened;
}

Result<std::string_view> readOpenedFileInto(const OpenedFile& opened, std::string& buffer) {
  const FileHandle& file = opened.file;
  const struct stat& st = opened.info;
  // The reported size is only a hint: reading goes on until a read comes back short, which
  // for a regular file happens only at its end (a size reported too small just means more
  // rounds). Asking for one byte more than the reported size lets a file of that size end in
  // a single read.
  size_t used = 0;
  size_t room = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : kMinReadBytes;
  for (;;) {
    if (buffer.size() < used + room) buffer.resize(used + room);
    Result<size_t> n = file.readAt(buffer.data() + used, room, static_cast<int64_t>(used));
    if (!n) return n.error();
    used += *n;
    if (*n < room) return std::string_view(buffer.data(), used);
    room = std::max(room, kMinReadBytes);
  }
}

Result<std::string_view> readWholeFileInto(const char* path, std::string& buffer,
                                           uint64_t arrivedBy) {
  Result<OpenedFile> opened = openWholeFile(path, arrivedBy);
  if (!opened) return opened.error();
  return readOpenedFileInto(*opened, buffer);
}

}  // namespace sitesrv::content
