/*
 * Sends the interim 100 response at most once, when the handler first asks for body bytes, and
 * otherwise passes reads on.
 */
#include "server/continue_body.h"

#include <string_view>

namespace sitesrv::server {
namespace {

constexpr std::string_view kContinueHead = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

void ContinueBody::start(RequestBody& body, ConnWriter& out, bool awaited) {
  body_ = &body;
  out_ = &out;
  awaited_ = awaited;
  canSend_ = awaited;
  sent_ = false;
}

Result<size_t> ContinueBody::read(char* buf, size_t n) {
  if (canSend_ && !sent_ && !body_->sawEnd()) {
    sent_ = true;
    canSend_ = false;
    Status sent = out_->write(kContinueHead);
    // Flushed before the read below, which could otherwise wait for a body the client is holding
    // back.
    if (sent) sent = out_->flush();
    if (!sent) return sent.error();
  }
  return body_->read(buf, n);
}

}  // namespace sitesrv::server
