#include "server/response.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/numbers.h"
#include "http/date.h"
#include "http/sniff.h"
#include "http/status.h"
#include "http/tokens.h"
#include "server/handler_failure.h"
#include "server/server_log.h"

namespace sitesrv::server {
namespace {

// sendfile moves at most this per call when the source has no limit; a shorter result means
// the file ended.
constexpr size_t kSendfileStep = size_t{1} << 30;
// Bodies of a declared length up to this size are copied through the buffers rather than
// sent by sendfile: below it, the saved system call and packet outweigh the copy.
constexpr size_t kSmallBodyBytes = 16 * 1024;

// A response's head and field order keep this much storage for the next response.
constexpr size_t kKeptHeadBytes = 16 * 1024;
constexpr size_t kKeptFieldOrder = 256;

constexpr std::string_view kContinueHead = "HTTP/1.1 100 Continue\r\n\r\n";

Error writeError(std::string text) {
  return Error{0, std::move(text)};
}

std::string_view baseName(const char* file) {
  std::string_view path = file != nullptr ? file : "";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A non-negative decimal integer, as a handler must write Content-Length.
bool parseDeclaredLength(std::string_view text, int64_t& length) {
  std::optional<uint64_t> value = parseDecimal(text, INT64_MAX);
  if (!value) return false;
  length = static_cast<int64_t>(*value);
  return true;
}

// A field name a head may carry: a field whose name could end the line early is dropped.
bool isWritableName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!http::isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void appendFieldValue(std::string& out, std::string_view value) {
  size_t start = out.size();
  for (char c : value)
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  size_t first = start;
  while (first < out.size() && (out[first] == ' ' || out[first] == '\t'))
    ++first;
  out.erase(start, first - start);
  while (out.size() > start && (out.back() == ' ' || out.back() == '\t'))
    out.pop_back();
}

// Lower-case hex without leading zeros; returns the digits written (at most 16).
size_t appendHex(char* out, size_t n) {
  char digits[16];
  size_t i = 16;
  do {
    digits[--i] = "0123456789abcdef"[n & 0xf];
    n >>= 4;
  } while (n != 0);
  std::memcpy(out, digits + i, 16 - i);
  return 16 - i;
}

bool hasOmitted(unsigned omit, std::string_view name) {
  using http::HeaderMap;
  return ((omit & 1) && HeaderMap::sameName(name, "Content-Length")) ||
         ((omit & 2) && HeaderMap::sameName(name, "Transfer-Encoding")) ||
         ((omit & 4) && HeaderMap::sameName(name, "Content-Type")) ||
         ((omit & 8) && HeaderMap::sameName(name, "Connection"));
}

}  // namespace

// ---- set-up and the handler's operations ----------------------------------------------------

void Response::start(Request& request, RequestBody& body, ConnWriter& out, bool continueAwaited) {
  request_ = &request;
  body_ = &body;
  out_ = &out;
  handlerHeader_.clear();
  snapshot_.clear();
  headerFetched_ = haveSnapshot_ = false;
  status_ = 0;
  statusSet_ = false;
  declared_ = -1;
  written_ = 0;
  facts_ = ReuseFacts{};
  facts_.http10 = !request.protoAtLeast(1, 1);
  facts_.keepAliveAsked = http::headerValuesHaveToken(request.header, "Connection", "keep-alive");
  facts_.closeAsked =
      request.close || http::headerValuesHaveToken(request.header, "Connection", "close");
  handlerDone_ = false;
  continueAwaited_ = continueAwaited;
  canWriteContinue_ = continueAwaited;
  wroteContinue_ = false;
  isHead_ = request.method == "HEAD";
  buffered_ = 0;
  headSent_ = chunking_ = false;
}

http::HeaderMap& Response::header() {
  // Changes made after the status is set must not reach the head: keep what was there then.
  if (statusSet_ && !haveSnapshot_ && !headSent_) {
    snapshot_ = handlerHeader_;
    haveSnapshot_ = true;
  }
  headerFetched_ = true;
  return handlerHeader_;
}

void Response::writeHeader(int code, CallSite caller) {
  if (statusSet_) {
    logLine("http: superfluous response.WriteHeader call from " +
            std::string(caller.function != nullptr ? caller.function : "?") + " (" +
            std::string(baseName(caller.file)) + ":" + std::to_string(caller.line) + ")");
    return;
  }
  if (code < 100 || code > 999) {
    throw HandlerFailure("invalid WriteHeader code " + std::to_string(code));
  }
  if (code < 101 || code > 199) canWriteContinue_ = false;
  if (code >= 100 && code <= 199 && code != 101) {
    writeInterimHead(code);
    return;
  }
  statusSet_ = true;
  status_ = code;
  if (headerFetched_ && !haveSnapshot_) {
    snapshot_ = handlerHeader_;
    haveSnapshot_ = true;
  }
  takeDeclaredLength();
}

void Response::takeDeclaredLength() {
  if (!handlerHeader_.has("Content-Length")) return;
  std::string_view text = handlerHeader_.get("Content-Length");
  int64_t length = 0;
  if (parseDeclaredLength(text, length)) {
    declared_ = length;
    return;
  }
  logLine("http: invalid Content-Length of " + quoteForLog(text));
  handlerHeader_.remove("Content-Length");
  snapshot_.remove("Content-Length");
}

// RFC 9110 15.2: an interim head carries the fields so far, but never a body's framing.
void Response::writeInterimHead(int code) {
  head_.clear();
  appendStatusLine(code);
  appendFields(handlerHeader_, kOmitContentLength | kOmitTransferEncoding);
  head_.append("\r\n");
  (void)out_->write(head_);
  (void)out_->flush();
}

Result<size_t> Response::write(std::string_view bytes) {
  if (!statusSet_) writeHeader(200);
  if (bytes.empty()) return size_t{0};
  if (!http::statusAllowsBody(status_)) {
    return writeError("http: request method or response status code does not allow body");
  }
  written_ += static_cast<int64_t>(bytes.size());
  if (declared_ != -1 && written_ > declared_) {
    return writeError("http: wrote more than the declared Content-Length");
  }
  if (out_->failed()) return out_->failure();
  Status buffered = bufferBody(bytes);
  if (!buffered) return buffered.error();
  return bytes.size();
}

// A write that does not fit: with an empty buffer it goes on as one piece; else the buffer is
// topped up and its 2,048 bytes go on. The rest stays buffered.
Status Response::bufferBody(std::string_view bytes) {
  while (bytes.size() > kResponseBufferSize - buffered_) {
    if (buffered_ == 0) {
      return writePiece(bytes);
    }
    size_t take = kResponseBufferSize - buffered_;
    std::memcpy(buffer_ + buffered_, bytes.data(), take);
    buffered_ = 0;
    bytes.remove_prefix(take);
    Status sent = writePiece(std::string_view(buffer_, kResponseBufferSize));
    if (!sent) return sent;
  }
  std::memcpy(buffer_ + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  return {};
}

Status Response::flushResponseBuffer() {
  size_t n = buffered_;
  buffered_ = 0;
  return writePiece(std::string_view(buffer_, n));
}

// The chunk writer: the first piece brings the head; HEAD bodies are dropped here, after
// they were counted.
Status Response::writePiece(std::string_view piece) {
  if (!headSent_) {
    composeHead(piece);
    headSent_ = true;
    Status sent = out_->write(head_);
    if (!sent) return sent;
  }
  if (isHead_ || piece.empty()) return out_->failed() ? Status(out_->failure()) : Status();
  if (!chunking_) return out_->write(piece);
  char sizeLine[20];
  size_t n = appendHex(sizeLine, piece.size());
  sizeLine[n++] = '\r';
  sizeLine[n++] = '\n';
  Status sent = out_->write(std::string_view(sizeLine, n));
  if (sent) sent = out_->write(piece);
  if (sent) sent = out_->write("\r\n");
  return sent;
}

// ---- stream copies --------------------------------------------------------------------------

Result<int64_t> Response::copyFrom(ByteSource& source, int64_t limit) {
  // With a declared length the framing is fixed, so a small body can join the head in the
  // buffers: the same bytes leave in one write instead of a write and a sendfile, which on
  // loopback halves the packets of a small file. Sniffing sees the same first 512 bytes.
  if (statusSet_ && smallDeclaredBody(limit)) return copyThroughWrite(source, limit);
  int64_t copied = 0;
  if (!headSent_) {
    bool more = false;
    Result<int64_t> first = copyFirstBytes(source, limit, more);
    if (!first || !more) return first;
    copied = *first;
  }
  if (!statusSet_) writeHeader(200);
  int64_t rest = limit < 0 ? -1 : limit - copied;
  if (smallDeclaredBody(rest)) {
    Result<int64_t> small = copyThroughWrite(source, rest);
    if (!small) return small;
    return copied + *small;
  }
  Status flushed = flushResponseBuffer();
  if (flushed) flushed = out_->flush();
  if (!flushed) return flushed.error();
  Result<int64_t> moved = !chunking_ && http::statusAllowsBody(status_) && !isHead_
                              ? moveToTransport(source, rest)
                              : copyThroughWrite(source, rest);
  if (!moved) return moved;
  return copied + *moved;
}

bool Response::smallDeclaredBody(int64_t limit) const {
  return declared_ != -1 && limit >= 0 && limit <= static_cast<int64_t>(kSmallBodyBytes) &&
         http::statusAllowsBody(status_) && !isHead_;
}

// The first bytes go through write so that the head can be sniffed from them. `more`: the
// source may hold bytes beyond them.
Result<int64_t> Response::copyFirstBytes(ByteSource& source, int64_t limit, bool& more) {
  int64_t want = limit < 0 ? int64_t{kSniffBytes} : std::min<int64_t>(limit, kSniffBytes);
  char first[kSniffBytes];
  int64_t got = 0;
  while (got < want) {
    Result<size_t> n = source.read(first + got, static_cast<size_t>(want - got));
    if (!n) return n.error();
    if (*n == 0) break;
    got += static_cast<int64_t>(*n);
  }
  if (got > 0) {
    Result<size_t> taken = write(std::string_view(first, static_cast<size_t>(got)));
    if (!taken) return taken.error();
  }
  more = got == static_cast<int64_t>(kSniffBytes) && limit != got;
  return got;
}

// Straight to the socket, bypassing both buffers: sendfile for a file. Never more than the
// declared length, which would run into the next response on the connection.
Result<int64_t> Response::moveToTransport(ByteSource& source, int64_t limit) {
  if (declared_ != -1) {
    int64_t room = std::max<int64_t>(0, declared_ - written_);
    limit = limit < 0 ? room : std::min(limit, room);
  }
  if (out_->failed()) return out_->failure();
  Transport& transport = out_->transport();
  int64_t moved = 0;
  ByteSource::FileCursor* file = source.fileCursor();
  char chunk[kCopyBufferSize];
  while (limit < 0 || moved < limit) {
    size_t want = limit < 0 ? kSendfileStep : static_cast<size_t>(limit - moved);
    size_t got = 0;
    if (file != nullptr) {
      Result<size_t> n = transport.sendfile(file->fd, file->offset, want);
      if (!n) {
        out_->markFailed(n.error());
        written_ += moved;
        return n.error();
      }
      got = *n;
    } else {
      Result<size_t> n = source.read(chunk, std::min(want, sizeof chunk));
      if (!n) {
        written_ += moved;
        return n.error();
      }
      got = *n;
      Status sent = got > 0 ? transport.writeAll(std::string_view(chunk, got)) : Status();
      if (!sent) {
        out_->markFailed(sent.error());
        written_ += moved;
        return sent.error();
      }
    }
    moved += static_cast<int64_t>(got);
    if (got == 0 || (file != nullptr && got < want)) break;
  }
  written_ += moved;
  return moved;
}

Result<int64_t> Response::copyThroughWrite(ByteSource& source, int64_t limit) {
  char chunk[kCopyBufferSize];
  int64_t copied = 0;
  while (limit < 0 || copied < limit) {
    size_t want = limit < 0 ? sizeof chunk
                            : static_cast<size_t>(std::min<int64_t>(limit - copied, sizeof chunk));
    Result<size_t> n = source.read(chunk, want);
    if (!n) return n.error();
    if (*n == 0) break;
    Result<size_t> taken = write(std::string_view(chunk, *n));
    if (!taken) return taken.error();
    copied += static_cast<int64_t>(*n);
  }
  return copied;
}

// ---- finish ---------------------------------------------------------------------------------

void Response::finish() {
  handlerDone_ = true;
  if (!statusSet_) writeHeader(200);
  (void)flushResponseBuffer();
  if (chunking_) (void)out_->write("0\r\n\r\n");
  (void)out_->flush();
}

void Response::releaseLargeCapacity() {
  handlerHeader_.releaseLargeStorage();
  snapshot_.releaseLargeStorage();
  if (head_.capacity() > kKeptHeadBytes) std::string().swap(head_);
  if (order_.capacity() > kKeptFieldOrder) std::vector<http::HeaderMap::Entry>().swap(order_);
}

bool Response::bodyLengthMismatch() const {
  return !isHead_ && declared_ != -1 && http::statusAllowsBody(status_) && written_ != declared_;
}

Result<size_t> Response::ContinueBody::read(char* buf, size_t n) {
  Response& r = *response_;
  if (r.canWriteContinue_ && !r.wroteContinue_ && !r.body_->sawEnd()) {
    r.wroteContinue_ = true;
    r.canWriteContinue_ = false;
    Status sent = r.out_->write(kContinueHead);
    if (sent) sent = r.out_->flush();
    if (!sent) return sent.error();
  }
  return r.body_->read(buf, n);
}

// ---- composing the head ---------------------------------------------------------------------

void Response::composeHead(std::string_view firstPiece) {
  const http::HeaderMap& h = headForHead();
  AddedFields added;
  unsigned omit = 0;
  std::string_view te = h.get("Transfer-Encoding");
  bool allowsBody = http::statusAllowsBody(status_);
  if (handlerDone_ && te.empty() && allowsBody && !h.has("Content-Length") &&
      (!isHead_ || !firstPiece.empty())) {
    declared_ = static_cast<int64_t>(firstPiece.size());
    added.contentLength = true;
  }
  applyConnectionDefaults(h, added);
  if (facts_.body == BodyState::kUnread && decideReuse(facts_) == Reuse::kKeep) {
    drainLeftoverBody(added, omit);
  }
  if (allowsBody) {
    if (!h.has("Content-Type") && h.get("Content-Encoding").empty() && te.empty() &&
        !firstPiece.empty()) {
      added.contentType = http::sniffContentType(firstPiece);
    }
  } else if (status_ == 304) {
    omit |= kOmitContentType | kOmitContentLength | kOmitTransferEncoding;
  } else {
    omit |= kOmitContentLength | kOmitTransferEncoding;
  }
  added.date = !h.has("Date");
  if (declared_ != -1 && !te.empty() && te != "identity") {
    logLine("http: WriteHeader called with both Transfer-Encoding of " + quoteForLog(te) +
            " and a Content-Length of " + std::to_string(declared_));
    omit |= kOmitContentLength;
    declared_ = -1;
  }
  applyFraming(te, added, omit);
  bool closeAfterReply = decideReuse(facts_) != Reuse::kKeep;
  bool switching = status_ == 101 && h.has("Upgrade");
  if (closeAfterReply && !switching && !http::headerValuesHaveToken(h, "Connection", "close")) {
    omit |= kOmitConnection;
    if (request_->protoAtLeast(1, 1)) added.connection = "close";
  }
  head_.clear();
  appendStatusLine(status_);
  appendFields(h, omit);
  appendAddedFields(added);
  head_.append("\r\n");
}

// The facts of the reuse decision that the head brings; HTTP/1.0 keep-alive granted.
void Response::applyConnectionDefaults(const http::HeaderMap& h, AddedFields& added) {
  facts_.selfDelimited = isHead_ || declared_ != -1 || !http::statusAllowsBody(status_);
  facts_.handlerAsksClose = h.get("Connection") == "close";
  facts_.continueUnfinished = continueAwaited_ && !body_->sawEnd();
  // The interim response can no longer be sent: a body it was to ask for was never asked for.
  if (facts_.continueUnfinished && !wroteContinue_) body_->markUnsolicited();
  if (keepAliveGranted(facts_) && !h.has("Connection")) added.connection = "keep-alive";
  facts_.body = body_->state();
}

// The first stage of the leftover-body rule, when nothing else closes the connection: an
// unread request body is drained before the head leaves, so that the connection can carry the
// next request; a large one closes it.
void Response::drainLeftoverBody(AddedFields& added, unsigned& omit) {
  if (body_->framing() == RequestBody::Framing::kLength &&
      body_->unreadLength() >= kLeftoverBodyAllowance) {
    body_->markOverAllowance();
  } else {
    Result<int64_t> dropped = body_->discard(kLeftoverBodyAllowance + 1);
    if (dropped && *dropped == kLeftoverBodyAllowance + 1) {
      body_->markOverAllowance();
    } else if (dropped) {
      body_->closeAfterResponse(0);
    }
  }
  facts_.body = body_->state();
  if (facts_.body != BodyState::kOverAllowance) return;
  omit |= kOmitConnection;
  added.connection = "close";
}

// RFC 9112 6.1-6.3: how the receiver will find the end of this body.
void Response::applyFraming(std::string_view te, AddedFields& added, unsigned& omit) {
  if (isHead_ || !http::statusAllowsBody(status_) || declared_ != -1) {
    omit |= kOmitTransferEncoding;
  } else if (request_->protoAtLeast(1, 1)) {
    if (te == "identity") {
      facts_.delimitedByClose = true;
      omit |= kOmitTransferEncoding;
    } else {
      chunking_ = true;
      added.chunked = true;
      if (te == "chunked") omit |= kOmitTransferEncoding;
    }
  } else {
    facts_.delimitedByClose = true;
    omit |= kOmitTransferEncoding;
  }
  if (chunking_) omit |= kOmitContentLength;
}

void Response::appendStatusLine(int code) {
  head_.append(request_->protoAtLeast(1, 1) ? "HTTP/1.1 " : "HTTP/1.0 ");
  std::string_view phrase = http::reasonPhrase(code);
  if (!phrase.empty()) {
    head_.append(std::to_string(code)).append(" ").append(phrase).append("\r\n");
    return;
  }
  char line[48];
  int n = std::snprintf(line, sizeof line, "%03d status code %d\r\n", code, code);
  head_.append(line, static_cast<size_t>(n));
}

// The handler's fields in ascending byte order of name, each value on a line of its own.
void Response::appendFields(const http::HeaderMap& h, unsigned omit) {
  order_.clear();
  for (http::HeaderMap::Entry e : h) {
    if (hasOmitted(omit, e.name) || !isWritableName(e.name)) continue;
    // Insertion keeps the values of one name in their order; heads have a handful of fields.
    auto at = std::upper_bound(order_.begin(), order_.end(), e,
                               [](const http::HeaderMap::Entry& a,
                                  const http::HeaderMap::Entry& b) { return a.name < b.name; });
    order_.insert(at, e);
  }
  for (const http::HeaderMap::Entry& e : order_) {
    head_.append(e.name).append(": ");
    appendFieldValue(head_, e.value);
    head_.append("\r\n");
  }
}

void Response::appendAddedFields(const AddedFields& added) {
  if (added.date) head_.append("Date: ").append(http::currentHttpDate()).append("\r\n");
  if (added.contentLength) {
    head_.append("Content-Length: ").append(std::to_string(declared_)).append("\r\n");
  }
  if (!added.contentType.empty()) {
    head_.append("Content-Type: ").append(added.contentType).append("\r\n");
  }
  if (!added.connection.empty()) {
    head_.append("Connection: ").append(added.connection).append("\r\n");
  }
  if (added.chunked) head_.append("Transfer-Encoding: chunked\r\n");
}

}  // namespace sitesrv::server
