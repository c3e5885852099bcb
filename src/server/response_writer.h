#pragma once
// The handler's side of one response. The server fills in what the handler leaves open:
// status 200, Date, the media type by sniffing, Content-Length or chunked framing, Connection.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "http/header_map.h"
#include "server/byte_source.h"

namespace sitesrv::server {

// Where a call came from, for the log line of a superfluous status. Default arguments made of
// the compiler builtins, because clang 14 lacks std::source_location.
struct CallSite {
  const char* function;
  const char* file;
  int line;
  static CallSite here(const char* function = __builtin_FUNCTION(),
                       const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
    return CallSite{function, file, line};
  }
};

class ResponseWriter {
 public:
  // The header map. Changes made after the status is set are not sent.
  virtual http::HeaderMap& header() = 0;

  // Sets the status once; a second call is ignored and logged. A code outside 100..999 is a
  // programming error and fails the handler (throws).
  virtual void writeHeader(int code, CallSite caller = CallSite::here()) = 0;

  // Writes body bytes (status 200 first when unset). Returns the bytes taken, or the error
  // for a status or method that allows no body, for more bytes than the declared length, or
  // after the connection failed.
  virtual Result<size_t> write(std::string_view bytes) = 0;

  // Writes body bytes exactly as write does, for bytes that `owner` keeps valid and unchanged:
  // a writer may send them from where they lie instead of copying them, holding `owner` until
  // the response is complete.
  virtual Result<size_t> writeKept(std::string_view bytes,
                                   const std::shared_ptr<const void>& /*owner*/) {
    return write(bytes);
  }

  // Copies the source into the body, at most `limit` bytes (-1: to its end). After the first
  // 512 bytes a non-chunked GET body goes straight to the socket (sendfile for a file).
  // Returns the bytes copied, or the first read or write error.
  virtual Result<int64_t> copyFrom(ByteSource& source, int64_t limit = -1) = 0;

  // Whether the client is known to have gone: a write to it failed, or it has closed or reset
  // the connection, which then counts as a failed write (the response is cut off there).
  // Never waits. For a handler that works long between writes; a writer that cannot tell
  // says no.
  virtual bool clientGone() { return false; }

 protected:
  ~ResponseWriter() = default;
};

}  // namespace sitesrv::server
