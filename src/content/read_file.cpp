#include "content/read_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/open_files.h"

namespace sitesrv::content {
namespace {

// The read size when the reported size gives no better guess.
constexpr size_t kMinReadBytes = 16 * 1024;

}  // namespace

Result<std::string> readWholeFile(const char* path) {
  OpenStep failed;
  Result<OpenedFile> opened = openForReading(path, failed);
  if (!opened) return opened.error();
  const FileHandle& file = opened->file;
  const struct stat& st = opened->info;
  // A named pipe or device would make the read wait or never end.
  if (!S_ISREG(st.st_mode)) return Error::fromErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

  // The reported size is only a hint: reading goes on until a read comes back short, which
  // for a regular file happens only at its end (a size reported too small just means more
  // rounds). Asking for one byte more than the reported size lets a file of that size end in
  // a single read.
  std::string bytes;
  size_t room = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : kMinReadBytes;
  for (;;) {
    size_t used = bytes.size();
    bytes.resize(used + room);
    ssize_t n = ::pread(file.get(), bytes.data() + used, room, static_cast<off_t>(used));
    if (n < 0) {
      bytes.resize(used);
      if (errno == EINTR) continue;
      return Error::fromErrno(errno);
    }
    bytes.resize(used + static_cast<size_t>(n));
    if (static_cast<size_t>(n) < room) return bytes;
    room = std::max(room, kMinReadBytes);
  }
}

}  // namespace sitesrv::content
