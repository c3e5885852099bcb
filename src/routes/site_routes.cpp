/*
 * Registers the site's handlers one after another and stops at the first refusal; routes added
 * before it stay in the table.
 */
#include "routes/site_routes.h"

#include <memory>

#include "content/home_page.h"
#include "content/robots.h"
#include "static/static_tree.h"

namespace sitesrv::routes {

Status registerSiteRoutes(server::RouteTable& routes) {
  if (Status s = routes.addRoute("/", content::handleRoot); !s.ok()) return s;
  if (Status s = routes.addRoute("/robots.txt", content::serveRobots); !s.ok()) return s;
  if (Status s = routes.addRoute("/*", content::handleRoot); !s.ok()) return s;
  return routes.addRoute("/static/", std::make_shared<staticfiles::StaticTree>());
}

}  // namespace sitesrv::routes
