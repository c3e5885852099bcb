// Symbols come from the library's build (libbacktrace over the program's debug information),
// linked rather than compiled into every includer.
#define BOOST_STACKTRACE_LINK
#include "server/handler_failure.h"

#include <cxxabi.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/frame.hpp>
#include <boost/stacktrace/stacktrace.hpp>

namespace sitesrv::server {
namespace {

// Deep enough for a handler's own frames below the connection task's.
constexpr size_t kMaxFrames = 128;

}  // namespace

// Skips one frame, this constructor's own, so that the trace starts at the raising function.
// Taken here rather than inside make_shared, whose frames depend on the compiler's inlining.
HandlerFailure::HandlerFailure(const std::string& what) : std::runtime_error(what) {
  boost::stacktrace::stacktrace frames(1, kMaxFrames);
  frames_ = std::make_shared<const boost::stacktrace::stacktrace>(std::move(frames));
}

std::string HandlerFailure::trace(size_t maxBytes) const {
  std::string trace;
  size_t index = 0;
  for (const boost::stacktrace::frame& frame : *frames_) {
    std::string line = "#" + std::to_string(index++) + " " + boost::stacktrace::to_string(frame);
    if (trace.size() + line.size() + 1 > maxBytes) break;
    trace.append(line).push_back('\n');
  }
  return trace;
}

std::string noStackTrace() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string name = type != nullptr ? boost::core::demangle(type->name()) : "this failure";
  return "no stack trace: " + name + " does not record where it was raised\n";
}

}  // namespace sitesrv::server
