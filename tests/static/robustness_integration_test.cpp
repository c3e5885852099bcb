// Answers that cannot complete: a client that goes away in the middle of a large body, a file
// that shrinks while it is sent, a multipart answer the client abandons. The server must go
// on serving, give back every descriptor, and never let a short body pass for a whole one.

#include <sys/socket.h>

#include <filesystem>
#include <string>

#include "static/served_tree.h"

namespace sitesrv::staticfiles::integration {
namespace {

// Far more than the socket buffers of both ends hold, so the server is still sending when the
// client acts. A sparse file: no time is spent writing it.
constexpr uintmax_t kHugeFileBytes = uintmax_t{64} << 20;
// What the client reads of the body before it acts: proof that the copy has begun.
constexpr size_t kBytesBeforeActing = 64 * 1024;

class RobustnessTest : public ServedTree {
 protected:
  void hugeFile(std::string_view name) const {
    file(name, "");
    std::filesystem::resize_file(path(name), kHugeFileBytes);
  }

  // Reads until the head and at least `bodyBytes` of the body have arrived; returns all of it.
  static std::string readHeadAndSome(RawClient& client, size_t bodyBytes) {
    std::string got;
    char buf[16384];
    for (;;) {
      size_t headEnd = got.find("\r\n\r\n");
      if (headEnd != std::string::npos && got.size() >= headEnd + 4 + bodyBytes) return got;
      ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  // Asks for the huge file with the given fields, shrinks the file once the body flows, and
  // checks that the server ends the connection after a body shorter than it announced.
  void expectCloseAfterShrinking(std::string_view fields, std::string_view inHead) const {
    RawClient client(port());
    ASSERT_TRUE(client.send(request("/static/huge.bin", fields)));
    std::string got = readHeadAndSome(client, kBytesBeforeActing);
    ASSERT_NE(got.find(inHead), std::string::npos) << got.substr(0, 300);
    size_t bodyStart = got.find("\r\n\r\n") + 4;
    std::filesystem::resize_file(path("huge.bin"), 1 << 20);
    got += client.readUntilClose();
    EXPECT_TRUE(peerHasClosed(client.fd())) << "the server kept the connection open";
    EXPECT_LT(got.size() - bodyStart, kHugeFileBytes);
  }

  // The server still answers a fresh client in full.
  void expectServesAnotherClient() const {
    ClientResponse other = get("/static/abc.txt");
    EXPECT_TRUE(other.complete);
    EXPECT_EQ(other.body, "abc");
  }
};

TEST_F(RobustnessTest, GoesOnServingAndFreesTheFileWhenTheClientLeavesMidBody) {
  hugeFile("huge.bin");
  file("abc.txt", "abc");
  const size_t baseline = openDescriptorCount();
  {
    RawClient leaving(port());
    ASSERT_TRUE(leaving.send(request("/static/huge.bin")));
    std::string got = readHeadAndSome(leaving, kBytesBeforeActing);
    ASSERT_NE(got.find("\r\nContent-Length: 67108864\r\n"), std::string::npos)
        << got.substr(0, 300);
    // Closed with unread bytes in its buffer: the server's next send meets a reset.
  }
  expectServesAnotherClient();
  EXPECT_EQ(descriptorCountSettlingAt(baseline), baseline);
}

// Fewer bytes than the announced length can only be told from a whole body by the close.
TEST_F(RobustnessTest, ClosesTheConnectionAfterAShortBodyWhenTheFileShrinks) {
  hugeFile("huge.bin");
  file("abc.txt", "abc");
  const size_t baseline = openDescriptorCount();
  expectCloseAfterShrinking("", "\r\nContent-Length: 67108864\r\n");
  expectServesAnotherClient();
  EXPECT_EQ(descriptorCountSettlingAt(baseline), baseline);
}

TEST_F(RobustnessTest, ReleasesAMultipartAnswerWhenTheClientAbandonsIt) {
  hugeFile("huge.bin");
  file("abc.txt", "abc");
  const size_t baseline = openDescriptorCount();
  for (int round = 0; round < 3; ++round) {
    RawClient leaving(port());
    ASSERT_TRUE(leaving.send(request("/static/huge.bin", "Range: bytes=0-33554431,33554432-\r\n")));
    std::string got = readHeadAndSome(leaving, kBytesBeforeActing);
    ASSERT_NE(got.find("HTTP/1.1 206 Partial Content\r\n"), std::string::npos)
        << got.substr(0, 300);
  }
  expectServesAnotherClient();
  EXPECT_EQ(descriptorCountSettlingAt(baseline), baseline);
}

// The file ends before the end of a part's range: the body is cut short
// and the connection closed, as for a single range.
TEST_F(RobustnessTest, ClosesTheConnectionAfterAShortMultipartBodyWhenTheFileShrinks) {
  hugeFile("huge.bin");
  file("abc.txt", "abc");
  const size_t baseline = openDescriptorCount();
  expectCloseAfterShrinking("Range: bytes=0-9,1000-\r\n", "HTTP/1.1 206 Partial Content\r\n");
  expectServesAnotherClient();
  EXPECT_EQ(descriptorCountSettlingAt(baseline), baseline);
}

}  // namespace
}  // namespace sitesrv::staticfiles::integration
