#pragma once
// Whether a connection carries another request after this exchange, is closed, or is
// half-closed and held a moment before it closes (RFC 9112 9.3, 9.6). One decision, made from
// the facts of the exchange: when the response head is composed, to tell the client that the
// connection will close, and again when the exchange is over.

#include "server/request_body.h"
#include "server/request_reader.h"

namespace sitesrv::server {

enum class Reuse {
  kKeep,    // the connection serves the next request
  kClose,   // close at once
  kLinger,  // shut the write side, wait kLingerBeforeClose, close: unread bytes of the client
            // would otherwise turn the close into a reset that can destroy the reply
};

struct ReuseFacts {
  // A refused head (an early reply), if any; nothing else counts then.
  Refusal refusal = Refusal::kNone;

  // The request.
  bool http10 = false;          // its version is below 1.1
  bool keepAliveAsked = false;  // its Connection field holds "keep-alive"
  bool closeAsked = false;      // its close flag, or "close" in its Connection field

  // The response, as its head is composed.
  bool selfDelimited = false;       // HEAD, a status without a body, or a declared length
  bool handlerAsksClose = false;    // the head's Connection field is exactly "close"
  bool delimitedByClose = false;    // the body ends where the connection does
  bool continueUnfinished = false;  // the body awaited "100 Continue" and did not reach its end
  // The request body. kUnread (not dealt with yet) decides nothing by itself.
  BodyState body = BodyState::kComplete;

  // Known once the response is finished.
  bool lengthUnmet = false;  // not HEAD, the status allows a body, written != declared length
  bool writeFailed = false;
  bool handlerFailed = false;
};

Reuse decideReuse(const ReuseFacts& facts);

// An HTTP/1.0 client that asked to keep the connection keeps it when the response does not
// need the close to end its body; its head then says "keep-alive" (RFC 9112 C.2.2).
bool keepAliveGranted(const ReuseFacts& facts);

}  // namespace sitesrv::server
