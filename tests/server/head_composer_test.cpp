// Head composition as a function: the facts of a response in, the exact head and the body's
// framing out, with no connection and a fixed date.

#include "server/head_composer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sitesrv::server {
namespace {

// Rows of a table, run through one parameterized test, pin the text of a response head and how its
// body is delimited. The test puts a row's fields into a header map, starts from a finished 200
// over HTTP/1.1, lets the row alter the two fact records, then settles the length, gathers the
// reuse facts and composes. That order is needed because the later steps take the records the
// earlier ones have filled. Two plain tests cover what the table cannot show: the keep-or-close
// decision made from the reuse facts, and interim heads.
constexpr std::string_view kDate = "Mon, 21 Dec 2026 16:00:00 GMT";

struct HeadCase {
  const char* name;
  // The fields are added in this order but come out sorted by canonical name: Date, b, A is
  // written as A, B, Date.
  std::vector<std::pair<std::string, std::string>> fields;  // the handler's, in order
  // A null function leaves the defaults as they are, so the test checks it before the call;
  // calling an empty std::function throws.
  std::function<void(HeadFacts&, ReuseFacts&)> facts;       // beyond a done 200 for HTTP/1.1
  std::string firstPiece;
  bool overAllowanceNow = false;
  std::string head;  // "<date>" stands for kDate
  bool chunking = false;
  // This is the length composeHead returns, with -1 for none. It can differ from the head's text:
  // the 304 row returns 5 though no Content-Length is written.
  int64_t declaredLength = -1;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of HeadCase;
// without it a failure would dump the raw bytes of the row.
void PrintTo(const HeadCase& c, std::ostream* os) {
  *os << c.name;
}

// It has to be defined above kCases, which copies it during dynamic initialization; within one
// source file that runs from top to bottom.
const std::string k2049(2049, 'a');

// Rows are filled by position, so a new member of HeadCase has to be added to the rows in the same
// place. In the line break row CR and LF each turn into one space before trimming, which is why
// "one\r\ntwo" keeps two spaces, while a value of blanks alone still gives an empty field.
const HeadCase kCases[] = {
    {"EmptyBodyGetsZeroLength",
     {},
     nullptr,
     "",
     false,
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
     false,
     0},
    {"HeadWithoutBodyGetsNoLength",
     {},
     [](HeadFacts& f, ReuseFacts&) { f.isHead = true; },
     "",
     false,
     "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n",
     false,
     -1},
    {"ShortBodyIsSniffedAndLengthed",
     {},
     nullptr,
     "<html>x</html>",
     false,
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 14\r\nContent-Type: text/html; "
     "charset=utf-8\r\n\r\n",
     false,
     14},
    {"LongBodyWhileTheHandlerRunsIsChunked",
     {},
     [](HeadFacts& f, ReuseFacts&) { f.handlerDone = false; },
     k2049,
     false,
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
     "Transfer-Encoding: chunked\r\n\r\n",
     true,
     -1},
    {"Http10KeepAliveWithLength",
     {},
     [](HeadFacts& f, ReuseFacts& r) {
       f.http11 = false;
       // The version is held in both records, so a 1.0 row has to set http11 and http10 together.
       // With the length known to be 2, the asked keep-alive can be granted and is announced.
       r.http10 = r.keepAliveAsked = true;
     },
     "hi",
     false,
     "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; "
     "charset=utf-8\r\nConnection: keep-alive\r\n\r\n",
     false,
     2},
    {"Http10LongBodyEndsWithTheConnection",
     {},
     [](HeadFacts& f, ReuseFacts& r) {
       f.http11 = false;
       // With the handler still running the total is unknown, and 1.0 has no chunked coding, so
       // the head has no framing field and the end of the connection ends the body.
       f.handlerDone = false;
       r.http10 = r.closeAsked = true;
     },
     k2049,
     false,
     "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
     false,
     -1},
    {"LineBreaksInValuesBecomeSpacesAndEdgesAreTrimmed",
     {{"X-A", "\r\n\t one\r\ntwo \t\n"}, {"X-B", " \t "}, {"X-C", "a\nb"}},
     nullptr,
     "",
     false,
     "HTTP/1.1 200 OK\r\nX-A: one  two\r\nX-B: \r\nX-C: a b\r\nDate: <date>\r\n"
     "Content-Length: 0\r\n\r\n",
     false,
     0},
    {"CloseAskedIsAnnounced",
     {{"X-A", "1"}},
     [](HeadFacts&, ReuseFacts& r) { r.closeAsked = true; },
     "",
     false,
     "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
     false,
     0},
    {"HandlersCloseIsKept",
     {{"Connection", "close"}},
     [](HeadFacts&, ReuseFacts& r) { r.handlerAsksClose = true; },
     "",
     false,
     "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n",
     false,
     0},
    {"BodyOverTheAllowanceReplacesTheHandlersConnection",
     {{"Connection", "keep-alive"}},
     [](HeadFacts&, ReuseFacts& r) { r.body = BodyState::kOverAllowance; },
     "",
     true,
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
     false,
     0},
    {"NotModifiedDropsTypeAndFraming",
     {{"Content-Type", "text/plain"}, {"Content-Length", "5"}, {"Etag", "\"x\""}},
     [](HeadFacts& f, ReuseFacts&) {
       f.status = 304;
       // The test does not parse the handler's Content-Length, so a row that sets the field also
       // has to state its number here.
       f.declaredLength = 5;
     },
     "",
     false,
     "HTTP/1.1 304 Not Modified\r\nEtag: \"x\"\r\nDate: <date>\r\n\r\n",
     false,
     5},
    {"TransferCodingWithLengthDropsTheLength",
     {{"Content-Length", "3"}, {"Transfer-Encoding", "gzip"}},
     [](HeadFacts& f, ReuseFacts&) {
       f.declaredLength = 3;
       // The handler's gzip coding stays on its own line and chunked follows as a second one; the
       // length of 3 is dropped from both the head and the result.
       f.handlerDone = false;
     },
     "abc",
     false,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nDate: <date>\r\nTransfer-Encoding: "
     "chunked\r\n\r\n",
     true,
     -1},
    {"SwitchingProtocolsKeepsItsConnectionField",
     {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
     [](HeadFacts& f, ReuseFacts& r) {
       f.status = 101;
       // Elsewhere this flag adds "Connection: close"; on a 101 the handler's Upgrade value has to
       // survive, or the protocol switch would not be announced.
       r.closeAsked = true;
     },
     "",
     false,
     "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
     "Date: <date>\r\n\r\n",
     false,
     -1},
    {"OwnDateAndACodeWithoutPhrase",
     {{"Date", "yesterday"}, {"b", "2"}, {"A", "1"}},
     [](HeadFacts& f, ReuseFacts&) { f.status = 299; },
     "",
     false,
     "HTTP/1.1 299 status code 299\r\nA: 1\r\nB: 2\r\nDate: yesterday\r\nContent-Length: "
     "0\r\n\r\n",
     false,
     0},
};

// The instantiated suite is called Facts/HeadComposition, so the plain tests below can use the
// bare name with a different fixture class.
class HeadComposition : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HeadComposition, TurnsTheFactsIntoTheHead) {
  const HeadCase& c = GetParam();
  http::HeaderMap header;
  for (const auto& [name, value] : c.fields)
    header.add(name, value);
  HeadFacts facts;
  facts.header = &header;
  facts.handlerDone = true;
  facts.firstPiece = c.firstPiece;
  // The date stays empty when the handler has set its own, so the head ends up with one Date line
  // and not two.
  facts.date = header.has("Date") ? std::string_view() : kDate;
  ReuseFacts reuse;
  // The row's changes come after the defaults, to override them, and before the length step, so
  // that it works on the final facts.
  if (c.facts) c.facts(facts, reuse);
  applyAutomaticLength(facts);
  addHeadReuseFacts(facts, reuse);
  std::vector<http::HeaderMap::Entry> order;
  std::string out;
  ComposedHead head = composeHead(facts, reuse, c.overAllowanceNow, order, out);
  std::string expected = c.head;
  size_t date = expected.find("<date>");
  // The 6 is the length of "<date>". The row with its own Date has no such mark and is compared as
  // written.
  if (date != std::string::npos) expected.replace(date, 6, kDate);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(head.chunking, c.chunking);
  EXPECT_EQ(head.declaredLength, c.declaredLength);
}

INSTANTIATE_TEST_SUITE_P(Facts, HeadComposition, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HeadCase>& info) {
                           // GoogleTest requires these names to be unique and made of letters,
                           // digits and underscores, which limits what a row can be called.
                           return std::string(info.param.name);
                         });

TEST(HeadComposition, TellsTheReuseDecisionHowTheBodyEnds) {
  http::HeaderMap header;
  HeadFacts facts;
  facts.header = &header;
  facts.firstPiece = k2049;
  facts.http11 = false;
  ReuseFacts reuse;
  reuse.http10 = true;
  reuse.keepAliveAsked = true;
  applyAutomaticLength(facts);
  addHeadReuseFacts(facts, reuse);
  // The 2049 bytes got no automatic length, so nothing in the head can mark their end on HTTP/1.0.
  EXPECT_FALSE(reuse.selfDelimited);
  std::vector<http::HeaderMap::Entry> order;
  std::string out;
  (void)composeHead(facts, reuse, false, order, out);
  EXPECT_TRUE(reuse.delimitedByClose);
  // Close wins although keep-alive was asked: a body that ends with the connection leaves nothing
  // to reuse. The two-byte 1.0 row in the table shows the opposite outcome.
  EXPECT_EQ(decideReuse(reuse), Reuse::kClose);
}

TEST(HeadComposition, InterimHeadCarriesTheFieldsButNoFraming) {
  http::HeaderMap header;
  header.add("Link", "</a.css>; rel=preload");
  header.add("Content-Length", "2");
  std::vector<http::HeaderMap::Entry> order;
  std::string out;
  // The given Content-Length is left out because an interim response has no body, and no Date is
  // expected either.
  composeInterimHead(103, header, true, order, out);
  EXPECT_EQ(out, "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n");
}

}  // namespace
}  // namespace sitesrv::server
