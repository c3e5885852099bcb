#pragma once
// Conditional requests (RFC 9110 13): If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since and If-Range, evaluated against the file's modification time and the
// response's entity tag (this server sets none, so no tag ever matches).

#include <string_view>

#include "http/header_map.h"
#include "server/request.h"
#include "server/response_writer.h"
#include "static/mod_time.h"

namespace sitesrv::staticfiles {

// The outcome of one condition: kNone when its field is absent, empty or does not apply.
enum class Condition { kNone, kTrue, kFalse };

// Each reads the first value of its field; modTime is compared in whole seconds.
Condition checkIfMatch(const http::HeaderMap& request, std::string_view currentTag);
Condition checkIfUnmodifiedSince(const http::HeaderMap& request, ModTime modTime);
Condition checkIfNoneMatch(const http::HeaderMap& request, std::string_view currentTag);
// Applies to GET and HEAD only.
Condition checkIfModifiedSince(const server::Request& r, ModTime modTime);
// Applies to GET and HEAD only; an unparsable date is false (the whole file is sent).
Condition checkIfRange(const server::Request& r, std::string_view currentTag, ModTime modTime);

struct PreconditionResult {
  bool done = false;           // a 304 or 412 has been written; the answer is over
  std::string_view rangeText;  // the Range value still to honour (a view into r), or empty
};

// RFC 9110 13.2.2: the conditions in their order of precedence. Called after Last-Modified has
// been set, before the media type.
PreconditionResult evaluatePreconditions(server::ResponseWriter& w, const server::Request& r,
                                         ModTime modTime);

// Status 304 without the fields that describe a body (RFC 9110 15.4.5).
void notModifiedReply(server::ResponseWriter& w);

}  // namespace sitesrv::staticfiles
