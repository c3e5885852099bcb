#pragma once
// The request body as a stream over the connection's read buffer: empty, a declared length,
// or chunked (RFC 9112 7.1). It remembers how far it got, which the leftover-body rule and the
// reuse decision read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "server/byte_source.h"
#include "server/conn_io.h"

namespace sitesrv::server {

class RequestBody final : public ByteSource {
 public:
  enum class Framing { kNone, kLength, kChunked };

  // Starts a new body; `requestAsksClose` is the request's close flag.
  void reset(ConnReader& reader, Framing framing, int64_t length, bool requestAsksClose);

  Result<size_t> read(char* buf, size_t n) override;

  // Reads and drops up to `limit` bytes. Returns the bytes dropped (fewer only at the end),
  // or the read failure.
  Result<int64_t> discard(int64_t limit);

  // The close of the leftover-body rule's second stage: reads at most `allowance` more bytes
  // and gives up (abandoned) when the end is not within them.
  void closeAfterResponse(int64_t allowance);

  Framing framing() const { return framing_; }
  bool sawEnd() const { return sawEnd_; }
  bool closed() const { return closed_; }
  bool abandoned() const { return abandoned_; }
  // A read failed; every later read fails the same way and takes nothing more.
  bool failed() const { return failure_.has_value(); }
  // The failure was the client's framing (a malformed chunk), not a gone client.
  bool malformed() const { return malformed_; }
  // Unread bytes of a declared length (0 for the other framings).
  int64_t unreadLength() const { return framing_ == Framing::kLength ? remaining_ : 0; }

 private:
  Result<size_t> readChunked(char* buf, size_t n);
  Status readChunkHeader();
  Status readChunkEnd();
  Status skipTrailers();
  Result<std::string_view> readChunkLine();
  Error fail(Error error, bool malformed);

  ConnReader* reader_ = nullptr;
  Framing framing_ = Framing::kNone;
  int64_t remaining_ = 0;  // declared length: bytes left; chunked: bytes left in this chunk
  bool inChunk_ = false;
  bool sawEnd_ = true;
  bool closed_ = false;
  bool abandoned_ = false;
  bool requestAsksClose_ = false;
  bool malformed_ = false;
  std::optional<Error> failure_;
  std::string line_;
};

// Reads a chunk-size line without its CRLF (RFC 9112 7.1): chunk-size [ chunk-ext ], the size
// 1*HEXDIG below 2^63 with any number of leading zeros, the extensions checked against their
// grammar and ignored. Exposed for tests.
Result<int64_t> parseChunkSize(std::string_view line);

}  // namespace sitesrv::server
