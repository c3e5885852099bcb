#pragma once
// A handler failure: an error that must unwind the handler (such as an invalid status code).
// The connection task catches it, logs it with the stack trace taken where it was raised, and
// closes the connection.

#include <boost/stacktrace/stacktrace_fwd.hpp>
#include <memory>
#include <stdexcept>
#include <string>

namespace sitesrv::server {

// The longest stack trace a handler-failure log line carries.
inline constexpr size_t kMaxStackTraceBytes = 65536;

class HandlerFailure : public std::runtime_error {
 public:
  // Records the frames of the calling task: the trace shows where the failure was raised, not
  // where it was caught.
  explicit HandlerFailure(const std::string& what);

  // The recorded frames, symbolized, one per line, at most maxBytes (whole lines only).
  std::string trace(size_t maxBytes = kMaxStackTraceBytes) const;

 private:
  // Shared, so that copying the exception while it is thrown copies no frames.
  std::shared_ptr<const boost::stacktrace::stacktrace> frames_;
};

// The trace part of the log line for the failure being handled when it is of any other kind:
// only a handler failure records its frames when raised, and frames taken at the catch would
// show the connection task instead of the fault. Call it inside the catch.
std::string noStackTrace();

}  // namespace sitesrv::server
