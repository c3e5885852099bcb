#pragma once
// Replies that several handlers send.

#include <string_view>

#include <string>

#include "server/request_reader.h"
#include "server/response_writer.h"

namespace sitesrv::server {

// The plain-text failure response: removes Content-Length, sets Content-Type to
// "text/plain; charset=utf-8" and X-Content-Type-Options to "nosniff", sets the status and
// writes the message followed by a line feed. Other fields set earlier stay.
void errorReply(ResponseWriter& w, std::string_view message, int code);

// errorReply with "404 page not found" and 404.
void notFoundReply(ResponseWriter& w);

// What the client is told for a refusal of the request reader.
enum class EarlyReply {
  kNone,
  kHeadTooLarge,
  kUnsupportedTransferCoding,
  kCodeAndText,
  kBadRequest
};
EarlyReply earlyReplyFor(Refusal refusal);

// The bytes of the early reply for a refusal (empty for a client that is gone), written
// straight to the socket: always "HTTP/1.1", no Date, no Content-Length, the body ending
// where the connection closes.
std::string earlyReplyBytes(Refusal refusal);

}  // namespace sitesrv::server
