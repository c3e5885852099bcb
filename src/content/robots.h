#pragma once

#include "server/request.h"
#include "server/response_writer.h"

namespace sitesrv::content {

// Answers /robots.txt with the bytes of templates/robots.txt, read afresh on every request;
// when the file cannot be read, with the fallback text "sucks to suck". Always status 200:
// the headers come from the response defaults.
void serveRobots(server::ResponseWriter& w, server::Request& r);

}  // namespace sitesrv::content
