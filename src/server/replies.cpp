#include "server/replies.h"

#include <string>

namespace sitesrv::server {

void errorReply(ResponseWriter& w, std::string_view message, int code) {
  http::HeaderMap& h = w.header();
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  std::string body(message);
  body.push_back('\n');
  (void)w.write(body);  // a client that has gone is no concern of the reply
}

void notFoundReply(ResponseWriter& w) {
  errorReply(w, "404 page not found", 404);
}

}  // namespace sitesrv::server
