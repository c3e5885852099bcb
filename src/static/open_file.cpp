/*
 * Turns a request name into an open file with its metadata, or into a failure whose class decides
 * the reply. Both open functions map the name first, so a refused name is never opened, and then
 * open and query it in one call. They differ in what a failure's code means: openName gives a
 * FailureClass, tryOpenName passes the error on as it came.
 */
#include "static/open_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "static/path_mapping.h"

namespace sitesrv::staticfiles {
namespace {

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

FileInfo infoOf(const struct stat& st) {
  return FileInfo{S_ISDIR(st.st_mode), S_ISREG(st.st_mode), static_cast<int64_t>(st.st_size),
                  ModTime::fromStat(st)};
}

}  // namespace

// For "static/a.txt/b" with a.txt a regular file, the open fails with ENOTDIR: "static" passes as
// a directory, "static/a.txt" does not, and the answer is kNotFound. A part that cannot be queried
// ends the walk as kOtherFailure.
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

Result<OpenedName> openName(std::string_view name, uint64_t arrivedBy) {
  Result<std::string> path = mapToFilePath(name);
  if (!path) return Error{kUnsafeName, path.error().text};
  OpenStep failed = OpenStep::kOpen;
  Result<OpenedFile> opened = openForReading(path->c_str(), failed, arrivedBy);
  if (!opened) {
    // The walk over the path explains failed opens only; once the file is open, a metadata failure
    // says nothing about the path's parts.
    int err = opened.error().code;
    FailureClass cls =
        failed == OpenStep::kOpen ? classifyOpenFailure(err, *path) : classifyErrno(err);
    return classified(cls, err);
  }
  return OpenedName{std::move(opened->file), infoOf(opened->info)};
}

Result<OpenedName> tryOpenName(std::string_view name, uint64_t arrivedBy) {
  Result<std::string> path = mapToFilePath(name);
  if (!path) return path.error();
  OpenStep failed = OpenStep::kOpen;
  Result<OpenedFile> opened = openForReading(path->c_str(), failed, arrivedBy);
  if (!opened) return opened.error();
  return OpenedName{std::move(opened->file), infoOf(opened->info)};
}

}  // namespace sitesrv::staticfiles
