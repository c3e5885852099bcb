#pragma once
// The server's response writer: what a handler writes goes through a 2,048-byte response
// buffer to the chunk writer, which composes the head once (status, the handler's fields, the
// defaults), frames the body and passes everything to the connection's write buffer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/header_map.h"
#include "server/conn_io.h"
#include "server/request.h"
#include "server/request_body.h"
#include "server/response_writer.h"
#include "server/reuse_decision.h"

namespace sitesrv::server {

// Short bodies are held this long so that they leave with an exact Content-Length.
inline constexpr size_t kResponseBufferSize = 2048;
// Content sniffing looks at no more than this.
inline constexpr size_t kSniffBytes = 512;
// A request body the handler left unread is drained up to this much to keep the connection.
inline constexpr int64_t kLeftoverBodyAllowance = 256 * 1024;
// Stream copies that cannot go straight to the socket move this much per step.
inline constexpr size_t kCopyBufferSize = 32 * 1024;

class Response final : public ResponseWriter {
 public:
  // Starts the response to `request` on the connection's writer. `continueAwaited`: the
  // request expects "100 Continue" before it sends its body.
  void start(Request& request, RequestBody& body, ConnWriter& out, bool continueAwaited);

  http::HeaderMap& header() override;
  void writeHeader(int code, CallSite caller = CallSite::here()) override;
  Result<size_t> write(std::string_view bytes) override;
  Result<int64_t> copyFrom(ByteSource& source, int64_t limit = -1) override;

  // Completes the response after the handler returned: status 200 if unset, the buffered
  // body, the length or last chunk, and the flush of the connection's write buffer.
  void finish();

  // The request's body as the handler sees it: a first read sends "100 Continue" when the
  // client waits for it.
  ByteSource& requestBody() {
    if (continueAwaited_) return continueBody_;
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
  // Reads the first body read's "100 Continue" through to the request body.
  class ContinueBody final : public ByteSource {
   public:
    explicit ContinueBody(Response& response) : response_(&response) {}
    Result<size_t> read(char* buf, size_t n) override;

   private:
    Response* response_;
  };

  // Which of the header's own fields the head leaves out.
  enum Omit : unsigned {
    kOmitContentLength = 1,
    kOmitTransferEncoding = 2,
    kOmitContentType = 4,
    kOmitConnection = 8,
  };
  // The fields the defaults add after the handler's, in this order.
  struct AddedFields {
    bool date = false;
    bool contentLength = false;
    std::string_view contentType;
    std::string_view connection;
    bool chunked = false;
  };

  const http::HeaderMap& headForHead() const { return haveSnapshot_ ? snapshot_ : handlerHeader_; }
  Status bufferBody(std::string_view bytes);
  Status writePiece(std::string_view piece);
  Status flushResponseBuffer();
  void writeInterimHead(int code);
  void takeDeclaredLength();

  void composeHead(std::string_view firstPiece);
  void applyConnectionDefaults(const http::HeaderMap& h, AddedFields& added);
  void drainLeftoverBody(AddedFields& added, unsigned& omit);
  void applyFraming(std::string_view te, AddedFields& added, unsigned& omit);
  void appendStatusLine(int code);
  void appendFields(const http::HeaderMap& h, unsigned omit);
  void appendAddedFields(const AddedFields& added);

  Result<int64_t> copyFirstBytes(ByteSource& source, int64_t limit, bool& more);
  Result<int64_t> moveToTransport(ByteSource& source, int64_t limit);
  bool smallDeclaredBody(int64_t limit) const;
  Result<int64_t> copyThroughWrite(ByteSource& source, int64_t limit);

  Request* request_ = nullptr;
  RequestBody* body_ = nullptr;
  ConnWriter* out_ = nullptr;
  ContinueBody continueBody_{*this};

  http::HeaderMap handlerHeader_;
  http::HeaderMap snapshot_;
  bool headerFetched_ = false;
  bool haveSnapshot_ = false;

  int status_ = 0;
  bool statusSet_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  ReuseFacts facts_;
  bool handlerDone_ = false;
  bool continueAwaited_ = false;
  bool canWriteContinue_ = false;
  bool wroteContinue_ = false;
  bool isHead_ = false;

  char buffer_[kResponseBufferSize];
  size_t buffered_ = 0;
  bool headSent_ = false;
  bool chunking_ = false;

  std::string head_;  // the head being composed, storage kept across responses
  std::vector<http::HeaderMap::Entry> order_;  // field order for the head, storage kept
};

}  // namespace sitesrv::server
