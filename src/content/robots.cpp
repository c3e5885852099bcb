#include "content/robots.h"

#include <string_view>

#include "content/read_file.h"

namespace sitesrv::content {
namespace {

constexpr const char* kRobotsPath = "templates/robots.txt";
constexpr std::string_view kFallbackText = "sucks to suck";

}  // namespace

void serveRobots(server::ResponseWriter& w, server::Request& /*r*/) {
  Result<std::string> bytes = readWholeFile(kRobotsPath);
  // A client that has gone away is nobody's concern here: the write's outcome is dropped.
  if (!bytes) {
    (void)w.write(kFallbackText);
    return;
  }
  (void)w.write(*bytes);
}

}  // namespace sitesrv::content
