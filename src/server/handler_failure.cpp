#include "server/handler_failure.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace sitesrv::server {
namespace {

// Deep enough for a handler's own frames below the connection task's.
constexpr int kMaxFrames = 128;

struct FreeDeleter {
  void operator()(char** p) const { std::free(p); }
};

}  // namespace

std::string captureStackTrace(size_t maxBytes) {
  void* frames[kMaxFrames];
  int count = ::backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(frames, count));
  std::string trace;
  for (int i = 0; i < count; ++i) {
    std::string_view line = symbols ? std::string_view(symbols.get()[i]) : "?";
    if (trace.size() + line.size() + 1 > maxBytes) break;
    trace.append(line).push_back('\n');
  }
  return trace;
}

}  // namespace sitesrv::server
