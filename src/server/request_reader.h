#pragma once
// Reading one request head from the connection: the request line, the header block within the
// read limit, and the checks that decide whether the request is served or refused with one of
// the fixed early replies. Every refusal has a named reason, so that tests pin the reason.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/conn_io.h"
#include "server/request.h"
#include "server/request_body.h"

namespace sitesrv::server {

// The request head may be 1 MiB; the read limit adds the read buffer's slop, counting every
// byte taken from the socket, read-ahead included.
inline constexpr int64_t kMaxHeadBytes = 1 << 20;
inline constexpr int64_t kHeadReadLimit = kMaxHeadBytes + 4096;

enum class Refusal {
  kNone,
  // The client is gone: end of stream before the request began, or a failed read.
  kClientGone,
  // The read limit was used up before the head ended.
  kHeadTooLarge,
  // Bad requests: the plain 400 reply.
  kMalformedRequestLine,
  kInvalidMethod,
  kMalformedVersion,
  kInvalidTarget,
  kHeadEndedEarly,
  kLeadingContinuation,
  kMissingColon,
  kInvalidFieldName,
  kInvalidFieldValue,
  kDuplicateHost,
  kConflictingContentLength,
  kInvalidContentLength,
  // The 501 reply.
  kUnsupportedTransferCoding,
  // Code-and-text replies.
  kUnsupportedVersion,
  kMissingHost,
  kMalformedHost,
  kSpaceInFieldName,
};

// A short description of the reason, for test messages. It never reaches a client: the texts
// of the early replies are in server/replies.h.
std::string_view refusalName(Refusal refusal);

// Per-connection scratch space that lets a head be read without allocating once warm.
struct HeadScratch {
  std::string longLine;    // a line longer than the read buffer, gathered across reads
  std::string fieldValue;  // a field value being joined from continuation lines
  // The Host field is kept here, never in the header map: the request record carries it as
  // its host, and the handler's header holds no Host (as Go's server has it).
  std::string hostValue;  // the first Host field's value
  size_t hostFields = 0;  // Host fields of this head
};

// Reads and checks one request head, filling `request` (its body member excepted) and
// telling how the body is framed. `previousWasPost`: line breaks a client may send after a
// POST body are skipped first. On return the read limit is lifted.
struct HeadResult {
  Refusal refusal = Refusal::kNone;
  RequestBody::Framing framing = RequestBody::Framing::kNone;
  // The HTTP/2 preface "PRI * HTTP/2.0": its reply closes the connection.
  bool http2Preface = false;
};
HeadResult readRequestHead(ConnReader& reader, Request& request, HeadScratch& scratch,
                           bool previousWasPost);

}  // namespace sitesrv::server
