#pragma once
// The handler mounted at "/static/": files and directory listings of the directory "static"
// of the working directory, with media types, Last-Modified, conditional requests, byte
// ranges and canonical-URL redirects.

#include "server/handler.h"

namespace sitesrv::staticfiles {

class StaticTree final : public server::Handler {
 public:
  // Strips "/static/" (404 when the request did not name the prefix as such) and answers the
  // rest from the tree. Every outcome is a response; nothing is logged but an unreadable
  // directory.
  void serve(server::ResponseWriter& w, server::Request& r) override;
};

}  // namespace sitesrv::staticfiles
