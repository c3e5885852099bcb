#include "server/request_body.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ascii.h"

namespace sitesrv::server {
namespace {

// Longest chunk-size or trailer line we take: enough for any sane extension, and a bound on
// what a hostile client can make us hold.
constexpr size_t kMaxChunkLineBytes = 4096;
// Chunk sizes are at most 15 hex digits, so they stay below 2^63 without overflow checks.
constexpr size_t kMaxChunkSizeDigits = 15;

Error bodyError(std::string text) {
  return Error{0, std::move(text)};
}

}  // namespace

Result<int64_t> parseChunkSize(std::string_view line) {
  // RFC 9112 7.1: chunk-size [ chunk-ext ]; extensions are ignored, as the RFC allows.
  size_t semicolon = line.find(';');
  std::string_view digits = line.substr(0, semicolon);
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) {
    digits.remove_suffix(1);
  }
  if (digits.empty()) return bodyError("invalid byte in chunk length");
  if (digits.size() > kMaxChunkSizeDigits) return bodyError("http chunk length too large");
  int64_t size = 0;
  for (char c : digits) {
    int v = hexDigitValue(c);
    if (v < 0) return bodyError("invalid byte in chunk length");
    size = size * 16 + v;
  }
  return size;
}

void RequestBody::reset(ConnReader& reader, Framing framing, int64_t length,
                        bool requestAsksClose) {
  reader_ = &reader;
  framing_ = framing;
  remaining_ = framing == Framing::kLength ? length : 0;
  inChunk_ = false;
  sawEnd_ = framing == Framing::kNone || (framing == Framing::kLength && length == 0);
  closed_ = false;
  abandoned_ = false;
  requestAsksClose_ = requestAsksClose;
}

Result<size_t> RequestBody::read(char* buf, size_t n) {
  if (closed_) return bodyError("http: invalid Read on closed Body");
  if (sawEnd_ || n == 0) return size_t{0};
  if (framing_ == Framing::kChunked) return readChunked(buf, n);
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
  Result<size_t> got = reader_->read(buf, want);
  if (!got) return got;
  if (*got == 0) return bodyError("unexpected EOF");
  remaining_ -= static_cast<int64_t>(*got);
  if (remaining_ == 0) sawEnd_ = true;
  return got;
}

Result<size_t> RequestBody::readChunked(char* buf, size_t n) {
  if (!inChunk_) {
    Status header = readChunkHeader();
    if (!header) return header.error();
    if (sawEnd_) return size_t{0};
  }
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
  Result<size_t> got = reader_->read(buf, want);
  if (!got) return got;
  if (*got == 0) return bodyError("unexpected EOF");
  remaining_ -= static_cast<int64_t>(*got);
  if (remaining_ == 0) {
    Status end = readChunkEnd();
    if (!end) return end.error();
    inChunk_ = false;
  }
  return got;
}

Status RequestBody::readChunkHeader() {
  Result<std::string_view> line = readShortLine();
  if (!line) return line.error();
  Result<int64_t> size = parseChunkSize(*line);
  if (!size) return size.error();
  if (*size == 0) {
    Status trailers = skipTrailers();
    if (!trailers) return trailers;
    sawEnd_ = true;
    return {};
  }
  remaining_ = *size;
  inChunk_ = true;
  return {};
}

// Every chunk's data ends in CRLF (RFC 9112 7.1); anything else is a framing error.
Status RequestBody::readChunkEnd() {
  Result<std::string_view> line = readShortLine();
  if (!line) return line.error();
  if (!line->empty()) return bodyError("malformed chunked encoding");
  return {};
}

// The trailer section is read to its empty line and dropped: no handler asks for trailers.
Status RequestBody::skipTrailers() {
  for (;;) {
    Result<std::string_view> line = readShortLine();
    if (!line) return line.error();
    if (line->empty()) return {};
  }
}

// A line of the chunked framing: up to LF, CR before it dropped, at most kMaxChunkLineBytes.
Result<std::string_view> RequestBody::readShortLine() {
  line_.clear();
  for (;;) {
    std::string_view have = reader_->buffered();
    size_t lf = have.find('\n');
    size_t take = lf == std::string_view::npos ? have.size() : lf;
    if (line_.size() + take > kMaxChunkLineBytes) return bodyError("header line too long");
    line_.append(have.data(), take);
    if (lf != std::string_view::npos) {
      reader_->consume(lf + 1);
      std::string_view line = line_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    reader_->consume(take);
    Result<size_t> got = reader_->fill();
    if (!got) return got.error();
    if (*got == 0) return bodyError("unexpected EOF");
  }
}

Result<int64_t> RequestBody::discard(int64_t limit) {
  std::array<char, 4096> sink;
  int64_t dropped = 0;
  while (dropped < limit && !sawEnd_) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - dropped, sink.size()));
    Result<size_t> got = read(sink.data(), want);
    if (!got) return got.error();
    if (*got == 0) break;
    dropped += static_cast<int64_t>(*got);
  }
  return dropped;
}

void RequestBody::closeAfterResponse(int64_t allowance) {
  if (closed_) return;
  if (sawEnd_) {
    closed_ = true;
    return;
  }
  // The connection closes after this response anyway; only chunked framing has a tail
  // (trailers) worth reading, so a plain body is left unread.
  if (requestAsksClose_ && framing_ != Framing::kChunked) {
    closed_ = true;
    return;
  }
  if (framing_ == Framing::kLength && remaining_ > allowance) {
    abandoned_ = true;
    closed_ = true;
    return;
  }
  Result<int64_t> dropped = discard(allowance);
  if (dropped && *dropped == allowance && !sawEnd_) abandoned_ = true;
  closed_ = true;
}

}  // namespace sitesrv::server
