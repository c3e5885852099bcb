#pragma once
// Request targets and URLs (RFC 9112 3.2, RFC 3986).

#include <string>
#include <string_view>

#include "base/result.h"

namespace sitesrv::http {

struct Url {
  std::string scheme;    // absolute form only
  std::string host;      // absolute form only (authority form: the authority)
  std::string path;      // percent-decoded
  std::string rawPath;   // the encoded form, only when it differs from escapePath(path)
  std::string rawQuery;  // the text after "?", without it
  bool forceQuery = false;  // the target had a "?" with nothing after it
};

// Parses a request target: origin form (path with optional query), absolute form, or "*".
// Fails for anything else (a fragment, invalid escapes, bad bytes).
Result<Url> parseRequestTarget(std::string_view target);
// The authority form of a CONNECT target ("host:port"): path empty, host set.
Url authorityUrl(std::string_view target);

// The escaped path: rawPath when it is a valid encoding of path, else escapePath(path).
std::string escapedPath(const Url& url);
// Encodes a decoded path: letters, digits and -._~/;:&=+$,@ stay; every other byte becomes
// %XX with upper-case hex.
std::string escapePath(std::string_view path);
// Decodes percent-escapes; fails on a malformed escape.
Result<std::string> unescape(std::string_view text);

}  // namespace sitesrv::http
