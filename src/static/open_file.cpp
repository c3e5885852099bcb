#include "static/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "static/path_mapping.h"

namespace sitesrv::staticfiles {
namespace {

// O_NONBLOCK: a named pipe in the tree must not block the worker thread (and every
// connection on it) in open(2) waiting for a writer; regular files and directories ignore
// the flag.
constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

FailureClass classifyErrno(int err) {
  if (err == EACCES || err == EPERM) return kPermissionDenied;
  if (err == ENOENT) return kNotFound;
  return kOtherFailure;
}

Error classified(FailureClass cls, int err) {
  Error e = Error::fromErrno(err);
  e.code = cls;
  return e;
}

}  // namespace

FailureClass classifyOpenFailure(int err, std::string_view fullPath) {
  FailureClass cls = classifyErrno(err);
  if (cls != kOtherFailure) return cls;
  std::string prefix;
  prefix.reserve(fullPath.size());
  size_t i = 0;
  while (i < fullPath.size()) {
    size_t end = fullPath.find('/', i);
    if (end == std::string_view::npos) end = fullPath.size();
    std::string_view element = fullPath.substr(i, end - i);
    i = end + 1;
    if (element.empty()) continue;
    if (!prefix.empty()) prefix.push_back('/');
    prefix.append(element);
    struct stat st;
    if (::stat(prefix.c_str(), &st) != 0) return kOtherFailure;
    if (!S_ISDIR(st.st_mode)) return kNotFound;
  }
  return kOtherFailure;
}

Result<File> openName(std::string_view name) {
  Result<std::string> path = mapToFilePath(name);
  if (!path) return Error{kUnsafeName, path.error().text};
  int fd = ::open(path->c_str(), kOpenFlags);
  if (fd < 0) {
    int err = errno;
    return classified(classifyOpenFailure(err, *path), err);
  }
  return File(fd);
}

Result<File> tryOpenName(std::string_view name) {
  Result<std::string> path = mapToFilePath(name);
  if (!path) return path.error();
  int fd = ::open(path->c_str(), kOpenFlags);
  if (fd < 0) return Error::fromErrno(errno);
  return File(fd);
}

Result<FileInfo> statFile(const File& file) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) {
    int err = errno;
    return classified(classifyErrno(err), err);
  }
  return FileInfo{S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size), ModTime::fromStat(st)};
}

}  // namespace sitesrv::staticfiles
