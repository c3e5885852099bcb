/*
 * Checks the body of a multi-range response, produced from an open file and a list of ranges. The
 * fixture fills a temporary file with a known pattern, produce() copies a MultipartSource into a
 * RecordingWriter, and expectedBody() builds the same text independently for comparison. The cases
 * cover a full copy, a copy cut off by its limit and a file that shrinks after the ranges were
 * chosen.
 */
#include "static/multipart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "static/recording_writer.h"

namespace sitesrv::staticfiles {
namespace {

using testing::RecordingWriter;

constexpr std::string_view kType = "text/plain; charset=utf-8";

// A file of `size` bytes whose byte i is 'a' + i % 26.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/sitesrv-multipart-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    path_ = path;
    file_ = File(fd);
    for (int i = 0; i < kSize; ++i)
      bytes_.push_back(static_cast<char>('a' + i % 26));
    // The write leaves the descriptor's offset at the end of the file, so a source that merely
    // read on from there would find nothing.
    ASSERT_EQ(::write(fd, bytes_.data(), bytes_.size()), static_cast<ssize_t>(bytes_.size()));
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  std::string expectedBody(const std::vector<ByteRange>& ranges, const std::string& boundary) {
    std::string body;
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (i > 0) body += "\r\n";
      const ByteRange& r = ranges[i];
      // The last position is inclusive: start 90000 and length 10000 give "90000-99999/100000".
      body += "--" + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
              std::to_string(r.start + r.length - 1) + "/" + std::to_string(kSize) +
              "\r\nContent-Type: " + std::string(kType) + "\r\n\r\n" +
              bytes_.substr(r.start, r.length);
    }
    return body + "\r\n--" + boundary + "--\r\n";
  }

  // Copies at most `limit` bytes of the body.
  RecordingWriter produce(const std::vector<ByteRange>& ranges, const std::string& boundary,
                          int64_t limit) {
    RecordingWriter w;
    // A limit of -1 copies the whole body.
    MultipartSource body(file_, ranges, kSize, kType, boundary);
    (void)w.copyFrom(body, limit);
    return w;
  }

  static constexpr int kSize = 100000;  // several 32 KiB copy chunks
  std::string path_;
  std::string bytes_;
  File file_;
};

TEST_F(MultipartTest, WritesPartsInTheGivenOrderWithTheAnnouncedLength) {
  // Unsorted, overlapping and repeated ranges must come out as given, neither sorted nor merged.
  std::vector<ByteRange> ranges = {{90000, 10000}, {0, 1}, {10, 70000}, {0, 1}};
  Result<std::string> boundary = randomBoundary();
  ASSERT_TRUE(boundary.ok());
  RecordingWriter w = produce(ranges, *boundary, -1);
  std::string want = expectedBody(ranges, *boundary);
  EXPECT_EQ(w.body, want);
  EXPECT_EQ(multipartLength(ranges, kSize, kType, boundary->size()),
            static_cast<int64_t>(want.size()));
}

TEST_F(MultipartTest, AReaderThatStopsEarlyGetsTheBodysFirstBytes) {
  std::vector<ByteRange> ranges = {{0, 50000}, {60000, 40000}};
  // The first delimiter line takes 64 bytes and the Content-Range text 35, so byte 100 is the
  // carriage return after it: the copy stops inside a part's header.
  RecordingWriter w = produce(ranges, std::string(60, 'b'), 100);
  EXPECT_EQ(w.body, expectedBody(ranges, std::string(60, 'b')).substr(0, 100));
}

TEST_F(MultipartTest, BodyStopsShortWhenTheFileShrank) {
  std::vector<ByteRange> ranges = {{0, 10}, {50000, 40000}};
  // The second range now has 10000 of its 40000 bytes left, from 50000 to 59999.
  ASSERT_EQ(::ftruncate(file_.get(), 60000), 0);
  std::string boundary(60, 'c');
  RecordingWriter w = produce(ranges, boundary, -1);
  std::string full = expectedBody(ranges, boundary);
  // The cut body keeps the second part's full header, still naming the original range, then the
  // remaining bytes, with no closing delimiter.
  size_t secondHead = full.find("\r\n--" + boundary, 1);
  std::string cut =
      full.substr(0, full.find("\r\n\r\n", secondHead) + 4) + bytes_.substr(50000, 10000);
  EXPECT_EQ(w.body, cut);
}

TEST(RandomBoundary, IsSixtyLowerCaseHexDigitsAndFreshEachTime) {
  Result<std::string> a = randomBoundary();
  Result<std::string> b = randomBoundary();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace sitesrv::staticfiles
