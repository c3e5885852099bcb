#pragma once
// The replies of the file responder that are not a file.

#include <string_view>

#include "server/request.h"
#include "server/response_writer.h"
#include "static/open_file.h"

namespace sitesrv::staticfiles {

// The error reply after removing the fields that described the file (Cache-Control,
// Content-Encoding, Etag, Last-Modified): a failure must not look cacheable or revalidatable.
void fileServerErrorReply(server::ResponseWriter& w, int code, std::string_view text);

// The file-server error reply for a class of open or metadata failure: 404 "404 page not
// found" (also for an unsafe name), 403 "403 Forbidden", 500 "500 Internal Server Error".
void failureReply(server::ResponseWriter& w, FailureClass cls);

// Status 301 to a relative target, resolved by the client against the URL it asked for, with
// the request's raw query carried over. The target is sent as it is, not escaped again.
void redirectReply(server::ResponseWriter& w, const server::Request& r, std::string_view target);

}  // namespace sitesrv::staticfiles
