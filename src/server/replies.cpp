/*
 * Builds failure responses by two routes. errorReply works through a ResponseWriter, for handlers;
 * earlyReplyBytes needs no writer and returns a whole response as raw bytes for a request the
 * reader refused. On that second route earlyReplyFor sorts the refusal into a kind of reply, and
 * codeAndTextFor supplies the code and text for the one kind whose wording varies.
 */
#include "server/replies.h"

#include <string>

#include "http/status.h"

namespace sitesrv::server {
namespace {

// Starts with the CRLF that ends the status line and finishes with the empty line, so callers
// append it to a bare status and then add the body.
constexpr std::string_view kEarlyReplyFields =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The texts of the code-and-text replies, as clients and their tests know them. They are
// wire bytes: they are never derived from the names that tests print for a refusal.
struct CodeAndText {
  int code;
  std::string_view text;
};

CodeAndText codeAndTextFor(Refusal refusal) {
  switch (refusal) {
    case Refusal::kUnsupportedVersion:
      return {505, "unsupported protocol version"};
    case Refusal::kMissingHost:
      return {400, "missing required Host header"};
    case Refusal::kMalformedHost:
      return {400, "malformed Host header"};
    case Refusal::kSpaceInFieldName:
      return {400, "invalid header name"};
    default:
      // Not reached from earlyReplyBytes, which asks only for the four refusals above.
      return {400, ""};
  }
}

}  // namespace

void errorReply(ResponseWriter& w, std::string_view message, int code) {
  http::HeaderMap& h = w.header();
  // A length set earlier was for another body and would not match the message written here.
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(code);
  std::string body(message);
  body.push_back('\n');
  (void)w.write(body);  // a client that has gone is no concern of the reply
}

void notFoundReply(ResponseWriter& w) {
  errorReply(w, "404 page not found", 404);
}

EarlyReply earlyReplyFor(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNone:
    case Refusal::kClientGone:
      return EarlyReply::kNone;
    case Refusal::kHeadTooLarge:
      return EarlyReply::kHeadTooLarge;
    case Refusal::kUnsupportedTransferCoding:
      return EarlyReply::kUnsupportedTransferCoding;
    case Refusal::kUnsupportedVersion:
    case Refusal::kMissingHost:
    case Refusal::kMalformedHost:
    case Refusal::kSpaceInFieldName:
      return EarlyReply::kCodeAndText;
    default:
      // A refusal not listed above gets the plain 400.
      return EarlyReply::kBadRequest;
  }
}

std::string earlyReplyBytes(Refusal refusal) {
  std::string out;
  switch (earlyReplyFor(refusal)) {
    case EarlyReply::kNone:
      break;
    case EarlyReply::kHeadTooLarge:
      out.append("HTTP/1.1 431 Request Header Fields Too Large")
          .append(kEarlyReplyFields)
          .append("431 Request Header Fields Too Large");
      break;
    case EarlyReply::kUnsupportedTransferCoding:
      out.append("HTTP/1.1 501 ")
          .append(http::reasonPhrase(501))
          .append(kEarlyReplyFields)
          .append("Unsupported transfer encoding");
      break;
    case EarlyReply::kCodeAndText: {
      CodeAndText reply = codeAndTextFor(refusal);
      std::string status = std::to_string(reply.code);
      status.append(" ").append(http::reasonPhrase(reply.code)).append(": ").append(reply.text);
      // The same text serves as status line and body: kMissingHost gives "400 Bad Request: missing
      // required Host header" in both.
      out.append("HTTP/1.1 ").append(status).append(kEarlyReplyFields).append(status);
      break;
    }
    case EarlyReply::kBadRequest:
      out.append("HTTP/1.1 400 Bad Request").append(kEarlyReplyFields).append("400 Bad Request");
      break;
  }
  return out;
}

}  // namespace sitesrv::server
