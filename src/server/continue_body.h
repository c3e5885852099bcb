#pragma once
// The request body of a request that expects "100 Continue" (RFC 9110 10.1.1): the first read
// sends the interim response before any body byte is read, unless a final status has been set
// by then.

#include <cstddef>

#include "base/result.h"
#include "server/byte_source.h"
#include "server/conn_io.h"
#include "server/request_body.h"

namespace sitesrv::server {

class ContinueBody final : public ByteSource {
 public:
  // `awaited`: the client waits for the interim response before it sends the body.
  void start(RequestBody& body, ConnWriter& out, bool awaited);

  Result<size_t> read(char* buf, size_t n) override;

  // A status other than 101 to 199 has been set: the interim response may no longer go.
  void stop() { canSend_ = false; }

  bool awaited() const { return awaited_; }
  // The body awaited the interim response and has not reached its end.
  bool unfinished() const { return awaited_ && !body_->sawEnd(); }
  // The interim response was sent: the client was asked for the body.
  bool sent() const { return sent_; }

 private:
  RequestBody* body_ = nullptr;
  ConnWriter* out_ = nullptr;
  bool awaited_ = false;
  bool canSend_ = false;
  bool sent_ = false;
};

}  // namespace sitesrv::server
