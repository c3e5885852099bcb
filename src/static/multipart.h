#pragma once
// multipart/byteranges bodies (RFC 9110 14.6), produced as the response asks for bytes: the
// framing of each part is laid out when its turn comes and the range is read from the file
// straight into the response's copy buffer, so the file's bytes are never held whole and no
// second task runs for the answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/byte_source.h"
#include "static/byte_ranges.h"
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

// One multipart body, read as a stream: delimiter and headers of the first part, its range,
// the next part's delimiter and headers, and so on up to the closing delimiter, then end of
// stream. The ranges are read with pread(2) at their own offsets; a range the file no longer
// holds whole fails with "unexpected EOF" and every read after a failure fails again.
class MultipartSource final : public server::ByteSource {
 public:
  MultipartSource(const File& file, const std::vector<ByteRange>& ranges, int64_t size,
                  std::string_view type, std::string_view boundary);

  Result<size_t> read(char* buf, size_t n) override;

 private:
  // Lays out the framing before part `next_` (or the closing delimiter); false at the end.
  bool nextFraming();

  int fd_;
  const std::vector<ByteRange>& ranges_;
  int64_t size_;
  std::string_view type_;
  std::string_view boundary_;
  std::string framing_;      // the framing being handed out
  size_t framingTaken_ = 0;  // of framing_
  size_t next_ = 0;          // the part whose framing comes next
  bool closed_ = false;      // the closing delimiter has been laid out
  int64_t offset_ = 0;       // of the range being read
  int64_t left_ = 0;         // bytes of that range still to read
  Error failure_;
  bool failed_ = false;
};

}  // namespace sitesrv::staticfiles
