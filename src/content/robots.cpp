#include "content/robots.h"

#include <string>
#include <string_view>
#include <utility>

#include "content/read_file.h"
#include "server/body_writer.h"

namespace sitesrv::content {
namespace {

constexpr const char* kRobotsPath = "templates/robots.txt";
constexpr std::string_view kFallbackText = "sucks to suck";

// The worker's buffer for the file's bytes, kept from request to request so that reading a
// small file costs no allocation. A write that fits the response buffer is only copied into it
// and cannot make the task wait, so no other request of the worker meets the buffer in use.
thread_local std::string robotsBuffer;

}  // namespace

void serveRobots(server::ResponseWriter& w, server::Request& r) {
  Result<std::string_view> bytes = readWholeFileInto(kRobotsPath, robotsBuffer, r.arrivedBy);
  // A client that has gone away is nobody's concern here: the write's outcome is dropped.
  if (!bytes) {
    (void)w.write(kFallbackText);
    return;
  }
  if (bytes->size() <= server::kResponseBufferSize) {
    (void)w.write(*bytes);
    return;
  }
  // A longer body goes on to the socket as it is written, and the task may wait there: the
  // bytes leave with this request, and the worker starts again with an empty buffer.
  std::string own = std::exchange(robotsBuffer, std::string());
  own.resize(bytes->size());
  (void)w.write(own);
}

}  // namespace sitesrv::content
