/*
 * Each log line is put together in memory first and then handed over whole under one process-wide
 * lock, either to the sink a test has set or to standard error. The rate limiter has its own lock
 * and does not log: its caller asks it first and logs only when a count comes back. Quoting is a
 * separate step for text going into a message, since the logger itself escapes nothing.
 */
#include "server/server_log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "base/utf8.h"

namespace sitesrv::server {
namespace {

// One lock for the prefix, the message and the sink: lines from different tasks never
// interleave, and a test swapping the sink never sees half a line.
std::mutex& logMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::string_view)>& logSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// "YYYY/MM/DD HH:MM:SS " in local time.
void appendLocalTimePrefix(std::string& out) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  int n =
      std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  if (n > 0) out.append(prefix, static_cast<size_t>(n));
}

void writeToStandardError(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;  // nowhere else to report a broken standard error
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<uint64_t> LineRateLimit::admit(Clock::time_point now) {
  // The interval runs from the last line let through, so held-back calls don't extend it. With a
  // one-second interval, calls at 0, 0.3, 0.6 and 1.0 s give 0, nothing, nothing and 2.
  std::lock_guard<std::mutex> lock(mutex_);
  if (last_ && now - *last_ < interval_) {
    ++heldBack_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(heldBack_, 0);
}

void logLine(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 24);
  appendLocalTimePrefix(line);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  // The lock is held while the sink runs, and the mutex is not recursive: a sink must not call
  // logLine or setLogSink.
  std::lock_guard<std::mutex> lock(logMutex());
  if (logSink()) {
    logSink()(line);
  } else {
    writeToStandardError(line);
  }
}

void setLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard<std::mutex> lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace sitesrv::server

namespace sitesrv::server {

std::string quoteForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // DEL (0x7f) and control bytes fail both tests and become \x escapes. An invalid byte is
    // escaped alone and scanning resumes at the next one.
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else if (size_t n = c >= 0x80 ? utf8::validSequenceLength(text.substr(i)) : 0; n > 0) {
      out.append(text.substr(i, n));
      i += n - 1;
    } else {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace sitesrv::server
