// sitesrv: serves the site in the working directory on port 8080.

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "routes/site_routes.h"
#include "runtime/heap.h"
#include "runtime/runtime.h"
#include "server/route_table.h"
#include "server/server.h"

namespace {

constexpr std::string_view kStartupLine = "listening on 8080\n";
constexpr std::string_view kListenAddress = ":8080";

}  // namespace

int main() {
  using namespace sitesrv;
  // Heavy pages' memory goes back to the kernel once they are over.
  runtime::pinHeapThresholds();
  server::RouteTable routes;
  // The site's routes are valid and free of conflicts; a refusal is a programming error.
  if (!routes::registerSiteRoutes(routes).ok()) std::abort();

  // Unbuffered, before the socket is opened: the line is printed even when listening fails.
  // A pipe without a reader ends the process here by SIGPIPE, as the operator would expect.
  (void)!::write(STDOUT_FILENO, kStartupLine.data(), kStartupLine.size());
  // From here on a peer that goes away must never end the process (sendfile has no
  // MSG_NOSIGNAL).
  std::signal(SIGPIPE, SIG_IGN);

  // The workers come before the socket, so that no client is taken into the listen queue of a
  // server that cannot serve it. A process short of descriptors or threads for them ends like
  // one that cannot listen: silently, with status 0, after the start-up line.
  Result<std::unique_ptr<runtime::Runtime>> workers = runtime::Runtime::start();
  if (!workers) return 0;
  server::Server httpServer(routes);
  if (!httpServer.listen(kListenAddress)) return 0;
  (void)httpServer.serve(**workers);
  // Serving has ended for good. Connections still in progress end with the process; there is
  // no orderly shutdown, so skip unwinding the workers.
  std::_Exit(0);
}
