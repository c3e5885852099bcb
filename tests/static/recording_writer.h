#pragma once
// A ResponseWriter that records what a handler did, for unit tests that need no connection.

#include <string>
#include <string_view>

#include "http/header_map.h"
#include "server/response_writer.h"

namespace sitesrv::staticfiles::testing {

class RecordingWriter final : public server::ResponseWriter {
 public:
  http::HeaderMap& header() override { return header_; }
  void writeHeader(int code, server::CallSite = server::CallSite::here()) override {
    if (status != 0) return;
    status = code;
    sent = header_;
  }
  Result<size_t> write(std::string_view bytes) override {
    if (status == 0) writeHeader(200);
    body.append(bytes);
    return bytes.size();
  }
  Result<int64_t> copyFrom(server::ByteSource& source, int64_t limit = -1) override {
    if (status == 0) writeHeader(200);
    char buf[4096];
    int64_t copied = 0;
    while (limit < 0 || copied < limit) {
      size_t want = sizeof buf;
      if (limit >= 0 && static_cast<int64_t>(want) > limit - copied) want = limit - copied;
      Result<size_t> n = source.read(buf, want);
      if (!n) return n.error();
      if (*n == 0) break;
      body.append(buf, *n);
      copied += static_cast<int64_t>(*n);
    }
    return copied;
  }

  int status = 0;
  http::HeaderMap sent;  // the fields as they were when the status was set
  std::string body;

 private:
  http::HeaderMap header_;
};

}  // namespace sitesrv::staticfiles::testing
