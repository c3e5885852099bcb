#pragma once
// multipart/byteranges bodies (RFC 9110 14.6), produced by a second task of the same worker
// into a pipe that the response copies from, so the file's bytes pass through in bounded
// chunks and are never held whole.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtime/runtime.h"
#include "static/byte_ranges.h"
#include "static/byte_sources.h"
#include "static/open_file.h"

namespace sitesrv::staticfiles {

// Bytes drawn from getrandom(2) for one boundary; written as twice as many hex digits.
inline constexpr size_t kBoundaryRandomBytes = 30;

// A fresh boundary of 60 lower-case hexadecimal digits from the kernel's cryptographically
// secure source; a failure of that source is returned.
Result<std::string> randomBoundary();

// "bytes first-last/size" for a range of a file of `size` bytes.
void appendContentRange(std::string& out, ByteRange range, int64_t size);

// The delimiter and headers of one part: "--boundary" (after CR LF for every part but the
// first), Content-Range, Content-Type, the empty line.
void appendPartHead(std::string& out, std::string_view boundary, bool firstPart, ByteRange range,
                    int64_t size, std::string_view type);
// CR LF "--boundary--" CR LF after the last part.
void appendClosingDelimiter(std::string& out, std::string_view boundary);

// The exact length of the multipart body: its framing laid out with a boundary of the same
// length, plus the bytes of every range.
int64_t multipartLength(const std::vector<ByteRange>& ranges, int64_t size, std::string_view type,
                        size_t boundaryLength);

// One multipart body in flight. start() spawns the producer on the calling task's worker;
// source() is what the response copies from; finish() closes the reading end (the producer's
// next write then fails) and waits until the producer has ended, after which the file may be
// closed. The destructor finishes a started body.
class MultipartBody {
 public:
  MultipartBody(const File& file, const std::vector<ByteRange>& ranges, int64_t size,
                std::string_view type, std::string_view boundary);
  ~MultipartBody();
  MultipartBody(const MultipartBody&) = delete;
  MultipartBody& operator=(const MultipartBody&) = delete;

  void start();
  server::ByteSource& source() { return source_; }
  void finish();

 private:
  void produce();
  Status writeBody();
  Status copyRange(ByteRange range, char* chunk);

  int fd_;
  const std::vector<ByteRange>& ranges_;
  int64_t size_;
  std::string_view type_;
  std::string_view boundary_;
  runtime::Pipe pipe_;
  PipeSource source_{pipe_};
  runtime::Event ended_;
  bool running_ = false;
};

}  // namespace sitesrv::staticfiles
