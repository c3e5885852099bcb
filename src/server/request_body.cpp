#include "server/request_body.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ascii.h"
#include "base/numbers.h"
#include "http/header_map.h"

namespace sitesrv::server {
namespace {

// Longest chunk-size or trailer line we take: enough for any sane extension, and a bound on
// what a hostile client can make us hold.
constexpr size_t kMaxChunkLineBytes = 4096;

Error bodyError(std::string text) {
  return Error{0, std::move(text)};
}

// RFC 9110 5.6.3: BWS, the white space the chunk-ext grammar allows around ";" and "=".
bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t';
}

bool isToken(char c) {
  return http::isTokenChar(static_cast<unsigned char>(c));
}

// RFC 9110 5.6.4: qdtext, and what may follow the backslash of a quoted-pair.
bool isQuotedText(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e) || c >= 0x80;
}

bool isQuotedPairByte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// Reads a chunk line from left to right.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  [[nodiscard]] bool atEnd() const { return pos_ == text_.size(); }
  [[nodiscard]] bool at(char c) const { return !atEnd() && text_[pos_] == c; }
  [[nodiscard]] size_t position() const { return pos_; }
  void rewind(size_t position) { pos_ = position; }
  [[nodiscard]] bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  // Takes one byte for which `pred` holds.
  template <typename Pred>
  [[nodiscard]] bool takeIf(Pred pred) {
    if (atEnd() || !pred(text_[pos_])) return false;
    ++pos_;
    return true;
  }
  // Takes the bytes for which `pred` holds; returns how many.
  template <typename Pred>
  size_t skipWhile(Pred pred) {
    size_t start = pos_;
    while (!atEnd() && pred(text_[pos_]))
      ++pos_;
    return pos_ - start;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// quoted-string = DQUOTE *( qdtext / quoted-pair ) DQUOTE, the cursor at the first quote.
bool skipQuotedString(Cursor& in) {
  if (!in.take('"')) return false;
  for (;;) {
    in.skipWhile(isQuotedText);
    if (in.take('"')) return true;
    if (!in.take('\\')) return false;
    if (!in.takeIf(isQuotedPairByte)) return false;
  }
}

// chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] ), to the line's
// end. White space is taken only where an element follows it, so none may end the line.
bool skipChunkExtensions(Cursor& in) {
  while (!in.atEnd()) {
    in.skipWhile(isWhiteSpace);
    if (!in.take(';')) return false;
    in.skipWhile(isWhiteSpace);
    if (in.skipWhile(isToken) == 0) return false;
    size_t afterName = in.position();
    in.skipWhile(isWhiteSpace);
    if (!in.take('=')) {
      in.rewind(afterName);
      continue;
    }
    in.skipWhile(isWhiteSpace);
    if (in.at('"')) {
      if (!skipQuotedString(in)) return false;
    } else if (in.skipWhile(isToken) == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<int64_t> parseChunkSize(std::string_view line) {
  size_t digits = 0;
  while (digits < line.size() && hexDigitValue(line[digits]) >= 0)
    ++digits;
  if (digits == 0) return bodyError("invalid byte in chunk length");
  std::optional<uint64_t> size = parseHex(line.substr(0, digits), INT64_MAX);
  if (!size) return bodyError("http chunk length too large");
  Cursor in(line.substr(digits));
  if (!skipChunkExtensions(in)) return bodyError("malformed chunk extension");
  return static_cast<int64_t>(*size);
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
  malformed_ = false;
  overAllowance_ = false;
  unsolicited_ = false;
  failure_.reset();
}

BodyState RequestBody::state() const {
  // Over the allowance stays so whatever the reading after the response meets.
  if (overAllowance_) return BodyState::kOverAllowance;
  if (failure_) return malformed_ ? BodyState::kMalformed : BodyState::kClientGone;
  if (sawEnd_) return BodyState::kComplete;
  if (abandoned_) return BodyState::kAbandoned;
  if (unsolicited_) return BodyState::kUnsolicited;
  if (closed_) return BodyState::kLeftUnread;
  return BodyState::kUnread;
}

Error RequestBody::fail(Error error, bool malformed) {
  failure_ = error;
  malformed_ = malformed;
  return error;
}

Result<size_t> RequestBody::read(char* buf, size_t n) {
  if (closed_) return bodyError("http: invalid Read on closed Body");
  if (failure_) return *failure_;
  if (sawEnd_ || n == 0) return size_t{0};
  if (framing_ == Framing::kChunked) return readChunked(buf, n);
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(n)));
  Result<size_t> got = reader_->read(buf, want);
  if (!got) return fail(got.error(), false);
  if (*got == 0) return fail(bodyError("unexpected EOF"), false);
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
  if (!got) return fail(got.error(), false);
  if (*got == 0) return fail(bodyError("unexpected EOF"), false);
  remaining_ -= static_cast<int64_t>(*got);
  if (remaining_ == 0) {
    Status end = readChunkEnd();
    if (!end) return end.error();
    inChunk_ = false;
  }
  return got;
}

Status RequestBody::readChunkHeader() {
  Result<std::string_view> line = readChunkLine();
  if (!line) return line.error();
  Result<int64_t> size = parseChunkSize(*line);
  if (!size) return fail(size.error(), true);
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
  Result<std::string_view> line = readChunkLine();
  if (!line) return line.error();
  if (!line->empty()) return fail(bodyError("malformed chunked encoding"), true);
  return {};
}

// The trailer section is read to its empty line and dropped: no handler asks for trailers.
Status RequestBody::skipTrailers() {
  size_t taken = 0;
  for (;;) {
    Result<std::string_view> line = readChunkLine();
    if (!line) return line.error();
    if (line->empty()) return {};
    taken += line->size() + 2;
    if (taken > kMaxTrailerBytes) return fail(bodyError("trailer section too large"), true);
  }
}

// A line of the chunked framing, without its CRLF, at most kMaxChunkLineBytes. RFC 9112 7.1
// ends each of these lines with CRLF; a bare LF or CR is malformed here (not a line end),
// because a front end that reads such bytes differently would see a different body, and the
// bytes after it as another request.
Result<std::string_view> RequestBody::readChunkLine() {
  line_.clear();
  for (;;) {
    std::string_view have = reader_->buffered();
    size_t lf = have.find('\n');
    size_t take = lf == std::string_view::npos ? have.size() : lf;
    if (line_.size() + take > kMaxChunkLineBytes) {
      return fail(bodyError("chunk line too long"), true);
    }
    line_.append(have.data(), take);
    if (lf != std::string_view::npos) {
      reader_->consume(lf + 1);
      if (line_.empty() || line_.back() != '\r') return fail(bodyError("bare LF in chunk"), true);
      line_.pop_back();
      if (line_.find('\r') != std::string::npos) return fail(bodyError("bare CR in chunk"), true);
      return std::string_view(line_);
    }
    reader_->consume(take);
    Result<size_t> got = reader_->fill();
    if (!got) return fail(got.error(), false);
    if (*got == 0) return fail(bodyError("unexpected EOF"), false);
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
  // A body that ended, or whose reading failed, has nothing more to give: after a failure the
  // bytes that follow are not framing we can trust. One the server never asked for is not
  // waited for.
  if (sawEnd_ || failure_ || unsolicited_) {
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
