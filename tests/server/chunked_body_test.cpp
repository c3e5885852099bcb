// Chunked request bodies (RFC 9112 7.1): the framing a front end and this server must read
// alike. Every body is sent whole and split at every byte, with a pipelined request behind it
// that is answered only after a well-formed body.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "memory_transport.h"
#include "server/request_body.h"
#include "support/test_server.h"

namespace sitesrv::server {
namespace {

using testing::LambdaHandler;

const std::string kChunkedPost = "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kEmptyReply = "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
const std::string kClosingReply =
    "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct ChunkedCase {
  const char* name;
  std::string body;
  std::optional<std::string> data;  // the body's bytes; none for a malformed body
};

void PrintTo(const ChunkedCase& c, std::ostream* os) {
  *os << c.name;
}

// Malformed bodies end in a line break, so that the fault is found without reading further.
const ChunkedCase kCases[] = {
    {"OneChunk", "3\r\nabc\r\n0\r\n\r\n", "abc"},
    {"TwoChunks", "1\r\na\r\n2\r\nbc\r\n0\r\n\r\n", "abc"},
    {"UpperCaseHex", "A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
    {"SixteenDigitsWithLeadingZeros", "0000000000000003\r\nabc\r\n0\r\n\r\n", "abc"},
    {"ManyLeadingZeros", std::string(40, '0') + "3\r\nabc\r\n" + std::string(40, '0') + "\r\n\r\n",
     "abc"},
    {"ExtensionName", "3;a\r\nabc\r\n0\r\n\r\n", "abc"},
    {"ExtensionTokenValues", "3;name=value;x=1\r\nabc\r\n0;last=yes\r\n\r\n", "abc"},
    {"ExtensionWhiteSpaceAroundSemicolonAndEquals", "3 ; a = b\t;\tc\r\nabc\r\n0 ;z\r\n\r\n",
     "abc"},
    {"ExtensionQuotedValue", "3;a=\"x \\\" y;z=\\\\\"\r\nabc\r\n0\r\n\r\n", "abc"},
    {"Trailers", "3\r\nabc\r\n0\r\nX-One: 1\r\nX-Two: 2\r\n\r\n", "abc"},

    {"BareLineFeedAfterSize", "3\nabc\r\n0\r\n\r\n", std::nullopt},
    {"BareLineFeedAfterExtension", "1;a\nx\r\n0\r\n\r\n", std::nullopt},
    {"BareCarriageReturnAfterSize", "3\rabc\r\n0\r\n\r\n", std::nullopt},
    {"CarriageReturnInExtension", "1;a\rb\r\nx\r\n0\r\n\r\n", std::nullopt},
    {"CarriageReturnBeforeLineEnd", "1\r\r\nx\r\n0\r\n\r\n", std::nullopt},
    {"BareLineFeedAfterData", "3\r\nabc\n0\r\n\r\n", std::nullopt},
    {"BareCarriageReturnAfterData", "3\r\nabc\r0\r\n\r\n", std::nullopt},
    {"BytesAfterData", "3\r\nabcXX\r\n0\r\n\r\n", std::nullopt},
    {"BareLineFeedAfterLastChunk", "0\n\r\n", std::nullopt},
    {"BareLineFeedAfterTrailer", "0\r\nX: y\n\r\n", std::nullopt},
    {"CarriageReturnInTrailer", "0\r\nX: a\rb\r\n\r\n", std::nullopt},
    {"BareLineFeedEndingTrailers", "0\r\n\n", std::nullopt},
    {"SpaceBeforeSize", " 3\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"TabBeforeSize", "\t3\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"HexPrefix", "0x3\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"PlusSign", "+3\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"MinusSign", "-3\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"EmptySize", "\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"NotHex", "zz\r\n", std::nullopt},
    {"NotHexBeforeALastChunk", "zz\r\n0\r\n\r\n", std::nullopt},
    {"SpaceAfterSizeWithoutExtension", "3 \r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"SemicolonWithoutName", "3;\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"ExtensionNameNotAToken", "3;a@b\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"TwoWordsAsName", "3;a b\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"EqualsWithoutValue", "3;a=\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"ValueNotAToken", "3;a=b@c\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"UnterminatedQuotedValue", "3;a=\"b\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"ControlByteInQuotedValue", "3;a=\"b\x01\"\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"BytesAfterQuotedValue", "3;a=\"b\"c\r\nabc\r\n0\r\n\r\n", std::nullopt},
    {"SizeOf2To63", "8000000000000000\r\nabc\r\n0\r\n\r\n", std::nullopt},
};

class ChunkedBody : public ::testing::TestWithParam<ChunkedCase> {
 protected:
  void TearDown() override {
    for (const std::string& line : log_.take())
      ADD_FAILURE() << "unexpected log line: " << line;
  }
  testing::LogCapture log_;
};

// Runs `check` on the exchange of the body sent whole and split at every byte. The pipelined
// request is a piece of its own, so that a server that reads on after a fault takes it in.
template <typename Check>
void atEverySplit(const std::string& body, Handler& handler, Check check) {
  std::string request = kChunkedPost + body;
  for (size_t split = kChunkedPost.size(); split < request.size(); ++split) {
    std::vector<std::string> pieces = {request.substr(0, split), request.substr(split), kGet};
    if (split == kChunkedPost.size()) pieces = {request, kGet};
    SCOPED_TRACE("split at " + std::to_string(split));
    check(serveOverMemory(pieces, handler), request.size());
  }
}

// The handler reads the body and answers with its bytes, or with "read failed".
TEST_P(ChunkedBody, IsReadByTheHandlerOrFailsTheRead) {
  const ChunkedCase& c = GetParam();
  LambdaHandler handler([](ResponseWriter& w, Request& r) {
    std::string body;
    char buf[7];
    for (;;) {
      Result<size_t> n = r.body->read(buf, sizeof buf);
      if (!n) {
        (void)w.write("read failed");
        return;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
    (void)w.write(body);
  });
  atEverySplit(c.body, handler, [&](const Exchange& ex, size_t requestBytes) {
    if (c.data) {
      EXPECT_EQ(
          ex.output,
          "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: " + std::to_string(c.data->size()) +
              "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + *c.data + kEmptyReply);
      EXPECT_TRUE(ex.idleAtEnd);
      return;
    }
    EXPECT_EQ(ex.output,
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 11\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nConnection: close\r\n\r\nread failed");
    EXPECT_EQ(ex.end, ConnectionEnd::kLinger);
    EXPECT_TRUE(ex.shutDown);
    EXPECT_LE(ex.bytesRead, requestBytes);  // the pipelined request was never taken in
  });
}

// The handler ignores the body: the leftover-body rule drains a well-formed one and keeps the
// connection; a malformed one closes it after the reply, and nothing after it is read.
TEST_P(ChunkedBody, LeftUnreadIsDrainedOrClosesTheConnection) {
  const ChunkedCase& c = GetParam();
  LambdaHandler handler([](ResponseWriter&, Request&) {});
  atEverySplit(c.body, handler, [&](const Exchange& ex, size_t requestBytes) {
    if (c.data) {
      EXPECT_EQ(ex.output, kEmptyReply + kEmptyReply);
      EXPECT_TRUE(ex.idleAtEnd);
      return;
    }
    EXPECT_EQ(ex.output, kClosingReply);
    EXPECT_EQ(ex.end, ConnectionEnd::kLinger);
    EXPECT_TRUE(ex.shutDown);
    EXPECT_LE(ex.bytesRead, requestBytes);
  });
}

INSTANTIATE_TEST_SUITE_P(Framing, ChunkedBody, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ChunkedCase>& info) {
                           return std::string(info.param.name);
                         });

// Once reading has failed, every later read fails the same way and takes nothing more: the
// bytes after the fault are never taken for a chunk size.
TEST(ChunkedBodyReader, StaysFailedAfterAMalformedChunk) {
  MemoryTransport transport({"zz\r\n5\r\nhello\r\n0\r\n\r\n"});
  char buffer[kConnectionBufferSize];
  ConnReader reader(transport, buffer, sizeof buffer);
  RequestBody body;
  body.reset(reader, RequestBody::Framing::kChunked, -1, false);
  char out[16];
  Result<size_t> first = body.read(out, sizeof out);
  ASSERT_FALSE(first.ok());
  Result<size_t> second = body.read(out, sizeof out);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, first.error().text);
  EXPECT_EQ(reader.buffered(), "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_FALSE(body.discard(100).ok());
  body.closeAfterResponse(kLeftoverBodyAllowance);
  EXPECT_EQ(reader.buffered(), "5\r\nhello\r\n0\r\n\r\n");
}

// Trailer field lines, each with its CRLF, of exactly `bytes` bytes in all.
std::string trailerLines(size_t bytes) {
  const std::string line = "X-Trailer: 1\r\n";
  std::string out;
  while (bytes - out.size() >= line.size() + 64)
    out += line;
  out += "X-Last: " + std::string(bytes - out.size() - 10, 'a') + "\r\n";
  return out;
}

// A trailer section may be as large as a request head and no larger: past that the body is
// malformed, so that short trailer lines sent without end cannot keep a connection reading.
TEST(ChunkedBodyTrailers, AreTakenUpToTheSizeOfARequestHead) {
  LambdaHandler ignoring([](ResponseWriter&, Request&) {});
  std::string lastChunk = kChunkedPost + "0\r\n";
  Exchange atLimit =
      serveOverMemory({lastChunk, trailerLines(kMaxTrailerBytes), "\r\n", kGet}, ignoring);
  EXPECT_EQ(atLimit.output, kEmptyReply + kEmptyReply);
  EXPECT_TRUE(atLimit.idleAtEnd);

  Exchange over =
      serveOverMemory({lastChunk, trailerLines(kMaxTrailerBytes + 1), "\r\n", kGet}, ignoring);
  EXPECT_EQ(over.output, kClosingReply);
  EXPECT_EQ(over.end, ConnectionEnd::kLinger);
  EXPECT_TRUE(over.shutDown);

  // Four times the limit and no end in sight: reading stops within a buffer of the limit.
  Exchange endless = serveOverMemory({lastChunk, trailerLines(4 * kMaxTrailerBytes)}, ignoring);
  EXPECT_EQ(endless.output, kClosingReply);
  EXPECT_EQ(endless.end, ConnectionEnd::kLinger);
  EXPECT_LE(endless.bytesRead, lastChunk.size() + kMaxTrailerBytes + kConnectionBufferSize);
}

TEST(ChunkSize, ReadsHexDigitsWithLeadingZerosBelow2To63) {
  EXPECT_EQ(*parseChunkSize("1a"), 26);
  EXPECT_EQ(*parseChunkSize("FF;name=value"), 255);
  EXPECT_EQ(*parseChunkSize("0"), 0);
  EXPECT_EQ(*parseChunkSize("000"), 0);
  EXPECT_EQ(*parseChunkSize("1000000000000000"), int64_t{1} << 60);
  EXPECT_EQ(*parseChunkSize("7fffffffffffffff"), INT64_MAX);
  EXPECT_EQ(*parseChunkSize(std::string(3000, '0') + "7fffffffffffffff"), INT64_MAX);
  for (std::string_view bad :
       {"", "0x1", "+1", " 1", "g", ";ext", "8000000000000000", "10000000000000000", "1 ", "1;",
        "1;a=", "1;=b", "1;a=\"", "1;a=\"\\\"", "1 ;a b", "1;a,b"}) {
    EXPECT_FALSE(parseChunkSize(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace sitesrv::server
