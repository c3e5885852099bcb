#pragma once
// The site's route table: which handler answers which part of the URL space. Kept apart from
// main so that tests build exactly the table that is served.

#include "base/result.h"
#include "server/route_table.h"

namespace sitesrv::routes {

// Adds the four routes of the site to an empty table: "/" and "/*" to the home page,
// "/robots.txt" to the robots file and "/static/" to the static file tree. The order of
// registration has no effect on matching. Fails only if the table already holds one of them.
Status registerSiteRoutes(server::RouteTable& routes);

}  // namespace sitesrv::routes
