#pragma once
// The server's response writer: the handler's operations on one response. What a handler
// writes goes through the body writer (response buffer and chunk framing, body_writer.h); the
// head is composed from the response's facts (head_composer.h) when the first piece is due,
// after the connection has dealt with the request body the handler left; a request that
// expects "100 Continue" reads its body through continue_body.h; stream copies choose between
// the buffers and the file-to-socket transfer (stream_copy.cpp).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_map.h"
#include "server/body_writer.h"
#include "server/conn_io.h"
#include "server/continue_body.h"
#include "server/request.h"
#include "server/request_body.h"
#include "server/response_writer.h"
#include "server/reuse_decision.h"

namespace sitesrv::server {

// Content sniffing looks at no more than this.
inline constexpr size_t kSniffBytes = 512;
// A request body the handler left unread is drained up to this much to keep the connection.
inline constexpr int64_t kLeftoverBodyAllowance = 256 * 1024;
// Stream copies that cannot go straight to the socket move this much per step.
inline constexpr size_t kCopyBufferSize = 32 * 1024;

// The connection's step when a response's head is due, before any byte of it is sent: the
// first stage of the leftover-body rule, for a request body that nothing else has settled.
class LeftoverBodyStep {
 public:
  // `facts`: the reuse decision's facts as the head stands; the body's state afterwards is
  // read from the body.
  virtual void beforeHead(const ReuseFacts& facts) = 0;

 protected:
  ~LeftoverBodyStep() = default;
};

class Response final : public ResponseWriter, private BodyWriter::Head {
 public:
  // Starts the response to `request` on the connection's writer. `continueAwaited`: the
  // request expects "100 Continue" before it sends its body.
  void start(Request& request, RequestBody& body, ConnWriter& out, bool continueAwaited,
             LeftoverBodyStep& leftover);

  http::HeaderMap& header() override;
  void writeHeader(int code, CallSite caller = CallSite::here()) override;
  Result<size_t> write(std::string_view bytes) override;
  Result<size_t> writeKept(std::string_view bytes,
                           const std::shared_ptr<const void>& owner) override;
  Result<int64_t> copyFrom(ByteSource& source, int64_t limit = -1) override;
  bool clientGone() override;

  // Completes the response after the handler returned: status 200 if unset, the buffered
  // body, the length or last chunk, and the flush of the connection's write buffer.
  void finish();

  // The request's body as the handler sees it: a first read sends "100 Continue" when the
  // client waits for it.
  ByteSource& requestBody() {
    if (continue_.awaited()) return continue_;
    return *body_;
  }

  // The facts of the reuse decision known to the response: the request's, and those found
  // as the head was composed.
  const ReuseFacts& reuseFacts() const { return facts_; }
  // Part of the reuse decision: a declared length that the written body does not meet.
  bool bodyLengthMismatch() const;

  // Once the response is done: gives back the storage a large one grew.
  void releaseLargeCapacity();

 private:
  const http::HeaderMap& headForHead() const { return haveSnapshot_ ? snapshot_ : handlerHeader_; }
  void writeInterimHead(int code);
  void takeDeclaredLength();
  // write and writeKept; `owner` is null for bytes to be copied.
  Result<size_t> writeBody(std::string_view bytes, const std::shared_ptr<const void>* owner);
  bool send(std::string_view firstPiece) override;  // the head, for the body writer

  // The copy strategy (stream_copy.cpp).
  Result<int64_t> copyFirstBytes(ByteSource& source, int64_t limit, bool& more);
  Result<int64_t> moveToTransport(ByteSource& source, int64_t limit);
  bool smallDeclaredBody(int64_t limit) const;
  Result<int64_t> copyThroughWrite(ByteSource& source, int64_t limit);

  Request* request_ = nullptr;
  RequestBody* body_ = nullptr;
  ConnWriter* out_ = nullptr;
  LeftoverBodyStep* leftover_ = nullptr;
  ContinueBody continue_;
  BodyWriter bodyWriter_;

  http::HeaderMap handlerHeader_;
  http::HeaderMap snapshot_;
  bool headerFetched_ = false;
  bool haveSnapshot_ = false;

  int status_ = 0;
  bool statusSet_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  bool handlerDone_ = false;
  bool isHead_ = false;
  ReuseFacts facts_;

  std::shared_ptr<const void> keptOwner_;      // holds bytes of writeKept until they are sent
  std::string head_;                           // the head being composed, storage kept
  std::vector<http::HeaderMap::Entry> order_;  // field order for the head, storage kept
};

}  // namespace sitesrv::server
