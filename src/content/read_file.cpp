#include "content/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace sitesrv::content {
namespace {

// Owns the descriptor so that every path out of readWholeFile closes it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Site files are small: one read of this size takes a typical page or robots file whole, and
// the next one sees its end. Tasks have deep stacks, so the chunk can live there.
constexpr size_t kReadChunkBytes = 16 * 1024;

}  // namespace

Result<std::string> readWholeFile(const char* path) {
  FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return Error::fromErrno(errno);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return Error::fromErrno(errno);
  // A named pipe or device would make the read wait or never end.
  if (!S_ISREG(st.st_mode)) return Error::fromErrno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

  // The reported size is only a hint: the file is read until read() reports its end.
  std::string bytes;
  bytes.reserve(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  char chunk[kReadChunkBytes];
  for (;;) {
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n == 0) return bytes;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno);
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace sitesrv::content
