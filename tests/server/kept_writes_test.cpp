// Kept writes (ResponseWriter::writeKept) are sent from where the bytes lie instead of copied
// through the response buffer and the connection's write buffer: the bytes on the wire, heads,
// chunk framing and the cut into chunks included, must be those of the same writes copied.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "memory_transport.h"
#include "support/test_server.h"

namespace sitesrv::server {
namespace {

using testing::LambdaHandler;

struct KeptCase {
  const char* name;
  std::vector<size_t> writes;  // the lengths of the body writes, in order
};

void PrintTo(const KeptCase& c, std::ostream* os) {
  *os << c.name;
}

// Around the 2,048-byte response buffer, from which on a piece is sent where it lies, the 16
// pieces a gather write holds, and the 16 KiB write buffer.
const KeptCase kCases[] = {
    {"OneShortWrite", {300}},
    {"SeveralShortWrites", {10, 20, 30}},
    {"FullBuffersAndARest", {2048, 2048, 300}},
    {"BufferToppedUp", {1000, 2000, 3000}},
    {"OneByteShortOfTheBuffer", {2047, 1, 2048, 2049}},
    {"LongerThanTheBuffer", {5000, 10}},
    {"ManyPieces", std::vector<size_t>(40, 2048)},
    {"ManySmallAndLarge", {300, 5000, 300, 5000, 300, 5000, 300, 5000, 300, 5000, 300, 5000}},
    {"LongerThanTheWriteBuffer", {17000, 2048, 20000}},
};

// The bytes of write i: a pattern that shows any piece out of place.
std::string bodyBytes(size_t n, size_t i) {
  std::string bytes(n, '\0');
  for (size_t k = 0; k < n; ++k)
    bytes[k] = static_cast<char>('a' + (k * 7 + i * 13) % 26);
  return bytes;
}

std::string served(const KeptCase& c, const std::string& request, bool kept) {
  auto owner = std::make_shared<std::vector<std::string>>();
  for (size_t i = 0; i < c.writes.size(); ++i)
    owner->push_back(bodyBytes(c.writes[i], i));
  LambdaHandler handler([&](ResponseWriter& w, Request&) {
    std::shared_ptr<const void> keeps = owner;
    for (const std::string& bytes : *owner) {
      Result<size_t> n = kept ? w.writeKept(bytes, keeps) : w.write(bytes);
      ASSERT_TRUE(n);
      ASSERT_EQ(*n, bytes.size());
    }
  });
  // Two requests on one connection: the kept bytes of the first leave before the second.
  return serveOverMemory(request + request, handler).output;
}

class KeptWrites : public ::testing::TestWithParam<KeptCase> {};

TEST_P(KeptWrites, SendTheBytesOfTheSameWritesCopied) {
  const KeptCase& c = GetParam();
  for (const char* request :
       {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"}) {
    SCOPED_TRACE(request);
    std::string copied = served(c, request, false);
    ASSERT_FALSE(copied.empty());
    EXPECT_EQ(served(c, request, true), copied);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, KeptWrites, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sitesrv::server
