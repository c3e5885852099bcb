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

// The trailer section of a chunked body, its field lines with their CRLFs, may be as large as
// a request head (kMaxHeadBytes): past that the body is malformed, so that endless short
// trailer lines cannot hold a connection's task reading forever.
inline constexpr size_t kMaxTrailerBytes = size_t{1} << 20;

// What became of a request body, as the reuse decision sees it.
enum class BodyState {
  kComplete,       // none, or read to its end
  kUnread,         // not read to its end, and not dealt with yet
  kLeftUnread,     // not read to its end and left so: the connection closes anyway
  kUnsolicited,    // never asked for ("100 Continue" not sent, or the 417 refusal) nor read
  kOverAllowance,  // larger than the server is willing to read
  kAbandoned,      // the reading after the response gave up before its end
  kMalformed,      // its framing was malformed
  kClientGone,     // the stream ended or failed within it
};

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
  // and gives up (abandoned) when the end is not within them. An unsolicited body or one
  // whose reading failed is not read.
  void closeAfterResponse(int64_t allowance);

  // The body is larger than the server is willing to read.
  void markOverAllowance() { overAllowance_ = true; }
  // The server never asked for the body: it is not read after the response.
  void markUnsolicited() { unsolicited_ = true; }
  BodyState state() const;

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
  bool overAllowance_ = false;
  bool unsolicited_ = false;
  std::optional<Error> failure_;
  std::string line_;
};

// Reads a chunk-size line without its CRLF (RFC 9112 7.1): chunk-size [ chunk-ext ], the size
// 1*HEXDIG below 2^63 with any number of leading zeros, the extensions checked against their
// grammar and ignored. Exposed for tests.
Result<int64_t> parseChunkSize(std::string_view line);

}  // namespace sitesrv::server
