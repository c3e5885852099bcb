// Conditional and range requests on files, through the server: 304, 412, 206, 416 and
// multipart/byteranges bodies as a client parses them.

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "static/open_file.h"
#include "static/served_tree.h"

namespace sitesrv::staticfiles::integration {
namespace {

// These strings are built at start-up in the order they are defined, so kLastModified and kDigits
// must stay above the replies that join them.
const std::string kLastModified = "Last-Modified: " + std::string(kFileDate) + "\r\n";
const std::string kDigits = "0123456789";
// Replies are compared as raw text, so the order of the fields counts as well as their values.
// `<date>` is what maskDate leaves in place of the changing Date value.
const std::string kWhole =
    "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 10\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n" +
    kLastModified + "Date: <date>\r\n\r\n" + kDigits;
// Compared with kWhole, the 304 loses Accept-Ranges, Content-Length and Content-Type but keeps
// Last-Modified.
const std::string kNotModified =
    "HTTP/1.1 304 Not Modified\r\n" + kLastModified + "Date: <date>\r\n\r\n";
// Content-Length comes after Date here, unlike in kWhole, where it stands among the fields before
// it.
const std::string kPreconditionFailed = "HTTP/1.1 412 Precondition Failed\r\n" + kLastModified +
                                        "Date: <date>\r\nContent-Length: 0\r\n\r\n";

// The length is passed apart from any body so that a HEAD reply can be described too: "bytes
// 2-4/10" with 3 announces three bytes that are not sent.
std::string partialHead(std::string_view contentRange, size_t length) {
  return "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\nContent-Length: " +
         std::to_string(length) + "\r\nContent-Range: " + std::string(contentRange) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\n" + kLastModified + "Date: <date>\r\n\r\n";
}

// The length is taken from the expected body, so "234" yields Content-Length 3 and a case cannot
// contradict itself.
std::string partial(std::string_view contentRange, std::string_view body) {
  return partialHead(contentRange, body.size()) + std::string(body);
}

// The head of a 416 whose body is `text` and a line feed.
std::string unsatisfiableHead(std::string_view contentRange, std::string_view text) {
  std::string out = "HTTP/1.1 416 Requested Range Not Satisfiable\r\n";
  if (!contentRange.empty()) out.append("Content-Range: ").append(contentRange).append("\r\n");
  out.append("Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n");
  out.append("Date: <date>\r\nContent-Length: ").append(std::to_string(text.size() + 1));
  out.append("\r\n\r\n");
  return out;
}

// The line feed is added here and not in the head, whose length already includes it.
std::string unsatisfiable(std::string_view contentRange, std::string_view text) {
  return unsatisfiableHead(contentRange, text) + std::string(text) + "\n";
}

// `fields` holds raw header lines, each with its own CRLF, and `response` the complete reply,
// status line to last body byte.
struct ExchangeCase {
  const char* name;
  const char* method;
  std::string fields;
  std::string response;  // date masked
};

// PrintToString escapes the CRLFs, so a case stays on one line in the test list.
void PrintTo(const ExchangeCase& c, std::ostream* os) {
  *os << c.method << " " << ::testing::PrintToString(c.fields);
}

// The site: static/digits.txt holding "0123456789", stamped 0.9 s past kFileDate.
class DigitsTest : public ServedTree, public ::testing::WithParamInterface<ExchangeCase> {};

TEST_P(DigitsTest, AnswersTheConditionOrTheRange) {
  const ExchangeCase& c = GetParam();
  file("digits.txt", kDigits);
  // The reader must know that the request was HEAD: the reply may announce a Content-Length with
  // no bytes behind it.
  bool head = std::string_view(c.method) == "HEAD";
  ClientResponse got = fetch(request("/static/digits.txt", c.fields, c.method), head);
  ASSERT_TRUE(got.complete);
  EXPECT_EQ(maskDate(got.raw), c.response);
}

// If-Range needs the exact second, If-Modified-Since the same or a later one, so one second either
// way is enough to turn each answer.
const std::string kSameSecond = std::string(kFileDate);
const std::string kSecondBefore = "Tue, 14 Nov 2023 22:13:19 GMT";
const std::string kSecondAfter = "Tue, 14 Nov 2023 22:13:21 GMT";

// The site sends no entity tag, as kWhole shows, so "v1" cannot match: If-Match fails with 412 and
// If-None-Match lets the file through. The star asks just whether the file exists, and so passes
// If-Match and fails If-None-Match, with 304 for GET and HEAD but 412 for POST.
INSTANTIATE_TEST_SUITE_P(
    Conditions, DigitsTest,
    ::testing::Values(
        ExchangeCase{"IfMatchStarServes", "GET", "If-Match: *\r\n", kWhole},
        ExchangeCase{"IfMatchTagFails", "GET", "If-Match: \"v1\"\r\n", kPreconditionFailed},
        // Nothing written and HEAD: no length to announce.
        ExchangeCase{
            "IfMatchTagFailsOnHead", "HEAD", "If-Match: \"v1\"\r\n",
            "HTTP/1.1 412 Precondition Failed\r\n" + kLastModified + "Date: <date>\r\n\r\n"},
        ExchangeCase{"IfMatchMalformedFails", "GET", "If-Match: v1\r\n", kPreconditionFailed},
        ExchangeCase{"IfUnmodifiedSinceBeforeFails", "GET",
                     "If-Unmodified-Since: " + kSecondBefore + "\r\n", kPreconditionFailed},
        ExchangeCase{"IfUnmodifiedSinceSameSecondServes", "GET",
                     "If-Unmodified-Since: " + kSameSecond + "\r\n", kWhole},
        ExchangeCase{"IfMatchStarHidesIfUnmodifiedSince", "GET",
                     "If-Match: *\r\nIf-Unmodified-Since: " + kSecondBefore + "\r\n", kWhole},
        ExchangeCase{"IfNoneMatchStarOnGet", "GET", "If-None-Match: *\r\n", kNotModified},
        ExchangeCase{"IfNoneMatchStarOnHead", "HEAD", "If-None-Match: *\r\n", kNotModified},
        ExchangeCase{"IfNoneMatchStarOnPost", "POST", "If-None-Match: *\r\n", kPreconditionFailed},
        ExchangeCase{"IfNoneMatchTagHidesIfModifiedSince", "GET",
                     "If-None-Match: \"v1\"\r\nIf-Modified-Since: " + kSameSecond + "\r\n", kWhole},
        ExchangeCase{"IfModifiedSinceSameSecond", "GET",
                     "If-Modified-Since: " + kSameSecond + "\r\n", kNotModified},
        ExchangeCase{"IfModifiedSinceInTheFuture", "GET",
                     "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", kNotModified},
        ExchangeCase{"IfModifiedSinceObsoleteForm", "GET",
                     "If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT\r\n", kNotModified},
        ExchangeCase{"IfModifiedSinceBeforeServes", "GET",
                     "If-Modified-Since: " + kSecondBefore + "\r\n", kWhole},
        ExchangeCase{"IfModifiedSinceUnparsableServes", "GET", "If-Modified-Since: yesterday\r\n",
                     kWhole},
        ExchangeCase{"IfModifiedSinceOnPostServes", "POST",
                     "If-Modified-Since: " + kSameSecond + "\r\n", kWhole}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) {
      // The names must be unique within one instantiation; the prefixes Conditions and Ranges keep
      // the two tables apart.
      return std::string(info.param.name);
    });

// Offsets are inclusive and the file has 10 bytes, so 8-100 is cut to 8-9 and a suffix of 50
// becomes 0-9, still as a 206. The ranges 0-5 and 3-9 add up to 6 + 7 = 13 bytes, more than the
// file, and the whole file is sent with 200. Offset 10 is the first one past the end: well formed
// but unsatisfiable, so its 416 carries the size, while a malformed range gets a 416 without it.
INSTANTIATE_TEST_SUITE_P(
    Ranges, DigitsTest,
    ::testing::Values(
        ExchangeCase{"FirstByte", "GET", "Range: bytes=0-0\r\n", partial("bytes 0-0/10", "0")},
        ExchangeCase{"Middle", "GET", "Range: bytes=2-4\r\n", partial("bytes 2-4/10", "234")},
        ExchangeCase{"OpenEnded", "GET", "Range: bytes=7-\r\n", partial("bytes 7-9/10", "789")},
        ExchangeCase{"Suffix", "GET", "Range: bytes=-3\r\n", partial("bytes 7-9/10", "789")},
        ExchangeCase{"SuffixLongerThanFile", "GET", "Range: bytes=-50\r\n",
                     partial("bytes 0-9/10", kDigits)},
        ExchangeCase{"LastClamped", "GET", "Range: bytes=8-100\r\n", partial("bytes 8-9/10", "89")},
        ExchangeCase{"StrayCommaAndSpaces", "GET", "Range: bytes= 1-1 ,\r\n",
                     partial("bytes 1-1/10", "1")},
        ExchangeCase{"OnPost", "POST", "Range: bytes=3-3\r\n", partial("bytes 3-3/10", "3")},
        ExchangeCase{"HeadGetsTheSameHead", "HEAD", "Range: bytes=2-4\r\n",
                     partialHead("bytes 2-4/10", 3)},
        ExchangeCase{"IfRangeSameDate", "GET",
                     "Range: bytes=2-4\r\nIf-Range: " + kSameSecond + "\r\n",
                     partial("bytes 2-4/10", "234")},
        ExchangeCase{"IfRangeOtherDate", "GET",
                     "Range: bytes=2-4\r\nIf-Range: " + kSecondAfter + "\r\n", kWhole},
        ExchangeCase{"IfRangeTag", "GET", "Range: bytes=2-4\r\nIf-Range: \"v1\"\r\n", kWhole},
        ExchangeCase{"IfRangeIgnoredOnPost", "POST", "Range: bytes=2-4\r\nIf-Range: \"v1\"\r\n",
                     partial("bytes 2-4/10", "234")},
        ExchangeCase{"RangesLongerThanFileSendWhole", "GET", "Range: bytes=0-5,3-9\r\n", kWhole},
        ExchangeCase{"StartPastEnd", "GET", "Range: bytes=10-\r\n",
                     unsatisfiable("bytes */10", "invalid range: failed to overlap")},
        // The error text is written and dropped for HEAD; its length still stands.
        ExchangeCase{"StartPastEndOnHead", "HEAD", "Range: bytes=10-\r\n",
                     unsatisfiableHead("bytes */10", "invalid range: failed to overlap")},
        ExchangeCase{"ZeroSuffix", "GET", "Range: bytes=-0\r\n",
                     unsatisfiable("bytes */10", "invalid range: failed to overlap")},
        ExchangeCase{"NotNumbers", "GET", "Range: bytes=x-y\r\n",
                     unsatisfiable("", "invalid range")},
        ExchangeCase{"LastBeforeFirst", "GET", "Range: bytes=4-2\r\n",
                     unsatisfiable("", "invalid range")},
        ExchangeCase{"OtherUnit", "GET", "Range: items=0-1\r\n",
                     unsatisfiable("", "invalid range")}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) {
      return std::string(info.param.name);
    });

using RangesTest = ServedTree;

// The date goes back exactly as it was received. It has lost the 0.9 s of the file's stamp, so a
// comparison with the full time would send the file again on every revalidation.
TEST_F(RangesTest, AnswersIfModifiedSinceWithTheLastModifiedJustReceived) {
  file("digits.txt", kDigits);
  ClientResponse first = get("/static/digits.txt");
  ASSERT_EQ(first.status, 200);
  ClientResponse again =
      get("/static/digits.txt", "If-Modified-Since: " + first.field("Last-Modified") + "\r\n");
  EXPECT_EQ(maskDate(again.raw), kNotModified);
}

// With no bytes to select, a suffix, an open range and one past the end all give 200. On the
// ten-byte file a start past the end is a 416, so emptiness has to be considered before overlap.
TEST_F(RangesTest, SendsAnEmptyFileWholeForAnyRange) {
  file("empty.txt", "");
  const std::string whole =
      "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n" +
      kLastModified + "Date: <date>\r\n\r\n";
  for (const char* range : {"bytes=-1", "bytes=0-", "bytes=5-9"}) {
    EXPECT_EQ(maskDate(get("/static/empty.txt", "Range: " + std::string(range) + "\r\n").raw),
              whole)
        << range;
  }
}

// A range deep into a file past the response buffer: the file is positioned before the copy
// that goes by sendfile.
TEST_F(RangesTest, SendsARangeOfALargeFileFromItsStart) {
  // 204800 bytes. Both ends of the range count, so 1000-150999 selects 150000 of them.
  const std::string bytes = patternBytes(200 * 1024);
  file("large.bin", bytes);
  RawClient client(port());
  ASSERT_TRUE(client.send(request("/static/large.bin", "Range: bytes=1000-150999\r\n")));
  ClientResponse got = client.readResponse();
  ASSERT_TRUE(got.complete);
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.field("Content-Range"), "bytes 1000-150999/204800");
  EXPECT_EQ(got.field("Content-Length"), "150000");
  // Compared inside EXPECT_TRUE so that a failure reports the size and not 150000 bytes of
  // content.
  EXPECT_TRUE(got.body == bytes.substr(1000, 150000)) << got.body.size() << " bytes";
  // Sent on the same connection: the reply can be read correctly only if the large body ended
  // where its Content-Length said. The suffix of 1 selects offset 204799.
  ASSERT_TRUE(client.send(request("/static/large.bin", "Range: bytes=-1\r\n")));
  EXPECT_EQ(client.readResponse().body, bytes.substr(bytes.size() - 1));
}

// One part of a multipart/byteranges body as a client finds it.
struct Part {
  std::string contentRange;
  std::string contentType;
  std::string bytes;
};

// Splits a multipart body at the delimiters of `boundary` (RFC 2046 5.1.1), the way a client
// that knows nothing of the ranges it asked for would; a body that does not close properly,
// or that holds anything after its closing delimiter, adds a failure.
std::vector<Part> parseMultipart(std::string_view body, std::string_view boundary) {
  // The opening delimiter has no CRLF before it, because the body starts with it. The later ones
  // do, and that CRLF belongs to the delimiter and not to the part's bytes.
  const std::string first = "--" + std::string(boundary) + "\r\n";
  const std::string delimiter = "\r\n--" + std::string(boundary);
  std::vector<Part> parts;
  if (body.substr(0, first.size()) != first) {
    ADD_FAILURE() << "the body does not begin with the first delimiter";
    return parts;
  }
  // `at` stands on the first header byte of the current part at the top of each turn.
  size_t at = first.size();
  for (;;) {
    size_t headEnd = body.find("\r\n\r\n", at);
    size_t next = body.find(delimiter, at);
    // A delimiter found before the blank line means that this part has no end to its headers, and
    // the blank line belongs to a later part.
    if (headEnd == std::string_view::npos || next == std::string_view::npos || next < headEnd) {
      ADD_FAILURE() << "a part without its headers or its closing delimiter";
      return parts;
    }
    Part part;
    // The slice keeps the CRLF of the last header line and leaves out the blank line after it.
    // Each line in the loop therefore ends in CRLF, and removing `lineEnd + 2` characters brings
    // `head` down to empty.
    std::string_view head = body.substr(at, headEnd + 2 - at);
    while (!head.empty()) {
      size_t lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      head.remove_prefix(lineEnd + 2);
      size_t colon = line.find(": ");
      std::string value(line.substr(colon + 2));
      if (line.substr(0, colon) == "Content-Range")
        part.contentRange = value;
      else if (line.substr(0, colon) == "Content-Type")
        part.contentType = value;
      else
        ADD_FAILURE() << "unexpected part header: " << line;
    }
    // The 4 skips the CRLF and the blank line that end the headers. For `...\r\n\r\n89\r\n--`,
    // `next` is headEnd + 6, which leaves the two bytes "89".
    part.bytes = std::string(body.substr(headEnd + 4, next - headEnd - 4));
    parts.push_back(std::move(part));
    at = next + delimiter.size();
    // A CRLF after the delimiter opens another part. Anything else has to be the closing `--` and
    // CRLF, and comparing the whole remainder makes trailing bytes fail too.
    if (body.substr(at, 2) == "\r\n") {
      at += 2;
      continue;
    }
    EXPECT_EQ(body.substr(at), "--\r\n") << "after the closing delimiter";
    return parts;
  }
}

// Includes `boundary=`, so its length is also the offset at which the boundary starts.
constexpr std::string_view kMultipartType = "multipart/byteranges; boundary=";

// The boundary announced in Content-Type; a failure when the type is not multipart or the
// boundary is not 60 lower-case hexadecimal digits.
std::string boundaryOf(const ClientResponse& r) {
  std::string type = r.field("Content-Type");
  EXPECT_EQ(type.substr(0, kMultipartType.size()), kMultipartType);
  // substr throws when its start lies past the end of the string, so a shorter type returns early;
  // the failure has already been recorded above.
  if (type.size() < kMultipartType.size()) return "";
  std::string boundary = type.substr(kMultipartType.size());
  EXPECT_EQ(boundary.size(), 60u) << boundary;
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
  return boundary;
}

// Offsets and sizes past 32 bits, in a sparse file with marks at 4 GiB and at its end.
TEST_F(RangesTest, PositionsRangesPastFourGibibytes) {
  // 5368709120 and 4294967296. The operand is made 64 bits wide before the shift, since 5 << 30
  // does not fit a 32-bit int.
  constexpr int64_t kSize = int64_t{5} << 30;
  constexpr int64_t kMark = int64_t{4} << 30;
  file("sparse.bin", "");
  {
    File f(::open(path("sparse.bin").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(f);
    // pwrite past the end extends the file and leaves a hole that reads as zeros, so on a file
    // system with sparse files the 5 GiB take up little disk.
    ASSERT_EQ(::pwrite(f.get(), "0123456789", 10, kMark), 10);
    ASSERT_EQ(::pwrite(f.get(), "end", 3, kSize - 3), 3);
  }
  // Writing changes the modification time, so the stamp is set after both writes.
  setTime(path("sparse.bin"), kFileSeconds, kFileNanos);
  const std::string size = std::to_string(kSize);
  RawClient client(port());
  // HEAD shows the full size without sending 5 GiB through the connection.
  ASSERT_TRUE(client.send(request("/static/sparse.bin", "", "HEAD")));
  EXPECT_EQ(client.readResponse(/*noBody=*/true).field("Content-Length"), size);

  // Two to five bytes past the mark, hence "2345". An offset cut to 32 bits would become 2 and
  // read zeros from the hole.
  ASSERT_TRUE(client.send(request("/static/sparse.bin", "Range: bytes=4294967298-4294967301\r\n")));
  ClientResponse single = client.readResponse();
  EXPECT_EQ(single.field("Content-Range"), "bytes 4294967298-4294967301/" + size);
  EXPECT_EQ(single.body, "2345");

  // The later range is asked for first, so the file has to be positioned backwards between the
  // parts. The suffix of 3 starts at 5368709120 - 3 = 5368709117.
  ASSERT_TRUE(
      client.send(request("/static/sparse.bin", "Range: bytes=-3,4294967296-4294967297\r\n")));
  ClientResponse multi = client.readResponse();
  ASSERT_TRUE(multi.complete);
  std::vector<Part> parts = parseMultipart(multi.body, boundaryOf(multi));
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].contentRange, "bytes 5368709117-5368709119/" + size);
  EXPECT_EQ(parts[0].bytes, "end");
  EXPECT_EQ(parts[1].contentRange, "bytes 4294967296-4294967297/" + size);
  EXPECT_EQ(parts[1].bytes, "01");
}

// One byte plus two is less than the file's ten, so the ranges are sent as parts and not as the
// whole file.
TEST_F(RangesTest, SendsTwoSmallRangesAsAnExactMultipartBody) {
  file("digits.txt", kDigits);
  RawClient client(port());
  ASSERT_TRUE(client.send(request("/static/digits.txt", "Range: bytes=0-0,8-\r\n")));
  ClientResponse got = client.readResponse();
  ASSERT_TRUE(got.complete);
  std::string boundary = boundaryOf(got);
  // Built around the boundary just received, since that changes with each answer. The rest is
  // fixed text, which pins the order of the part headers and each CRLF.
  const std::string body = "--" + boundary +
                           "\r\nContent-Range: bytes 0-0/10\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\n0\r\n--" +
                           boundary +
                           "\r\nContent-Range: bytes 8-9/10\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\n89\r\n--" +
                           boundary + "--\r\n";
  // Content-Range is absent from the outer head: with several ranges each part carries its own.
  EXPECT_EQ(maskDate(got.raw),
            "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\nContent-Type: " + std::string(kMultipartType) +
                boundary + "\r\n" + kLastModified + "Date: <date>\r\n\r\n" + body);
  // The announced length ended the body exactly: the next answer follows at once.
  ASSERT_TRUE(client.send(request("/static/digits.txt")));
  EXPECT_EQ(maskDate(client.readResponse().raw), kWhole);
}

// Ranges of a file far larger than the pipe between producer and response, in the order
// asked for, overlapping and out of order as RFC 9110 14.2 lets a client ask.
TEST_F(RangesTest, SendsManyRangesOfALargeFileAsPartsAClientCanSplit) {
  // 262147 bytes, so the last valid offset is 262146.
  const std::string bytes = patternBytes(256 * 1024 + 3);
  file("large.bin", bytes);
  struct Want {
    size_t start, length;
  };
  // The same ranges as in the request, as start and length: 200000-262146 is 62147 bytes. Together
  // they come to 162248, below the file's size, so the reply stays multipart although some of them
  // overlap.
  const std::vector<Want> wanted = {{200000, 62147}, {0, 100}, {50, 100000}, {262146, 1}};
  RawClient client(port());
  ASSERT_TRUE(client.send(
      request("/static/large.bin", "Range: bytes=200000-262146,0-99,50-100049,262146-\r\n")));
  ClientResponse got = client.readResponse();
  ASSERT_TRUE(got.complete);
  EXPECT_EQ(got.status, 206);
  EXPECT_EQ(got.field("Content-Length"), std::to_string(got.body.size()));
  std::vector<Part> parts = parseMultipart(got.body, boundaryOf(got));
  ASSERT_EQ(parts.size(), wanted.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const Want& w = wanted[i];
    // The last offset is start + length - 1, for example 50 + 100000 - 1 = 100049.
    EXPECT_EQ(parts[i].contentRange, "bytes " + std::to_string(w.start) + "-" +
                                         std::to_string(w.start + w.length - 1) + "/262147");
    EXPECT_EQ(parts[i].contentType, "application/octet-stream");
    EXPECT_TRUE(parts[i].bytes == bytes.substr(w.start, w.length))
        << "part " << i << ": " << parts[i].bytes.size() << " bytes";
  }
  // A further request on the same connection shows that the multipart reply left no stray bytes
  // behind.
  ASSERT_TRUE(client.send(request("/static/large.bin", "Range: bytes=0-0\r\n")));
  EXPECT_EQ(client.readResponse().body, bytes.substr(0, 1));
}

// Several multipart answers in flight at once on two workers: each producer has its own pipe
// and file position, so no part lands in another answer.
TEST_F(RangesTest, KeepsConcurrentMultipartAnswersApart) {
  const std::string bytes = patternBytes(128 * 1024);
  file("large.bin", bytes);
  // More clients than workers, so a worker has several answers to keep apart.
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port()));
    size_t start = static_cast<size_t>(i) * 1000;
    // Client 0 asks for 0-70000 and the last byte, client 5 for 5000-75000 and the last six. Start
    // and suffix length both depend on the client, so a part from another answer does not fit.
    // Even the largest request, 70007 bytes, stays below the 131072 of the file.
    std::string ranges = "Range: bytes=" + std::to_string(start) + "-" +
                         std::to_string(start + 70000) + ",-" + std::to_string(i + 1) + "\r\n";
    ASSERT_TRUE(clients.back()->send(request("/static/large.bin", ranges)));
  }
  // Reading begins after the last request has been sent; reading inside the first loop would let
  // each answer finish before the next one started.
  for (int i = 0; i < kClients; ++i) {
    ClientResponse got = clients[static_cast<size_t>(i)]->readResponse();
    ASSERT_TRUE(got.complete) << "client " << i;
    std::vector<Part> parts = parseMultipart(got.body, boundaryOf(got));
    ASSERT_EQ(parts.size(), 2u) << "client " << i;
    size_t start = static_cast<size_t>(i) * 1000;
    // 70001 and not 70000, because both ends of the range are included.
    EXPECT_TRUE(parts[0].bytes == bytes.substr(start, 70001)) << "client " << i;
    EXPECT_TRUE(parts[1].bytes == bytes.substr(bytes.size() - static_cast<size_t>(i + 1)))
        << "client " << i;
  }
}

// Both requests are the same, so nothing but the boundary can make the two Content-Type values
// differ.
TEST_F(RangesTest, DrawsANewBoundaryForEveryMultipartAnswer) {
  file("digits.txt", kDigits);
  std::string first = boundaryOf(get("/static/digits.txt", "Range: bytes=0-0,2-2\r\n"));
  std::string second = boundaryOf(get("/static/digits.txt", "Range: bytes=0-0,2-2\r\n"));
  EXPECT_NE(first, second);
}

TEST_F(RangesTest, AnswersHeadWithManyRangesWithTheMultipartHeadAndNoBody) {
  file("digits.txt", kDigits);
  const std::string ranges = "Range: bytes=0-0,2-3,9-\r\n";
  // The GET supplies the length that HEAD must announce. The two boundaries differ, but both have
  // 60 digits, so the bodies they frame are equally long.
  ClientResponse body = get("/static/digits.txt", ranges);
  ASSERT_TRUE(body.complete);
  RawClient client(port());
  ASSERT_TRUE(client.send(request("/static/digits.txt", ranges, "HEAD")));
  ClientResponse head = client.readResponse(/*noBody=*/true);
  std::string boundary = boundaryOf(head);
  EXPECT_EQ(maskDate(head.raw),
            "HTTP/1.1 206 Partial Content\r\nAccept-Ranges: bytes\r\n"
            "Content-Length: " +
                std::to_string(body.body.size()) +
                "\r\nContent-Type: " + std::string(kMultipartType) + boundary + "\r\n" +
                kLastModified + "Date: <date>\r\n\r\n");
  // Had HEAD sent any part of the body, those bytes would be read as the start of this reply.
  ASSERT_TRUE(client.send(request("/static/digits.txt")));
  EXPECT_EQ(maskDate(client.readResponse().raw), kWhole);
}

}  // namespace
}  // namespace sitesrv::staticfiles::integration
