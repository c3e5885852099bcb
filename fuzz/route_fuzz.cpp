// Path cleaning and route matching over any bytes: cleaning is idempotent and agrees with
// isCleanRequestPath, and matching the site's routes never fails on a cleaned path.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "server/route_table.h"

namespace {

using namespace sitesrv::server;

class Nothing final : public Handler {
 public:
  void serve(ResponseWriter&, Request&) override {}
};

RouteTable& siteRoutes() {
  static RouteTable* table = [] {
    static RouteTable t;
    auto h = std::make_shared<Nothing>();
    for (const char* pattern : {"/", "/robots.txt", "/*", "/static/"}) {
      if (!t.addRoute(pattern, h).ok()) std::abort();
    }
    return &t;
  }();
  return *table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string cleaned = cleanRequestPath(path);
  if (cleaned.empty() || cleaned[0] != '/') std::abort();
  if (cleanRequestPath(cleaned) != cleaned) std::abort();
  if (!isCleanRequestPath(cleaned)) std::abort();
  if (isCleanRequestPath(path) != (cleaned == path)) std::abort();
  RouteTable& table = siteRoutes();
  RouteTable::Match match = table.matchRoute(cleaned);
  if (match.route < 0) std::abort();  // "/" catches every cleaned path
  (void)table.matchRoute(cleaned, true);
  (void)table.matchRoute(path);
  return 0;
}
