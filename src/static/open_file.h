#pragma once
// Opening names of the tree and the classes of open failures.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "static/mod_time.h"

namespace sitesrv::staticfiles {

// Why a name could not be answered. Used as the Error code of openName and statFile.
enum FailureClass : int {
  kNotFound = 1,
  kPermissionDenied = 2,
  kUnsafeName = 3,
  kOtherFailure = 4,
};

// An open file of the tree, closed by the destructor.
using File = UniqueFd;

// What one metadata query on an open file tells.
struct FileInfo {
  bool isDirectory = false;
  int64_t size = 0;
  ModTime modTime;
};

// Maps a cleaned request name ("/" is the tree root) and opens it for reading, following
// symbolic links (also out of the tree: that is the site owner's choice). The failure's code
// is its FailureClass.
Result<File> openName(std::string_view name);

// Maps and opens like openName, without classifying a failure (its code is the errno): for
// a directory's index.html, whose absence is no failure of the request.
Result<File> tryOpenName(std::string_view name);

// The metadata query on an open file; a failure is classified by its system error alone.
Result<FileInfo> statFile(const File& file);

// The class of an open failure of fullPath with system error err. Failures other than
// EACCES/EPERM/ENOENT walk the path's leading parts: the first that exists but is not a
// directory makes the name "not found" (a path through a regular file).
FailureClass classifyOpenFailure(int err, std::string_view fullPath);

}  // namespace sitesrv::staticfiles
