#pragma once
// The server log: whole lines on standard error, each prefixed with the local date and time
// ("2026/12/21 10:52:06 "), a line feed added when the message lacks one. Handlers do not
// log; the server and the static tree's listing failure do.

#include <functional>
#include <string>
#include <string_view>

namespace sitesrv::server {

void logLine(std::string_view message);

// Tests capture the log: while a sink is set, lines (with prefix and line feed) go to it
// instead of standard error. Pass nullptr to restore standard error.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace sitesrv::server

namespace sitesrv::server {

// A byte string in double quotes for a log line (%q): quote, backslash and control bytes
// escaped, bytes that are not UTF-8 written as \xNN.
std::string quoteForLog(std::string_view text);

}  // namespace sitesrv::server
