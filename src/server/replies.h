#pragma once
// Replies that several handlers send.

#include <string_view>

#include "server/response_writer.h"

namespace sitesrv::server {

// The plain-text failure response: removes Content-Length, sets Content-Type to
// "text/plain; charset=utf-8" and X-Content-Type-Options to "nosniff", sets the status and
// writes the message followed by a line feed. Other fields set earlier stay.
void errorReply(ResponseWriter& w, std::string_view message, int code);

// errorReply with "404 page not found" and 404.
void notFoundReply(ResponseWriter& w);

}  // namespace sitesrv::server
