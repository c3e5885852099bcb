#pragma once

#include "server/request.h"
#include "server/response_writer.h"

namespace sitesrv::content {

// Answers "/" and every path no other route claims with the page rendered from
// templates/home.html, executed with the empty value straight into the response. The file is
// read on every request; when its bytes equal those of the worker's last complete rendering
// (page_memo.h), that rendering's writes are replayed instead of parsing and executing again.
// A file that cannot be read (or is not a regular file) or does not parse gets the error
// reply 500 "template not found"; an execution error leaves the response as far as it was
// written. The request itself is not looked at.
void handleRoot(server::ResponseWriter& w, server::Request& r);

}  // namespace sitesrv::content
