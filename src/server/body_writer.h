#pragma once
// The road of a response body to the connection: the 2,048-byte response buffer in front of
// the chunk writer, which frames each piece passed on to it (RFC 9112 7.1). The first piece
// brings the head.

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "server/conn_io.h"

namespace sitesrv::server {

// Short bodies are held this long so that they leave with an exact Content-Length.
inline constexpr size_t kResponseBufferSize = 2048;

class BodyWriter {
 public:
  // The response's head, composed and put into the connection's write buffer when the first
  // piece is due.
  class Head {
   public:
    // Writes the head for a body that begins with `firstPiece`; returns whether the body is
    // to be chunked. A failed write shows on the connection's writer.
    virtual bool send(std::string_view firstPiece) = 0;

   protected:
    ~Head() = default;
  };

  // Starts a body on the connection's writer. `dropBody`: the answer to HEAD, whose body
  // bytes are counted by the caller and never sent.
  void start(ConnWriter& out, Head& head, bool dropBody);

  // Puts body bytes into the response buffer. A write that does not fit goes on as one piece
  // when the buffer is empty; otherwise the buffer is topped up and its 2,048 bytes go on. The
  // rest stays buffered.
  Status write(std::string_view bytes);
  // As write, for bytes that stay valid and unchanged until the response is complete: they
  // are cut into the same pieces, but held and passed on where they lie instead of copied.
  Status writeKept(std::string_view bytes);
  // Passes what the buffer holds on as one piece (the head first, if it has not gone).
  Status flushBuffer();
  // The end of the body: the buffered rest, the last chunk when chunking, and the flush of
  // the connection's write buffer.
  void finish();

  bool headSent() const { return headSent_; }
  bool chunking() const { return chunking_; }

 private:
  Status writePiece(std::string_view piece, bool kept = false);
  // Puts kept bytes held in place of the buffer's into the buffer, before bytes join them.
  void copyHeld();
  Status fillAndSendBuffer(std::string_view& bytes);

  ConnWriter* out_ = nullptr;
  Head* head_ = nullptr;
  bool dropBody_ = false;
  bool headSent_ = false;
  bool chunking_ = false;
  size_t buffered_ = 0;
  // Kept bytes that stand for the buffer's contents (then empty) until they are passed on.
  std::string_view held_;
  char buffer_[kResponseBufferSize];
};

}  // namespace sitesrv::server
