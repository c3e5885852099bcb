#pragma once
// Composing a response head: from the facts of one response (status, the handler's fields,
// the first body piece, the request's version and method, the state of the connection) to the
// bytes of the status line and fields, and how the body is framed. No I/O: the caller sends
// the bytes, logs, and deals with the request body before the head is composed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_map.h"
#include "server/reuse_decision.h"

namespace sitesrv::server {

struct HeadFacts {
  int status = 200;
  const http::HeaderMap* header = nullptr;  // the snapshot when there is one, else the map
  std::string_view firstPiece;   // the first body bytes: the automatic length and sniffing
  bool handlerDone = false;      // the handler has returned: the first piece is the whole body
  bool isHead = false;           // the request's method is HEAD
  bool http11 = true;            // the request's version is 1.1 or later
  int64_t declaredLength = -1;   // the handler's valid Content-Length, or -1
  bool automaticLength = false;  // the head adds Content-Length itself (applyAutomaticLength)
  std::string_view date;         // the current time in IMF-fixdate form
};

// The automatic length: a body that is all in the first piece, from a handler that set no
// length or transfer coding, gets an exact Content-Length.
void applyAutomaticLength(HeadFacts& facts);

// What the head tells the reuse decision before the leftover request body is dealt with.
void addHeadReuseFacts(const HeadFacts& facts, ReuseFacts& reuse);

struct ComposedHead {
  int64_t declaredLength = -1;  // the length the body is sent with, or -1
  bool chunking = false;
  // The handler set both a transfer coding and a length; the length was dropped.
  bool lengthConflict = false;
};

// Writes the head into `out` (replacing what it held) and says how the body is framed.
// `reuse` gains the framing's fact and tells whether the head announces the close;
// `overAllowanceNow`: the leftover-body rule found the request body too large for this very
// head, whose Connection field it then replaces. `order` is storage reused across heads.
ComposedHead composeHead(const HeadFacts& facts, ReuseFacts& reuse, bool overAllowanceNow,
                         std::vector<http::HeaderMap::Entry>& order, std::string& out);

// An interim (1xx) head: the status line and the fields so far, without the body's framing
// (RFC 9110 15.2).
void composeInterimHead(int status, const http::HeaderMap& header, bool http11,
                        std::vector<http::HeaderMap::Entry>& order, std::string& out);

}  // namespace sitesrv::server
