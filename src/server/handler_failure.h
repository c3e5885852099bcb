#pragma once
// A handler failure: an error that must unwind the handler (such as an invalid status code).
// The connection task catches it, logs it with the stack trace taken where it was raised, and
// closes the connection.

#include <stdexcept>
#include <string>

namespace sitesrv::server {

// The longest stack trace a handler-failure log line carries.
inline constexpr size_t kMaxStackTraceBytes = 65536;

// The calling task's stack, one frame per line, at most maxBytes.
std::string captureStackTrace(size_t maxBytes = kMaxStackTraceBytes);

class HandlerFailure : public std::runtime_error {
 public:
  explicit HandlerFailure(const std::string& what)
      : std::runtime_error(what), trace_(captureStackTrace()) {}
  const std::string& trace() const { return trace_; }

 private:
  std::string trace_;
};

}  // namespace sitesrv::server
