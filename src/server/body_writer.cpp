/*
 * Gathers body bytes and hands them on through writePiece, where the head goes out first and
 * framing is applied. The first piece settles whether the body is chunked, so start must precede
 * the writes and finish must end them. finish ignores failures, which the ConnWriter remembers.
 */
#include "server/body_writer.h"

#include <cstring>

namespace sitesrv::server {
namespace {

// Lower-case hex without leading zeros; returns the digits written (at most 16).
size_t appendHex(char* out, size_t n) {
  // Filled from the right: 26 puts 'a' at index 15 and '1' at 14, giving "1a".
  char digits[16];
  size_t i = 16;
  do {
    digits[--i] = "0123456789abcdef"[n & 0xf];
    n >>= 4;
  } while (n != 0);
  std::memcpy(out, digits + i, 16 - i);
  return 16 - i;
}

}  // namespace

void BodyWriter::start(ConnWriter& out, Head& head, bool dropBody) {
  out_ = &out;
  head_ = &head;
  dropBody_ = dropBody;
  headSent_ = chunking_ = false;
  buffered_ = 0;
}

Status BodyWriter::write(std::string_view bytes) {
  // An exact fit stays buffered. With 2,000 bytes held, 100 more send 48 along in a full piece and
  // leave 52.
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

Status BodyWriter::flushBuffer() {
  size_t n = buffered_;
  buffered_ = 0;
  return writePiece(std::string_view(buffer_, n));
}

void BodyWriter::finish() {
  (void)flushBuffer();
  // Tested after flushBuffer, which may send the head and only then set chunking_.
  if (chunking_) (void)out_->write("0\r\n\r\n");
  (void)out_->flush();
}

// The chunk writer: the first piece brings the head; HEAD bodies are dropped here, after
// they were counted.
Status BodyWriter::writePiece(std::string_view piece) {
  if (!headSent_) {
    headSent_ = true;
    chunking_ = head_->send(piece);
    if (out_->failed()) return out_->failure();
  }
  // An empty piece must stop here, since a chunk of size zero would end the body.
  if (dropBody_ || piece.empty()) return out_->failed() ? Status(out_->failure()) : Status();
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

}  // namespace sitesrv::server
