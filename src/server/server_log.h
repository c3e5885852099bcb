#pragma once
// The server log: whole lines on standard error, each prefixed with the local date and time
// ("2026/12/21 10:52:06 "), a line feed added when the message lacks one. Handlers do not
// log; the server and the static tree's listing failure do.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sitesrv::server {

void logLine(std::string_view message);

// Lets through one line of a kind per interval, for lines that a client load could repeat
// without end, and counts the ones held back. Thread-safe.
class LineRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LineRateLimit(Clock::duration interval) : interval_(interval) {}

  // Whether a line may be logged at `now`: if so, the number of lines held back since the last
  // one let through; if not, nothing (and the line counts as held back).
  std::optional<uint64_t> admit(Clock::time_point now);

 private:
  const Clock::duration interval_;
  std::mutex mutex_;
  std::optional<Clock::time_point> last_;  // guarded by mutex_
  uint64_t heldBack_ = 0;                  // guarded by mutex_
};

// Tests capture the log: while a sink is set, lines (with prefix and line feed) go to it
// instead of standard error. Pass nullptr to restore standard error.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace sitesrv::server

namespace sitesrv::server {

// A byte string in double quotes for a log line (%q): quote, backslash and control bytes
// escaped, bytes that are not UTF-8 written as \xNN.
std::string quoteForLog(std::string_view text);

}  // namespace sitesrv::server
