#pragma once
// Opening names of the tree and the classes of open failures.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/open_files.h"
#include "base/result.h"
#include "static/mod_time.h"

namespace sitesrv::staticfiles {

// Why a name could not be answered. Used as the Error code of openName and statFile.
enum FailureClass : int {
  kNotFound = 1,
  kPermissionDenied = 2,
  kUnsafeName = 3,
  kOtherFailure = 4,
};

// An open file of the tree, closed by the destructor (or shared with the thread's table of
// open files, base/open_files.h: it is then read at offsets only).
using File = FileHandle;

// What one metadata query on an open file tells.
struct FileInfo {
  bool isDirectory = false;
  bool isRegular = false;
  int64_t size = 0;
  ModTime modTime;
};

struct OpenedName {
  File file;
  FileInfo info;
};

// Maps a cleaned request name ("/" is the tree root), opens it for reading, following
// symbolic links (also out of the tree: that is the site owner's choice), and queries the
// open file's metadata. `arrivedBy` is the request's count of arrivals (base/open_files.h).
// The failure's code is its FailureClass: an open failure's by classifyOpenFailure, a metadata
// failure's by its system error alone.
Result<OpenedName> openName(std::string_view name, uint64_t arrivedBy = kProveAfresh);

// Maps and opens like openName, without classifying a failure (its code is the errno): for
// a directory's index.html, whose absence is no failure of the request.
Result<OpenedName> tryOpenName(std::string_view name, uint64_t arrivedBy = kProveAfresh);

// The class of an open failure of fullPath with system error err. Failures other than
// EACCES/EPERM/ENOENT walk the path's leading parts: the first that exists but is not a
// directory makes the name "not found" (a path through a regular file).
FailureClass classifyOpenFailure(int err, std::string_view fullPath);

}  // namespace sitesrv::staticfiles
