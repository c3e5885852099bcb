#include "static/multipart.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <exception>
#include <memory>

namespace sitesrv::staticfiles {
namespace {

// The producer's copy chunk: what one pipe write hands over, and so what memory a multipart
// answer holds of the file at any time.
constexpr size_t kCopyChunkBytes = 32 * 1024;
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

MultipartBody::MultipartBody(const File& file, const std::vector<ByteRange>& ranges, int64_t size,
                             std::string_view type, std::string_view boundary)
    : fd_(file.get()), ranges_(ranges), size_(size), type_(type), boundary_(boundary) {}

MultipartBody::~MultipartBody() {
  // While a task is being unwound it cannot wait; the runtime unwinds the producer as well.
  if (std::uncaught_exceptions() > 0) {
    pipe_.closeRead();
    return;
  }
  finish();
}

void MultipartBody::start() {
  running_ = true;
  runtime::spawn([this] { produce(); });
}

void MultipartBody::finish() {
  pipe_.closeRead();
  while (running_)
    ended_.wait();
}

void MultipartBody::produce() {
  Status written = writeBody();
  if (written) {
    pipe_.closeWrite();
  } else {
    pipe_.closeWrite(written.error());
  }
  running_ = false;
  ended_.notify();
}

Status MultipartBody::writeBody() {
  auto chunk = std::make_unique_for_overwrite<char[]>(kCopyChunkBytes);
  std::string head;
  for (size_t i = 0; i < ranges_.size(); ++i) {
    head.clear();
    appendPartHead(head, boundary_, i == 0, ranges_[i], size_, type_);
    if (Status s = pipe_.write(head); !s) return s;
    if (Status s = copyRange(ranges_[i], chunk.get()); !s) return s;
  }
  head.clear();
  appendClosingDelimiter(head, boundary_);
  return pipe_.write(head);
}

Status MultipartBody::copyRange(ByteRange range, char* chunk) {
  if (::lseek(fd_, range.start, SEEK_SET) < 0) return Error::fromErrno(errno);
  int64_t left = range.length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, kCopyChunkBytes));
    ssize_t got = ::read(fd_, chunk, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno);
    }
    // The file shrank since its size was read: the body cannot be completed.
    if (got == 0) return Error{EIO, "unexpected EOF"};
    if (Status s = pipe_.write(std::string_view(chunk, static_cast<size_t>(got))); !s) return s;
    left -= got;
  }
  return Status();
}

}  // namespace sitesrv::staticfiles
