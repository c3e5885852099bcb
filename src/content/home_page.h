#pragma once

#include "server/request.h"
#include "server/response_writer.h"

namespace sitesrv::content {

// Answers "/" and every path no other route claims with the page rendered from
// templates/home.html: read and parsed afresh on every request, executed with the empty value
// straight into the response. A file that cannot be read (or is not a regular file) or does
// not parse gets the error reply 500 "template not found"; an execution error leaves the
// response as far as it was written. The request itself is not looked at.
void handleRoot(server::ResponseWriter& w, server::Request& r);

}  // namespace sitesrv::content
