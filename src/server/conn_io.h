#pragma once
// The connection's two buffers: a read buffer with the per-request read limit in front of the
// transport, and a write buffer that collects a response's head and small body so that it
// leaves in one write.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/transport.h"

namespace sitesrv::server {

// Size of the connection's read buffer: the request head is read through it, and every byte
// it takes ahead counts against the head's read limit.
inline constexpr size_t kConnectionBufferSize = 4096;
// Size of the write buffer in front of the socket. A page of a few KiB (head, chunks and the
// last chunk) then leaves in one write rather than two; the bytes sent are the same either
// way. A connection holds it only while it works on a request.
inline constexpr size_t kWriteBufferSize = 16 * 1024;

class ConnReader {
 public:
  ConnReader(Transport& transport, char* buffer, size_t capacity)
      : transport_(&transport), buf_(buffer), cap_(capacity) {}

  // The bytes read ahead and not consumed yet; valid until the next fill.
  std::string_view buffered() const { return {buf_ + begin_, end_ - begin_}; }
  size_t bufferedSize() const { return end_ - begin_; }
  bool full() const { return begin_ == 0 && end_ == cap_; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Reads more bytes from the transport into the free space (moving the buffered bytes to
  // the front first when the space is at the end). Returns the bytes added: 0 at end of stream
  // or when the read limit is used up. A failed read is remembered and returned again.
  Result<size_t> fill();

  // Body reads: buffered bytes first, then straight from the transport into `out`.
  Result<size_t> read(char* out, size_t n);

  // Every byte taken from the transport counts against the limit, read-ahead included.
  void setLimit(int64_t bytes) {
    limited_ = true;
    remaining_ = bytes;
  }
  void liftLimit() { limited_ = false; }
  bool limitUsedUp() const { return limited_ && remaining_ <= 0; }
  bool readFailed() const { return failure_.has_value(); }

 private:
  Transport* transport_;
  char* buf_;
  size_t cap_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool limited_ = false;
  int64_t remaining_ = 0;
  std::optional<Error> failure_;
};

class ConnWriter {
 public:
  ConnWriter(Transport& transport, char* buffer, size_t capacity)
      : transport_(&transport), buf_(buffer), cap_(capacity) {}

  // Buffers the bytes; what does not fit leaves together with the buffered bytes in one
  // gather write. After the first failure every call returns it and nothing is sent.
  Status write(std::string_view bytes);
  // As write, but the bytes are sent from where they lie, not copied: they must stay valid
  // and unchanged until the next flush (or the write that sends them). The order on the wire
  // is the order of the calls, copied and borrowed bytes alike.
  Status writeBorrowed(std::string_view bytes);
  Status flush();
  bool failed() const { return failure_.has_value(); }
  const Error& failure() const { return *failure_; }
  // Records a failure met on the transport outside this writer (a sendfile).
  void markFailed(Error error) {
    if (!failure_) failure_ = std::move(error);
  }
  Transport& transport() { return *transport_; }
  // Hands the buffered bytes to the caller, who must send them to the transport before
  // anything else is written; they stay valid until the next write.
  // Borrowed bytes among them are sent first, so the view holds only buffered bytes.
  std::string_view takePending() {
    if (borrowed_ > 0) (void)flush();
    std::string_view pending(buf_, size_);
    size_ = 0;
    return pending;
  }

 private:
  // Borrowed bytes taken before a gather write is due; past this the pending bytes are sent.
  static constexpr int kMaxPieces = 16;

  // Sends the pending bytes, then `extra`, in one gather write, and empties the buffer.
  Status sendPending(std::string_view extra);

  Transport* transport_;
  char* buf_;
  size_t cap_;
  size_t size_ = 0;
  // The pending bytes in order while some are borrowed: pieces_ (stretches of the buffer and
  // borrowed bytes), then the buffer from pieceStart_ to size_.
  struct iovec pieces_[kMaxPieces];
  int borrowed_ = 0;  // entries of pieces_ in use
  size_t pieceStart_ = 0;
  std::optional<Error> failure_;
};

}  // namespace sitesrv::server
