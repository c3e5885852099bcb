/*
 * Produces a multipart/byteranges body piece by piece and computes its length without touching the
 * file. MultipartSource::read alternates between two states: it hands out the framing laid out by
 * nextFraming, then the bytes of that part's range, until the closing delimiter has gone out.
 * multipartLength uses the same append functions as the stream, so the two agree as long as both
 * get the same ranges, size, type and boundary length.
 */
#include "static/multipart.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace sitesrv::staticfiles {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

void appendDecimal(std::string& out, int64_t value) {
  std::array<char, 24> digits;
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)ec;  // 24 bytes hold every int64
  out.append(digits.data(), end);
}

}  // namespace

Result<std::string> randomBoundary() {
  std::array<unsigned char, kBoundaryRandomBytes> bytes;
  size_t got = 0;
  while (got < bytes.size()) {
    // May deliver fewer bytes than asked, so the loop continues behind those already received.
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno);
    }
    got += static_cast<size_t>(n);
  }
  std::string boundary;
  boundary.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    boundary.push_back(kHexDigits[b >> 4]);
    boundary.push_back(kHexDigits[b & 0xF]);
  }
  return boundary;
}

void appendContentRange(std::string& out, ByteRange range, int64_t size) {
  out.append("bytes ");
  appendDecimal(out, range.start);
  out.push_back('-');
  // The last position is inclusive: start 0 and length 500 of 1234 bytes give "bytes 0-499/1234".
  // The length must be at least 1.
  appendDecimal(out, range.start + range.length - 1);
  out.push_back('/');
  appendDecimal(out, size);
}

void appendPartHead(std::string& out, std::string_view boundary, bool firstPart, ByteRange range,
                    int64_t size, std::string_view type) {
  if (!firstPart) out.append("\r\n");
  out.append("--").append(boundary).append("\r\n");
  out.append("Content-Range: ");
  appendContentRange(out, range, size);
  out.append("\r\nContent-Type: ").append(type).append("\r\n\r\n");
}

void appendClosingDelimiter(std::string& out, std::string_view boundary) {
  out.append("\r\n--").append(boundary).append("--\r\n");
}

int64_t multipartLength(const std::vector<ByteRange>& ranges, int64_t size, std::string_view type,
                        size_t boundaryLength) {
  // Only the boundary's length affects the sum, so filler characters do.
  std::string boundary(boundaryLength, '-');
  std::string framing;
  int64_t bodyBytes = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    appendPartHead(framing, boundary, i == 0, ranges[i], size, type);
    bodyBytes += ranges[i].length;
  }
  appendClosingDelimiter(framing, boundary);
  return static_cast<int64_t>(framing.size()) + bodyBytes;
}

MultipartSource::MultipartSource(const File& file, const std::vector<ByteRange>& ranges,
                                 int64_t size, std::string_view type, std::string_view boundary)
    : fd_(file.get()), ranges_(ranges), size_(size), type_(type), boundary_(boundary) {}

bool MultipartSource::nextFraming() {
  framing_.clear();
  framingTaken_ = 0;
  if (next_ < ranges_.size()) {
    const ByteRange& range = ranges_[next_];
    appendPartHead(framing_, boundary_, next_ == 0, range, size_, type_);
    offset_ = range.start;
    left_ = range.length;
    ++next_;
    return true;
  }
  // The closing delimiter is laid out once; the call after that reports the end.
  if (closed_) return false;
  appendClosingDelimiter(framing_, boundary_);
  closed_ = true;
  return true;
}

Result<size_t> MultipartSource::read(char* buf, size_t n) {
  if (failed_) return failure_;
  if (n == 0) return size_t{0};
  while (true) {
    if (framingTaken_ < framing_.size()) {
      // A small buffer takes the framing over several calls, with framingTaken_ marking where to
      // resume.
      size_t take = std::min(n, framing_.size() - framingTaken_);
      std::memcpy(buf, framing_.data() + framingTaken_, take);
      framingTaken_ += take;
      return take;
    }
    // Range bytes are read only after their part's framing has been handed out completely.
    if (left_ > 0) break;
    if (!nextFraming()) return size_t{0};
  }
  size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
  ssize_t got;
  do {
    // Reads at an explicit offset, leaving the descriptor's file position alone, since the open
    // file may be shared.
    got = ::pread(fd_, buf, want, offset_);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // The file shrank since its size was read: the body cannot be completed.
    failure_ = got == 0 ? Error{EIO, "unexpected EOF"} : Error::fromErrno(errno);
    failed_ = true;
    return failure_;
  }
  offset_ += got;
  left_ -= got;
  return static_cast<size_t>(got);
}

}  // namespace sitesrv::staticfiles
