#include "server/response.h"

#include <cerrno>
#include <string>

#include "base/numbers.h"
#include "http/date.h"
#include "http/status.h"
#include "http/tokens.h"
#include "server/handler_failure.h"
#include "server/head_composer.h"
#include "server/server_log.h"

namespace sitesrv::server {
namespace {

// A response's head and field order keep this much storage for the next response.
constexpr size_t kKeptHeadBytes = 16 * 1024;
constexpr size_t kKeptFieldOrder = 256;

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

}  // namespace

void Response::start(Request& request, RequestBody& body, ConnWriter& out, bool continueAwaited,
                     LeftoverBodyStep& leftover) {
  request_ = &request;
  body_ = &body;
  out_ = &out;
  leftover_ = &leftover;
  continue_.start(body, out, continueAwaited);
  isHead_ = request.method == "HEAD";
  bodyWriter_.start(out, *this, isHead_);
  keptOwner_.reset();
  handlerHeader_.clear();
  snapshot_.clear();
  headerFetched_ = haveSnapshot_ = false;
  status_ = 0;
  statusSet_ = false;
  declared_ = -1;
  written_ = 0;
  handlerDone_ = false;
  facts_ = ReuseFacts{};
  facts_.http10 = !request.protoAtLeast(1, 1);
  facts_.keepAliveAsked = http::headerValuesHaveToken(request.header, "Connection", "keep-alive");
  facts_.closeAsked =
      request.close || http::headerValuesHaveToken(request.header, "Connection", "close");
}

http::HeaderMap& Response::header() {
  // Changes made after the status is set must not reach the head: keep what was there then.
  if (statusSet_ && !haveSnapshot_ && !bodyWriter_.headSent()) {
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
  if (code < 101 || code > 199) continue_.stop();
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

void Response::writeInterimHead(int code) {
  composeInterimHead(code, handlerHeader_, request_->protoAtLeast(1, 1), order_, head_);
  (void)out_->write(head_);
  (void)out_->flush();
}

bool Response::clientGone() {
  if (out_->failed()) return true;
  if (!out_->transport().peerClosed()) return false;
  // As after a failed write, nothing more is sent: a client that only shut its own side sees
  // the response cut off, not ended as if complete.
  out_->markFailed(Error{ECONNRESET, "client closed the connection"});
  return true;
}

Result<size_t> Response::write(std::string_view bytes) {
  return writeBody(bytes, nullptr);
}

Result<size_t> Response::writeKept(std::string_view bytes,
                                   const std::shared_ptr<const void>& owner) {
  return writeBody(bytes, &owner);
}

Result<size_t> Response::writeBody(std::string_view bytes,
                                   const std::shared_ptr<const void>* owner) {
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
  Status buffered;
  if (owner != nullptr && *owner != nullptr) {
    // Held from the first kept bytes to the end of the response, when they have been sent.
    if (keptOwner_ != *owner) keptOwner_ = *owner;
    buffered = bodyWriter_.writeKept(bytes);
  } else {
    buffered = bodyWriter_.write(bytes);
  }
  if (!buffered) return buffered.error();
  return bytes.size();
}

void Response::finish() {
  handlerDone_ = true;
  if (!statusSet_) writeHeader(200);
  bodyWriter_.finish();
  keptOwner_.reset();
}

// The head, when the first piece of the body is due: the facts it brings, then the
// connection's dealing with the leftover request body, then the bytes.
bool Response::send(std::string_view firstPiece) {
  HeadFacts head;
  head.status = status_;
  head.header = &headForHead();
  head.firstPiece = firstPiece;
  head.handlerDone = handlerDone_;
  head.isHead = isHead_;
  head.http11 = request_->protoAtLeast(1, 1);
  head.declaredLength = declared_;
  if (!head.header->has("Date")) head.date = http::currentHttpDate();
  applyAutomaticLength(head);
  addHeadReuseFacts(head, facts_);
  facts_.continueUnfinished = continue_.unfinished();
  // The interim response can no longer be sent: a body it was to ask for was never asked for.
  if (facts_.continueUnfinished && !continue_.sent()) body_->markUnsolicited();
  facts_.body = body_->state();

  BodyState before = facts_.body;
  leftover_->beforeHead(facts_);
  facts_.body = body_->state();
  bool overAllowanceNow = before == BodyState::kUnread && facts_.body == BodyState::kOverAllowance;

  ComposedHead composed = composeHead(head, facts_, overAllowanceNow, order_, head_);
  if (composed.lengthConflict) {
    logLine("http: WriteHeader called with both Transfer-Encoding of " +
            quoteForLog(head.header->get("Transfer-Encoding")) + " and a Content-Length of " +
            std::to_string(head.declaredLength));
  }
  declared_ = composed.declaredLength;
  (void)out_->write(head_);
  return composed.chunking;
}

void Response::releaseLargeCapacity() {
  keptOwner_.reset();
  handlerHeader_.releaseLargeStorage();
  snapshot_.releaseLargeStorage();
  if (head_.capacity() > kKeptHeadBytes) std::string().swap(head_);
  if (order_.capacity() > kKeptFieldOrder) std::vector<http::HeaderMap::Entry>().swap(order_);
}

bool Response::bodyLengthMismatch() const {
  return !isHead_ && declared_ != -1 && http::statusAllowsBody(status_) && written_ != declared_;
}

}  // namespace sitesrv::server
