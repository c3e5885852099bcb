/*
 * Pairs an errno value with its strerror text in an Error.
 */
#include "base/result.h"

#include <cstring>

namespace sitesrv {

Error Error::fromErrno(int err) {
  return Error{err, std::strerror(err)};
}

}  // namespace sitesrv
