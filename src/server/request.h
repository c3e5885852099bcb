#pragma once
// The request record: everything a handler may know of one request.

#include <cstdint>
#include <string>

#include "base/open_files.h"
#include "http/header_map.h"
#include "http/url.h"
#include "server/byte_source.h"

namespace sitesrv::server {

struct Request {
  std::string method;  // exactly as sent
  std::string target;  // the request target exactly as sent
  http::Url url;       // parsed from the target
  std::string proto;   // "HTTP/1.1" as sent
  int protoMajor = 1;
  int protoMinor = 1;
  http::HeaderMap header;      // canonical names, the Host field removed
  std::string host;            // host of an absolute target, else the Host field, else empty
  int64_t contentLength = 0;   // declared body length; -1 for a chunked body
  bool close = false;          // the client asked to end the connection after this exchange
  ByteSource* body = nullptr;  // never null for a request handed to a handler
  std::string remoteAddr;      // "1.2.3.4:5678" or "[::1]:5678"
  std::string pattern;         // the route pattern that matched, set by the route table
  // The thread's count of request arrivals once the head was in (base/open_files.h): the files
  // opened for this request may be proved by a statx made at that count or later.
  uint64_t arrivedBy = kProveAfresh;

  bool protoAtLeast(int major, int minor) const {
    return protoMajor > major || (protoMajor == major && protoMinor >= minor);
  }
};

}  // namespace sitesrv::server
