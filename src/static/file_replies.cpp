/*
 * Builds the replies that carry no file: errors and redirects. failureReply turns a failure class
 * into a status and text and goes through fileServerErrorReply, so the header fields that
 * described the file are dropped there too.
 */
#include "static/file_replies.h"

#include <string>

#include "server/replies.h"

namespace sitesrv::staticfiles {
namespace {

constexpr int kMovedPermanently = 301;

}  // namespace

void fileServerErrorReply(server::ResponseWriter& w, int code, std::string_view text) {
  http::HeaderMap& h = w.header();
  h.remove("Cache-Control");
  h.remove("Content-Encoding");
  h.remove("Etag");
  h.remove("Last-Modified");
  server::errorReply(w, text, code);
}

void failureReply(server::ResponseWriter& w, FailureClass cls) {
  switch (cls) {
    case kNotFound:
    case kUnsafeName:
      fileServerErrorReply(w, 404, "404 page not found");
      return;
    case kPermissionDenied:
      fileServerErrorReply(w, 403, "403 Forbidden");
      return;
    // Leaves the switch for the 500 below, which also covers a value outside the enumerators.
    case kOtherFailure:
      break;
  }
  fileServerErrorReply(w, 500, "500 Internal Server Error");
}

void redirectReply(server::ResponseWriter& w, const server::Request& r, std::string_view target) {
  std::string location(target);
  // Target "docs/" with raw query "a=1" gives "docs/?a=1".
  if (!r.url.rawQuery.empty()) {
    location.push_back('?');
    location.append(r.url.rawQuery);
  }
  w.header().set("Location", location);
  w.writeHeader(kMovedPermanently);
}

}  // namespace sitesrv::staticfiles
