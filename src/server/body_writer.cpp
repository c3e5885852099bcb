#include "server/body_writer.h"

#include <cstring>
#include <utility>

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
  held_ = {};
}

Status BodyWriter::write(std::string_view bytes) {
  copyHeld();
  while (bytes.size() > kResponseBufferSize - buffered_) {
    if (buffered_ == 0) {
      return writePiece(bytes);
    }
    Status sent = fillAndSendBuffer(bytes);
    if (!sent) return sent;
  }
  std::memcpy(buffer_ + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  return {};
}

// The same pieces as write cuts: the held bytes play the part of a buffer filled with them.
Status BodyWriter::writeKept(std::string_view bytes) {
  for (;;) {
    size_t held = held_.empty() ? buffered_ : held_.size();
    if (bytes.size() <= kResponseBufferSize - held) break;
    if (held == 0) return writePiece(bytes, true);
    if (held_.empty() || held != kResponseBufferSize) {
      // The buffer is topped up from the new bytes: a copy, as write makes it.
      copyHeld();
      Status sent = fillAndSendBuffer(bytes);
      if (!sent) return sent;
      continue;
    }
    // A full buffer of held bytes goes on as it lies.
    Status sent = writePiece(std::exchange(held_, {}), true);
    if (!sent) return sent;
  }
  if (bytes.empty()) return {};
  if (buffered_ == 0 && held_.empty()) {
    held_ = bytes;
    return {};
  }
  copyHeld();
  std::memcpy(buffer_ + buffered_, bytes.data(), bytes.size());
  buffered_ += bytes.size();
  return {};
}

// Tops the buffer up from the front of `bytes`, which lose what was taken, and sends it whole.
Status BodyWriter::fillAndSendBuffer(std::string_view& bytes) {
  size_t take = kResponseBufferSize - buffered_;
  std::memcpy(buffer_ + buffered_, bytes.data(), take);
  buffered_ = 0;
  bytes.remove_prefix(take);
  return writePiece(std::string_view(buffer_, kResponseBufferSize));
}

void BodyWriter::copyHeld() {
  if (held_.empty()) return;
  std::memcpy(buffer_, held_.data(), held_.size());
  buffered_ = held_.size();
  held_ = {};
}

Status BodyWriter::flushBuffer() {
  if (!held_.empty()) return writePiece(std::exchange(held_, {}), true);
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
Status BodyWriter::writePiece(std::string_view piece, bool kept) {
  if (!headSent_) {
    headSent_ = true;
    chunking_ = head_->send(piece);
    if (out_->failed()) return out_->failure();
  }
  if (dropBody_ || piece.empty()) return out_->failed() ? Status(out_->failure()) : Status();
  auto body = [&] { return kept ? out_->writeBorrowed(piece) : out_->write(piece); };
  if (!chunking_) return body();
  char sizeLine[20];
  size_t n = appendHex(sizeLine, piece.size());
  sizeLine[n++] = '\r';
  sizeLine[n++] = '\n';
  Status sent = out_->write(std::string_view(sizeLine, n));
  if (sent) sent = body();
  if (sent) sent = out_->write("\r\n");
  return sent;
}

}  // namespace sitesrv::server
