// The request reader over an in-memory stream: every case is run whole and split at every
// byte, so that a head arriving in pieces is read like one arriving at once.

#include "server/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_transport.h"
#include "server/replies.h"

namespace sitesrv::server {
namespace {

// Feeds request heads to readRequestHead over a MemoryTransport and checks the refusal, the filled
// Request and the bytes left in the buffer. readHead gives each call a transport, buffer and
// scratch of its own; expectRefusalAtEverySplit calls it again for every split point, and the
// parameterized table runs through that helper. Tests that need a failing read, or several heads
// through one reader, set up the transport and reader by hand. The last test uses no stream and
// compares the reply bytes for a refusal exactly.
struct ReadOutcome {
  HeadResult result;
  Request request;
  size_t bytesRead = 0;
  std::string left;  // what stays buffered after the head
};

// Reads one head from a fresh connection state, so no case sees what another left behind. Each
// element of pieces reaches the reader as a separate read at the earliest. An empty element reads
// as zero bytes, which is how the transport also reports the end of input, so callers split only
// into non-empty pieces.
ReadOutcome readHead(const std::vector<std::string>& pieces, bool previousWasPost = false) {
  MemoryTransport transport(pieces);
  char buffer[kConnectionBufferSize];
  // The size is taken with sizeof, which holds only while buffer is an array; behind a pointer it
  // would give the size of the pointer.
  ConnReader reader(transport, buffer, sizeof buffer);
  HeadScratch scratch;
  ReadOutcome out;
  out.result = readRequestHead(reader, out.request, scratch, previousWasPost);
  // Counts what the transport handed out, read-ahead past the head included, so it can be larger
  // than the head itself.
  out.bytesRead = transport.bytesRead;
  // Copied into a string because the buffer ends with this call. The same goes for the scratch,
  // and the callers look at out.request after both are gone.
  out.left = std::string(reader.buffered());
  return out;
}

// Runs the input whole and split at every byte; every run must end with the same refusal.
void expectRefusalAtEverySplit(const std::string& input, Refusal expected,
                               bool previousWasPost = false) {
  // The unsplit run comes first and does not stop the helper when it fails, so a wrong expectation
  // shows up here as well as at the first split. For an empty input it is the only run.
  ReadOutcome whole = readHead({input}, previousWasPost);
  EXPECT_EQ(refusalName(whole.result.refusal), refusalName(expected)) << "whole: " << input;
  // Split points run from 1 to size - 1, so neither piece is empty; an empty one would look like
  // the end of the input. The eight bytes of "GET / HT" give one whole run and seven split ones.
  for (size_t split = 1; split < input.size(); ++split) {
    ReadOutcome parts = readHead({input.substr(0, split), input.substr(split)}, previousWasPost);
    // The refusals are compared by name so that a failure prints words instead of enum values.
    // ASSERT ends this helper at the first bad split and keeps one mistake from being reported
    // once per byte, but the calling test goes on.
    ASSERT_EQ(refusalName(parts.result.refusal), refusalName(expected))
        << "split at " << split << ": " << input;
  }
}

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores. The input is a std::string and not a C string, since one row
// holds a NUL byte.
struct RefusalCase {
  const char* name;
  std::string input;
  Refusal refusal;
};

// Needs no fixture state: a row is its whole input, and every run builds its own reader.
class RefusalTable : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTable, GivesTheNamedReasonWholeAndSplitAtEveryByte) {
  expectRefusalAtEverySplit(GetParam().input, GetParam().refusal);
}

// Being a std::string, it also makes the + between the literals around it join strings; two bare
// literals cannot be added.
const std::string kHost = "Host: example.com\r\n";

// Refusal::kNone marks a head that is served. Rows with two faults fix which one is reported: on
// HTTP/3.0 a space in a field name gives way to the version, but a line without a colon comes
// before it. A repeated Host whose folded line holds a control byte is refused for the byte, not
// for the repeat. The NUL row passes its length, 10, because the literal would otherwise end at
// the NUL. 9223372036854775808 is one more than a signed 64-bit integer holds.
INSTANTIATE_TEST_SUITE_P(
    Heads, RefusalTable,
    ::testing::Values(
        RefusalCase{"Served", "GET / HTTP/1.1\r\n" + kHost + "\r\n", Refusal::kNone},
        RefusalCase{"ServedWithBareLineFeeds", "GET / HTTP/1.1\nHost: a\n\n", Refusal::kNone},
        RefusalCase{"NothingSent", "", Refusal::kClientGone},
        RefusalCase{"EndsWithinRequestLine", "GET / HT", Refusal::kHeadEndedEarly},
        RefusalCase{"EndsWithinFields", "GET / HTTP/1.1\r\nHost: a\r\n", Refusal::kHeadEndedEarly},
        RefusalCase{"NoSpaceInLine", "GET\r\n\r\n", Refusal::kMalformedRequestLine},
        RefusalCase{"OneSpaceInLine", "GET /\r\n\r\n", Refusal::kMalformedRequestLine},
        RefusalCase{"EmptyRequestLine", "\r\nGET / HTTP/1.1\r\n\r\n",
                    Refusal::kMalformedRequestLine},
        RefusalCase{"TwoSpacesAfterMethod", "GET  / HTTP/1.1\r\n" + kHost + "\r\n",
                    Refusal::kMalformedVersion},
        RefusalCase{"MethodWithBadByte", "G(T / HTTP/1.1\r\n" + kHost + "\r\n",
                    Refusal::kInvalidMethod},
        RefusalCase{"EmptyMethod", " / HTTP/1.1\r\n" + kHost + "\r\n", Refusal::kInvalidMethod},
        RefusalCase{"LowerCaseVersion", "GET / http/1.1\r\n" + kHost + "\r\n",
                    Refusal::kMalformedVersion},
        RefusalCase{"VersionTooLong", "GET / HTTP/1.10\r\n" + kHost + "\r\n",
                    Refusal::kMalformedVersion},
        RefusalCase{"TargetWithFragment", "GET /a#b HTTP/1.1\r\n" + kHost + "\r\n",
                    Refusal::kInvalidTarget},
        RefusalCase{"TargetWithoutSlash", "GET a HTTP/1.1\r\n" + kHost + "\r\n",
                    Refusal::kInvalidTarget},
        RefusalCase{"FirstFieldFolded", "GET / HTTP/1.1\r\n Host: a\r\n\r\n",
                    Refusal::kLeadingContinuation},
        RefusalCase{"FieldWithoutColon", "GET / HTTP/1.1\r\n" + kHost + "Nonsense\r\n\r\n",
                    Refusal::kMissingColon},
        RefusalCase{"EmptyFieldName", "GET / HTTP/1.1\r\n" + kHost + ": x\r\n\r\n",
                    Refusal::kInvalidFieldName},
        RefusalCase{"TabInFieldName", "GET / HTTP/1.1\r\n" + kHost + "A\tB: x\r\n\r\n",
                    Refusal::kInvalidFieldName},
        RefusalCase{"BadByteInALineWithoutColon", "GET / HTTP/1.1\r\n" + kHost + "A@B x\r\n\r\n",
                    Refusal::kMissingColon},
        RefusalCase{"BadByteBeforeALaterColon", "GET / HTTP/1.1\r\n" + kHost + "A@B x: y\r\n\r\n",
                    Refusal::kInvalidFieldName},
        RefusalCase{"ColonFirstAfterBadByte", "GET / HTTP/1.1\r\n" + kHost + "\x01:\r\n\r\n",
                    Refusal::kInvalidFieldName},
        RefusalCase{"NulInFieldValue",
                    "GET / HTTP/1.1\r\n" + kHost + std::string("X: a\0b\r\n\r\n", 10),
                    Refusal::kInvalidFieldValue},
        RefusalCase{"DelInFieldValue", "GET / HTTP/1.1\r\n" + kHost + "X: a\x7f\r\n\r\n",
                    Refusal::kInvalidFieldValue},
        RefusalCase{"TwoHostFields", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
                    Refusal::kDuplicateHost},
        RefusalCase{"TwoHostFieldsInOtherCases",
                    "GET / HTTP/1.1\r\nhost: a\r\nX: y\r\nHOST: a\r\n\r\n",
                    Refusal::kDuplicateHost},
        RefusalCase{"FoldedHostHoldsASpace", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n",
                    Refusal::kMalformedHost},
        RefusalCase{"FoldedSecondHostWithControlByte",
                    "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n b\x01\r\n\r\n",
                    Refusal::kInvalidFieldValue},
        RefusalCase{
            "DifferingContentLengths",
            "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n",
            Refusal::kConflictingContentLength},
        RefusalCase{"NegativeContentLength",
                    "POST / HTTP/1.1\r\n" + kHost + "Content-Length: -1\r\n\r\n",
                    Refusal::kInvalidContentLength},
        RefusalCase{"EmptyContentLength", "POST / HTTP/1.1\r\n" + kHost + "Content-Length:\r\n\r\n",
                    Refusal::kInvalidContentLength},
        RefusalCase{"ContentLengthOf2To63",
                    "POST / HTTP/1.1\r\n" + kHost + "Content-Length: 9223372036854775808\r\n\r\n",
                    Refusal::kInvalidContentLength},
        RefusalCase{"GzipTransferCoding",
                    "POST / HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip\r\n\r\n",
                    Refusal::kUnsupportedTransferCoding},
        RefusalCase{"TwoTransferEncodingLines",
                    "POST / HTTP/1.1\r\n" + kHost +
                        "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
                    Refusal::kUnsupportedTransferCoding},
        RefusalCase{"TransferCodingIgnoredOnHttp10",
                    "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", Refusal::kNone},
        RefusalCase{"Http20WithGet", "GET / HTTP/2.0\r\n" + kHost + "\r\n",
                    Refusal::kUnsupportedVersion},
        RefusalCase{"Http09", "GET / HTTP/0.9\r\n" + kHost + "\r\n", Refusal::kUnsupportedVersion},
        RefusalCase{"Http30", "GET / HTTP/3.0\r\n" + kHost + "\r\n", Refusal::kUnsupportedVersion},
        RefusalCase{"Http17", "GET / HTTP/1.7\r\n" + kHost + "\r\n", Refusal::kNone},
        RefusalCase{"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Refusal::kNone},
        RefusalCase{"MissingHostOn11", "GET / HTTP/1.1\r\n\r\n", Refusal::kMissingHost},
        RefusalCase{"MissingHostOn10", "GET / HTTP/1.0\r\n\r\n", Refusal::kNone},
        RefusalCase{"MissingHostOnConnect", "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
                    Refusal::kNone},
        RefusalCase{"EmptyHost", "GET / HTTP/1.1\r\nHost:\r\n\r\n", Refusal::kNone},
        RefusalCase{"HostWithSlash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
                    Refusal::kMalformedHost},
        RefusalCase{"HostWithHighByte", "GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n",
                    Refusal::kMalformedHost},
        RefusalCase{"SpaceInFieldName", "GET / HTTP/1.1\r\n" + kHost + "Bad Name: x\r\n\r\n",
                    Refusal::kSpaceInFieldName},
        RefusalCase{"VersionCheckedBeforeFieldNames",
                    "GET / HTTP/3.0\r\n" + kHost + "Bad Name: x\r\n\r\n",
                    Refusal::kUnsupportedVersion},
        RefusalCase{"MalformedFieldLineBeforeVersionCheck",
                    "GET / HTTP/3.0\r\n" + kHost + "Nonsense\r\n\r\n", Refusal::kMissingColon}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// Checks every part of the record from one head that combines an absolute target, odd letter case,
// padding, folded lines and a repeated length.
TEST(RequestReader, FillsTheRequestRecord) {
  const std::string input =
      "POST http://example.org/a%20b?x=1 HTTP/1.1\r\nhost: ignored.example\r\n"
      "content-type:  text/plain \t\r\nX-Folded: one\r\n   two  \r\n\tthree\r\n"
      "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello";
  // Split 0 stands for the unsplit input, passed as a single piece because an empty first piece
  // would end the stream at once. The later splits also cut inside the body, after the head is
  // complete.
  for (size_t split = 0; split < input.size(); ++split) {
    std::vector<std::string> pieces =
        split == 0 ? std::vector<std::string>{input}
                   : std::vector<std::string>{input.substr(0, split), input.substr(split)};
    ReadOutcome out = readHead(pieces);
    ASSERT_EQ(out.result.refusal, Refusal::kNone) << split;
    const Request& r = out.request;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "http://example.org/a%20b?x=1");
    // The path is percent-decoded, so %20 becomes a space, while target above keeps the bytes as
    // sent.
    EXPECT_EQ(r.url.path, "/a b");
    EXPECT_EQ(r.url.rawQuery, "x=1");
    EXPECT_EQ(r.proto, "HTTP/1.1");
    EXPECT_EQ(r.host, "example.org");  // an absolute target's host wins over the field
    EXPECT_FALSE(r.header.has("Host"));
    // Spaces and tabs around the value are trimmed; those in the input are two spaces before it
    // and a space and a tab after it.
    EXPECT_EQ(r.header.get("Content-Type"), "text/plain");
    // Each fold becomes a single space, whatever white space surrounds it: "one", "   two  " and a
    // tab before "three" give "one two three".
    EXPECT_EQ(r.header.get("X-Folded"), "one two three");
    // Two equal lengths count as one and leave one field. Differing ones refuse the head, as the
    // table's DifferingContentLengths row shows.
    EXPECT_EQ(r.header.count("Content-Length"), 1u);
    EXPECT_EQ(r.contentLength, 5);
    EXPECT_EQ(out.result.framing, RequestBody::Framing::kLength);
    EXPECT_FALSE(r.close);
    // Content-Type, X-Folded and Content-Length: the Host line is not counted and the repeated
    // length counts once.
    ASSERT_EQ(r.header.size(), 3u);
    // The first field is the first one sent after Host, so the header is not sorted; by name,
    // Content-Length would come before it.
    EXPECT_EQ((*r.header.begin()).name, "Content-Type");  // canonical names
  }
}

// Field values are checked several bytes at a time: a control byte or DEL anywhere in a value
// of any length refuses the head, and a tab or a byte above DEL anywhere does not.
TEST(RequestReader, AControlByteAnywhereInAFieldValueRefusesTheHead) {
  // Lengths 1 to 24 with the byte at each position make 300 placements, and seven bytes for each
  // make 2,100 heads. This puts the byte at the start, the middle and the end of whatever group of
  // bytes is checked together, and in the rest that does not fill a group.
  for (size_t length = 1; length <= 24; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (char c : {'\x00', '\x01', '\x1f', '\x7f', '\t', '\x80', '\xff'}) {
        // The value is framed by letters, so that trimming leaves the byte inside it.
        std::string value(length + 2, 'v');
        // The offset of one skips the leading letter: at runs to length - 1, so the byte lands on
        // 1 to length and the last letter stays in place.
        value[at + 1] = c;
        ReadOutcome out = readHead({"GET / HTTP/1.1\r\n" + kHost + "X: " + value + "\r\n\r\n"});
        // The cast matters where char is signed: there '\x80' is -128, and without the cast it
        // would compare as less than 0x80.
        bool allowed = c == '\t' || static_cast<unsigned char>(c) >= 0x80;
        ASSERT_EQ(refusalName(out.result.refusal),
                  refusalName(allowed ? Refusal::kNone : Refusal::kInvalidFieldValue))
            << "length " << length << ", byte " << int(static_cast<unsigned char>(c)) << " at "
            << at;
      }
    }
  }
}

// A connection reads every head into the same record and scratch: each head's fields are its
// own, whatever the head before it left there, and a refused head keeps none of them.
TEST(RequestReader, ARecordReadAgainHoldsOnlyTheNewHead) {
  // What the record must hold after each head, refused ones included. A long head comes before a
  // short one so that leftover characters would show, and the same head comes twice in a row. The
  // head without a Host is refused but keeps its request line and path. The one with the bad
  // version has empty method, target and proto, yet its expected path is still the /x of the step
  // before: url is not reset at that point, so it says nothing about a head refused there.
  struct Step {
    std::string head;
    Refusal refusal;
    const char* method;
    const char* target;
    const char* proto;
    const char* path;
    const char* host;
  } const steps[] = {
      {"POST /long/path/here HTTP/1.0\r\nHost: first.example:8080\r\n\r\n", Refusal::kNone, "POST",
       "/long/path/here", "HTTP/1.0", "/long/path/here", "first.example:8080"},
      {"GET / HTTP/1.1\r\nHost: b\r\n\r\n", Refusal::kNone, "GET", "/", "HTTP/1.1", "/", "b"},
      {"GET / HTTP/1.1\r\nHost: b\r\n\r\n", Refusal::kNone, "GET", "/", "HTTP/1.1", "/", "b"},
      {"GET /x HTTP/1.1\r\n\r\n", Refusal::kMissingHost, "GET", "/x", "HTTP/1.1", "/x", ""},
      {"GET /y HTTP/x\r\n\r\n", Refusal::kMalformedVersion, "", "", "", "/x", ""},
      {"GET http://abs.example/z HTTP/1.1\r\nHost: b\r\n\r\n", Refusal::kNone, "GET",
       "http://abs.example/z", "HTTP/1.1", "/z", "abs.example"},
      {"GET /%41 HTTP/1.0\r\n\r\n", Refusal::kNone, "GET", "/%41", "HTTP/1.0", "/A", ""},
  };
  // All heads go into one input, so each must be consumed to its exact end for the next to begin
  // at its request line.
  std::string input;
  for (const Step& step : steps)
    input += step.head;
  MemoryTransport transport({input});
  char buffer[kConnectionBufferSize];
  ConnReader reader(transport, buffer, sizeof buffer);
  HeadScratch scratch;
  // Declared outside the loop on purpose of the test: a fresh record or scratch per step would
  // hide anything carried over.
  Request request;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.head);
    // The flag stays false even after the POST step, so line breaks before a request line are not
    // skipped. That is why the blank line left by a refused request line has to be consumed below:
    // it would be read as an empty request line.
    HeadResult result = readRequestHead(reader, request, scratch, false);
    EXPECT_EQ(refusalName(result.refusal), refusalName(step.refusal));
    EXPECT_EQ(request.method, step.method);
    EXPECT_EQ(request.target, step.target);
    EXPECT_EQ(request.proto, step.proto);
    EXPECT_EQ(request.url.path, step.path);
    EXPECT_EQ(request.host, step.host);
    // A head refused at its request line leaves its blank line behind.
    if (reader.buffered().starts_with("\r\n")) reader.consume(2);
  }
}

// RFC 9110 8.6: Content-Length is 1*DIGIT, so leading zeros are part of the grammar; only the
// value is bounded.
TEST(RequestReader, ContentLengthWithLeadingZerosIsItsValue) {
  // The number has more than the 19 digits of 2 to the 63, so a limit on the count of digits would
  // refuse it although its value is 5.
  ReadOutcome out =
      readHead({"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 000000000000000000000005\r\n\r\n"});
  ASSERT_EQ(out.result.refusal, Refusal::kNone);
  EXPECT_EQ(out.request.contentLength, 5);
}

// What follows the head may be the start of the next request and has already been taken from the
// transport. If the reader dropped it, those bytes could not be read again.
TEST(RequestReader, KeepsTheBytesAfterTheHeadBuffered) {
  ReadOutcome out = readHead({"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\n"});
  ASSERT_EQ(out.result.refusal, Refusal::kNone);
  EXPECT_EQ(out.left, "GET /next HTTP/1.1\r\n");
  EXPECT_EQ(out.request.host, "a");
}

// The Host field becomes the request's host and never shows in its header; a folded line
// after it joins it, and one after the field that follows belongs to that field.
TEST(RequestReader, HostFieldIsTheHostAndNoFieldOfTheHeader) {
  // The preface flag is set only for the bare PRI head: with a Host field the same request line is
  // still accepted, but as an ordinary request.
  const struct {
    std::string head;
    std::string host;
    std::string other;  // the value of X, if any
    bool preface;
  } cases[] = {
      {"GET / HTTP/1.1\r\nhOsT:  a.example:80 \r\n\r\n", "a.example:80", "", false},
      {"GET / HTTP/1.1\r\nX: 1\r\nHost: a\r\n\r\n", "a", "1", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: 1\r\n 2\r\n\r\n", "a", "1 2", false},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "", "", false},
      {"PRI * HTTP/2.0\r\nHost: a\r\n\r\n", "a", "", false},
      {"PRI * HTTP/2.0\r\n\r\n", "", "", true},
  };
  for (const auto& c : cases) {
    ReadOutcome out = readHead({c.head});
    ASSERT_EQ(out.result.refusal, Refusal::kNone) << c.head;
    EXPECT_EQ(out.request.host, c.host) << c.head;
    EXPECT_FALSE(out.request.header.has("Host")) << c.head;
    // The count tells a missing X from an empty one, which the comparison of values below cannot
    // do, since both give an empty string.
    EXPECT_EQ(out.request.header.size(), c.other.empty() ? 0u : 1u) << c.head;
    EXPECT_EQ(out.request.header.get("X"), c.other) << c.head;
    EXPECT_EQ(out.result.http2Preface, c.preface) << c.head;
  }
}

struct CloseCase {
  std::string version;
  std::string connection;  // empty: no field
  bool close;
};

// HTTP/1.0 closes unless keep-alive is asked for, HTTP/1.1 stays open unless close is. Tokens are
// found anywhere in the comma-separated list and in any letter case, and close wins where both are
// present.
TEST(RequestReader, SetsTheCloseFlagByVersionAndConnectionTokens) {
  const CloseCase cases[] = {
      {"HTTP/1.0", "", true},
      {"HTTP/1.0", "keep-alive", false},
      {"HTTP/1.0", "Keep-Alive, foo", false},
      {"HTTP/1.0", "keep-alive, close", true},
      {"HTTP/1.1", "", false},
      {"HTTP/1.1", "foo, CLOSE", true},
      {"HTTP/1.1", "keep-alive", false},
  };
  for (const CloseCase& c : cases) {
    // Host is sent for both versions, because an HTTP/1.1 head without it would be refused before
    // the flag could be checked.
    std::string head = "GET / " + c.version + "\r\nHost: a\r\n";
    if (!c.connection.empty()) head += "Connection: " + c.connection + "\r\n";
    ReadOutcome out = readHead({head + "\r\n"});
    ASSERT_EQ(out.result.refusal, Refusal::kNone) << head;
    EXPECT_EQ(out.request.close, c.close) << head;
  }
}

// Chunked framing wins over a length sent with it. The length is then reported as -1, unknown, and
// the field is removed, so a handler cannot take the 7 for the size of the body.
TEST(RequestReader, ChunkedFramingDropsContentLength) {
  ReadOutcome out = readHead(
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\nContent-Length: 7\r\n\r\n"});
  ASSERT_EQ(out.result.refusal, Refusal::kNone);
  EXPECT_EQ(out.result.framing, RequestBody::Framing::kChunked);
  EXPECT_EQ(out.request.contentLength, -1);
  EXPECT_FALSE(out.request.header.has("Content-Length"));
}

// On HTTP/1.0 the coding neither refuses the head nor frames the body: the length of 3 does that.
// The field is removed, so the header does not announce a coding that was not applied.
TEST(RequestReader, Http10TransferEncodingIsRemovedAndIgnored) {
  ReadOutcome out =
      readHead({"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"});
  ASSERT_EQ(out.result.refusal, Refusal::kNone);
  EXPECT_FALSE(out.request.header.has("Transfer-Encoding"));
  EXPECT_EQ(out.request.contentLength, 3);
  EXPECT_EQ(out.result.framing, RequestBody::Framing::kLength);
}

// The preface passes without a Host and in spite of version 2.0, which refuses a GET in the table.
// The length of -1 means that it is not known, not that the body is empty.
TEST(RequestReader, Http2PrefaceIsAClosingRequestWithUnknownLength) {
  ReadOutcome out = readHead({"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"});
  ASSERT_EQ(out.result.refusal, Refusal::kNone);
  EXPECT_TRUE(out.result.http2Preface);
  EXPECT_TRUE(out.request.close);
  EXPECT_EQ(out.request.contentLength, -1);
  EXPECT_EQ(out.request.protoMajor, 2);
}

// The target of CONNECT is a host and port, so the host comes from there without any Host field
// and no path is left.
TEST(RequestReader, ConnectWithAuthorityHasEmptyPath) {
  ReadOutcome out = readHead({"CONNECT example.com:443 HTTP/1.1\r\n\r\n"});
  ASSERT_EQ(out.result.refusal, Refusal::kNone);
  EXPECT_EQ(out.request.url.path, "");
  EXPECT_EQ(out.request.host, "example.com:443");
}

TEST(RequestReader, SkipsLineBreaksOnlyAfterPost) {
  const std::string input = "\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // The split runs also cut between the line breaks, so the reader must wait for more input before
  // it decides what to skip. The two breaks here are exactly the four bytes that may be skipped.
  expectRefusalAtEverySplit(input, Refusal::kNone, /*previousWasPost=*/true);
  expectRefusalAtEverySplit(input, Refusal::kMalformedRequestLine, /*previousWasPost=*/false);
  // At most four bytes are looked at: a fifth line break is an empty request line.
  expectRefusalAtEverySplit("\r\n\r\n\nGET / HTTP/1.1\r\nHost: a\r\n\r\n",
                            Refusal::kMalformedRequestLine, true);
}

// An error while reading is told apart from an orderly end: the same kind of cut-off head gives
// kHeadEndedEarly when the input just stops. The transport is built by hand because readHead
// offers no way to set failAtEnd.
TEST(RequestReader, ReadFailureIsAGoneClient) {
  MemoryTransport transport({"GET / HTTP/1.1\r\nHo"});
  transport.failAtEnd = true;
  char buffer[kConnectionBufferSize];
  ConnReader reader(transport, buffer, sizeof buffer);
  HeadScratch scratch;
  Request request;
  EXPECT_EQ(readRequestHead(reader, request, scratch, false).refusal, Refusal::kClientGone);
}

// A head that reaches the read limit is too large whatever else is wrong with it, and the
// reader never takes a byte beyond the limit.
TEST(RequestReader, HeadAtTheReadLimitIsTooLarge) {
  // The filler alone is as long as the limit, so the end of the head lies beyond what may be read.
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Long: " +
                     std::string(static_cast<size_t>(kHeadReadLimit), 'a') + "\r\n\r\n";
  ReadOutcome out = readHead({head});
  EXPECT_EQ(out.result.refusal, Refusal::kHeadTooLarge);
  EXPECT_EQ(out.bytesRead, static_cast<size_t>(kHeadReadLimit));

  // A line without a colon would be kMissingColon, but its end is never reached within the limit,
  // so the size is what gets reported.
  std::string broken = "GET / HTTP/1.1\r\n" + std::string(static_cast<size_t>(kHeadReadLimit), 'b');
  EXPECT_EQ(readHead({broken}).result.refusal, Refusal::kHeadTooLarge);
}

TEST(RequestReader, HeadJustWithinTheReadLimitIsServed) {
  std::string start = "GET / HTTP/1.1\r\nHost: a\r\nX-Long: ";
  std::string end = "\r\n\r\n";
  // Makes the head exactly kHeadReadLimit bytes long: start has 33 bytes and end has 4, so the
  // filler is the limit less 37. One byte more and the closing line break would not fit.
  size_t filler = static_cast<size_t>(kHeadReadLimit) - start.size() - end.size();
  ReadOutcome out = readHead({start + std::string(filler, 'a') + end});
  EXPECT_EQ(out.result.refusal, Refusal::kNone);
  EXPECT_EQ(out.request.header.get("X-Long").size(), filler);
}

// The names all differ, so no two fields can be merged. The head comes to 40,917 bytes, which must
// stay within kHeadReadLimit for this test to hold; Host is not among the 2,000 counted.
TEST(RequestReader, ManyFieldsUpToTheLimitAreRead) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 2000; ++i)
    head += "X-Field-" + std::to_string(i) + ": value\r\n";
  ReadOutcome out = readHead({head + "\r\n"});
  ASSERT_EQ(out.result.refusal, Refusal::kNone);
  EXPECT_EQ(out.request.header.size(), 2000u);
}

// The replies carry no Content-Length: Connection: close is there because the end of the
// connection marks the end of the body.
TEST(EarlyReply, BytesAreExact) {
  EXPECT_EQ(earlyReplyBytes(Refusal::kHeadTooLarge),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  // Here the body is a sentence of its own and not a repeat of the status line, as it is in the
  // other replies checked here.
  EXPECT_EQ(earlyReplyBytes(Refusal::kUnsupportedTransferCoding),
            "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\nUnsupported transfer encoding");
  // The detail after the colon is part of the status line as well as of the body.
  EXPECT_EQ(earlyReplyBytes(Refusal::kUnsupportedVersion),
            "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "505 HTTP Version Not Supported: unsupported protocol version");
  EXPECT_EQ(earlyReplyBytes(Refusal::kMissingHost),
            "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: missing required Host "
            "header");
  EXPECT_EQ(earlyReplyBytes(Refusal::kMalformedHost),
            "HTTP/1.1 400 Bad Request: malformed Host header\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: malformed Host header");
  EXPECT_EQ(earlyReplyBytes(Refusal::kSpaceInFieldName),
            "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: invalid header name");
  // A bad field value gets the bare status without a detail, unlike the bad field name above.
  EXPECT_EQ(earlyReplyBytes(Refusal::kInvalidFieldValue),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
  // Empty means that nothing is to be sent, as there is no client left to read a reply.
  EXPECT_EQ(earlyReplyBytes(Refusal::kClientGone), "");
}

}  // namespace
}  // namespace sitesrv::server
