#pragma once
// The route table: the server's one handler. It cleans the request path, redirects unclean
// paths and a subtree's own path written without its slash, and passes every other request to
// the route with the most literal segments that matches.
//
// Routes are added before the server starts and never afterwards, so lookups take no lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/handler.h"

namespace sitesrv::server {

// A path in canonical form: one leading slash, no empty, "." or ".." segments, and a trailing
// slash only where the input had one. Works on the escaped path, so %2E and %2F are not dots
// or separators here.
std::string cleanRequestPath(std::string_view path);
// True when cleanRequestPath would return the path unchanged (and allocates nothing).
bool isCleanRequestPath(std::string_view path);

class RouteTable final : public Handler {
 public:
  RouteTable();

  // Adds a route. A pattern is "/" followed by literal segments separated by "/"; one that
  // ends in "/" covers its own path and everything below it, any other only its own path.
  // Refused: an empty or malformed pattern, no handler, or a pattern that covers exactly the
  // paths of an earlier one.
  Status addRoute(std::string_view pattern, std::shared_ptr<Handler> handler);
  Status addRoute(std::string_view pattern, FunctionHandler::Fn fn);

  void serve(ResponseWriter& w, Request& r) override;

  struct Match {
    int route = -1;      // index in registration order, -1 for none
    bool exact = false;  // the subtree's own path, or an exact pattern
  };
  // The route for an escaped, cleaned path: the matching pattern with the most literal
  // segments. With `appendSlash` the path is matched as if it ended in one more "/".
  Match matchRoute(std::string_view path, bool appendSlash = false) const;
  const std::string& patternText(int route) const { return routes_[route].text; }
  bool isSubtree(int route) const { return routes_[route].subtree; }

 private:
  struct Route {
    std::string text;
    std::vector<std::string> literals;
    bool subtree = false;
    std::shared_ptr<Handler> handler;
  };

  bool routeMatches(const Route& route, std::string_view path, bool appendSlash, bool& exact) const;
  bool trailingSlashRedirects(std::string_view cleaned, const Match& match) const;
  void dispatch(ResponseWriter& w, Request& r, const Match& match);

  std::vector<Route> routes_;
  // Names this table with its present routes, for the workers' memo of the last match: a new
  // table, and every route added, gets a number never used before.
  uint64_t generation_;
};

// The 307 of the route table: Location with bytes above 0x7F escaped, and for GET a short
// HTML body naming the target.
void routeRedirect(ResponseWriter& w, const Request& r, std::string_view target);

}  // namespace sitesrv::server
