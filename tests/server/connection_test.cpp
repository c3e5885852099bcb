// Whole connections over an in-memory stream: the bytes a client sees for each behaviour of
// the response defaults, the reuse decision and the handler-failure path.

#include "server/connection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "memory_transport.h"
#include "server/handler_failure.h"
#include "server/replies.h"
#include "support/test_server.h"

namespace sitesrv::server {
namespace {

using testing::LambdaHandler;

// The smallest request that leaves an HTTP/1.1 connection open. Tests append a second copy to see
// whether the connection is reused: a second reply means it was, a single reply means the server
// closed first.
const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// The captured log is checked in every test, so silence is the default. A test that provokes log
// lines has to take them itself, as whatever is still captured at tear-down fails it.
class ConnectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const std::string& line : log_.take())
      ADD_FAILURE() << "unexpected log line: " << line;
  }
  // The handler lives only for this call, which is long enough because the exchange is complete
  // when serveOverMemory returns; functions may therefore capture the test's locals by reference.
  // Tests that decide how the input is cut into pieces call serveOverMemory with a vector instead.
  Exchange serve(const std::string& input, LambdaHandler::Fn fn) {
    LambdaHandler handler(std::move(fn));
    return serveOverMemory(input, handler);
  }
  testing::LogCapture log_;
};

// A failed assertion returns from this helper only: the handler that called it runs on, and the
// test is marked as failed. The filler is plain letters, so the sniffed type in the expected
// replies is text/plain.
void writeBody(ResponseWriter& w, size_t n) {
  ASSERT_TRUE(w.write(std::string(n, 'a')).ok());
}

TEST_F(ConnectionTest, EmptyResponseGetsStatus200DateAndZeroLength) {
  Exchange ex = serve(kGet, [](ResponseWriter&, Request&) {});
  EXPECT_EQ(ex.output, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(ex.idleAtEnd);
  // A handler that writes nothing for HEAD has not said how long the body for GET would be, so
  // this reply carries no Content-Length, where the GET above states zero.
  ex = serve("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", [](ResponseWriter&, Request&) {});
  EXPECT_EQ(ex.output, "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n");
  EXPECT_TRUE(ex.idleAtEnd);
}

// 2048 bytes is the most that is held back until the handler returns. Up to there the total is
// known before the head leaves, so it can be stated as Content-Length, and head and body share one
// write.
TEST_F(ConnectionTest, BodyOf2048BytesGetsExactLengthInOneWrite) {
  Exchange ex = serve(kGet, [](ResponseWriter& w, Request&) { writeBody(w, 2048); });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n" +
                std::string(2048, 'a'));
  EXPECT_EQ(ex.writes, 1u);
}

// One byte past what can be held back, the head has to leave before the total is known, so the
// body is chunked. The write is not cut at 2048: 801 is hexadecimal for 2049, a single chunk.
TEST_F(ConnectionTest, BodyOf2049BytesInOneWriteIsOneChunk) {
  Exchange ex = serve(kGet, [](ResponseWriter& w, Request&) { writeBody(w, 2049); });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
                std::string(2049, 'a') + "\r\n0\r\n\r\n");
  EXPECT_TRUE(ex.idleAtEnd);
}

// The first write fits exactly and is held; the second does not fit any more and forces the head
// out. The held bytes become chunk 800, hexadecimal for 2048, and the late byte a chunk of its
// own.
TEST_F(ConnectionTest, BodyOf2048And1BytesIsTwoChunks) {
  Exchange ex = serve(kGet, [](ResponseWriter& w, Request&) {
    writeBody(w, 2048);
    writeBody(w, 1);
  });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
                std::string(2048, 'a') + "\r\n1\r\na\r\n0\r\n\r\n");
}

// HTTP/1.0 has no chunked coding, so a body of unknown length can only be ended by closing. Hence
// the reply has neither Content-Length nor Transfer-Encoding, and the connection cannot be reused.
TEST_F(ConnectionTest, LongBodyToHttp10EndsWithTheConnection) {
  Exchange ex =
      serve("GET / HTTP/1.0\r\n\r\n", [](ResponseWriter& w, Request&) { writeBody(w, 2049); });
  EXPECT_EQ(ex.output,
            "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                std::string(2049, 'a'));
  EXPECT_EQ(ex.end, ConnectionEnd::kClose);
  EXPECT_FALSE(ex.idleAtEnd);
}

// HTTP/1.0 closes by default. A client that asks for keep-alive must see it confirmed in the
// reply, or it would not know that the connection stays; without the request the same reply goes
// out with no Connection field and the server closes.
TEST_F(ConnectionTest, Http10KeepAliveIsAnsweredAndKept) {
  Exchange ex = serve("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                      [](ResponseWriter& w, Request&) { (void)w.write("hello"); });
  EXPECT_EQ(ex.output,
            "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: keep-alive\r\n\r\nhello");
  EXPECT_TRUE(ex.idleAtEnd);
  ex = serve("GET / HTTP/1.0\r\n\r\n", [](ResponseWriter& w, Request&) { (void)w.write("hello"); });
  EXPECT_EQ(ex.output,
            "HTTP/1.0 200 OK\r\nDate: <date>\r\nContent-Length: 5\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nhello");
  EXPECT_EQ(ex.end, ConnectionEnd::kClose);
}

// The bytes written for HEAD are counted and sniffed but not sent: "<html>hi</html>" gives a
// length of 15 and text/html. With 3000 bytes the length is not known when the head leaves, so
// none is stated, and the reply to HEAD names no chunked coding either.
TEST_F(ConnectionTest, HeadGetsTheHeadOfGetWithoutBody) {
  auto handler = [](ResponseWriter& w, Request&) { (void)w.write("<html>hi</html>"); };
  Exchange ex = serve("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n", handler);
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 15\r\nContent-Type: text/html; "
            "charset=utf-8\r\n\r\n");
  ex = serve("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
             [](ResponseWriter& w, Request&) { writeBody(w, 3000); });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
  EXPECT_TRUE(ex.idleAtEnd);
}

TEST_F(ConnectionTest, NotFoundReplyIsExact) {
  Exchange ex = serve(kGet, [](ResponseWriter& w, Request&) { notFoundReply(w); });
  // The handler's own fields come first, in sorted order, and those the server adds follow. That
  // is why Content-Type stands before Date here but after it where the server sniffed it. The
  // length 19 includes the closing line break.
  EXPECT_EQ(ex.output,
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
            "404 page not found\n");
}

TEST_F(ConnectionTest, ErrorReplyKeepsOtherFieldsAndDropsContentLength) {
  Exchange ex = serve(kGet, [](ResponseWriter& w, Request&) {
    // This length describes a body that is never sent. Left in place, it would contradict the
    // error text, whose 18 characters and line break make the 19 in the reply.
    w.header().set("Content-Length", "99");
    w.header().set("Cache-Control", "no-cache");
    errorReply(w, "template not found", 500);
  });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 500 Internal Server Error\r\nCache-Control: no-cache\r\nContent-Type: "
            "text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: <date>\r\n"
            "Content-Length: 19\r\n\r\ntemplate not found\n");
}

// Sorting is by name alone: the two X-B values keep the order in which they were added, 2 before
// 1. Names are put in canonical case, outer white space is trimmed, and CR and LF each become one
// space, hence the two spaces after "one". A name with a space in it is no token, and its field is
// left out.
TEST_F(ConnectionTest, FieldsAreSortedAndLineBreaksInValuesBecomeSpaces) {
  Exchange ex = serve(kGet, [](ResponseWriter& w, Request&) {
    w.header().add("X-B", "2");
    w.header().add("x-a", " one\r\nInjected: yes ");
    w.header().add("X-B", "1");
    w.header().add("Bad Name", "dropped");
  });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nX-A: one  Injected: yes\r\nX-B: 2\r\nX-B: 1\r\nDate: <date>\r\n"
            "Content-Length: 0\r\n\r\n");
}

// The fields are fixed when writeHeader is called, although the head itself leaves later, together
// with the Content-Length that is worked out after the handler returns.
TEST_F(ConnectionTest, FieldsChangedAfterTheStatusAreNotSent) {
  Exchange ex = serve(kGet, [](ResponseWriter& w, Request&) {
    w.header().set("X-Before", "1");
    w.writeHeader(201);
    w.header().set("X-After", "1");
  });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 201 Created\r\nX-Before: 1\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  // Here nothing was set before the status. An empty set of fields has to be fixed just like a
  // filled one, or X-After would slip into the reply.
  ex = serve(kGet, [](ResponseWriter& w, Request&) {
    w.writeHeader(202);
    w.header().set("X-After", "1");
  });
  EXPECT_EQ(ex.output, "HTTP/1.1 202 Accepted\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(ConnectionTest, CodeWithoutReasonPhraseHasItsOwnWords) {
  // 299 has no registered reason phrase, so the status line gets words made from the number
  // instead of an empty phrase.
  Exchange ex = serve(kGet, [](ResponseWriter& w, Request&) { w.writeHeader(299); });
  EXPECT_EQ(ex.output, "HTTP/1.1 299 status code 299\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(ConnectionTest, StatusesWithoutBodyRefuseWritesAndDropFraming) {
  std::string error;
  // 304 forbids a body, so the write is refused with an error the handler can see, and both
  // Content-Type and Content-Length are dropped. The refused write puts nothing on the wire, so
  // the connection stays usable.
  Exchange ex = serve(kGet, [&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/plain");
    w.header().set("Content-Length", "5");
    w.writeHeader(304);
    Result<size_t> n = w.write("hello");
    if (!n) error = n.error().text;
  });
  EXPECT_EQ(error, "http: request method or response status code does not allow body");
  EXPECT_EQ(ex.output, "HTTP/1.1 304 Not Modified\r\nDate: <date>\r\n\r\n");
  EXPECT_TRUE(ex.idleAtEnd);
  // 204 also has no body, but unlike 304 it keeps the Content-Type that the handler set. No
  // Content-Length is added.
  ex = serve(kGet, [](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/plain");
    w.writeHeader(204);
  });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nDate: <date>\r\n\r\n");
}

TEST_F(ConnectionTest, WritingBeyondTheDeclaredLengthFailsAndClosesAfterTheResponse) {
  std::string error;
  // Twelve bytes against a declared ten: the write is refused whole, not cut to ten, so only the
  // head goes out. The client is still owed ten bytes, so the connection must close, and the
  // second request gets no answer.
  Exchange ex = serve(kGet + kGet, [&](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", "10");
    Result<size_t> n = w.write("123456789012");
    if (!n) error = n.error().text;
  });
  EXPECT_EQ(error, "http: wrote more than the declared Content-Length");
  EXPECT_EQ(ex.output, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: <date>\r\n\r\n");
  EXPECT_EQ(ex.end, ConnectionEnd::kClose);
}

TEST_F(ConnectionTest, ShortBodyAgainstDeclaredLengthClosesTheConnection) {
  // Five of the ten declared bytes are missing. If the connection were kept, the client would take
  // the first five bytes of the next reply for the rest of this body.
  Exchange ex = serve(kGet + kGet, [&](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", "10");
    (void)w.write("12345");
  });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: <date>\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n12345");
  EXPECT_EQ(ex.end, ConnectionEnd::kClose);
}

// A length that is not a number cannot frame the body, so it is removed and the server counts the
// three bytes itself. The log line quotes the value, which is why the quotation mark inside it
// appears escaped. Taking the log here also empties it before tear-down.
TEST_F(ConnectionTest, InvalidHandlerContentLengthIsLoggedAndRemoved) {
  Exchange ex = serve(kGet, [](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", "1\"0");
    (void)w.write("abc");
  });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nabc");
  EXPECT_EQ(log_.take(), std::vector<std::string>{"http: invalid Content-Length of \"1\\\"0\""});
}

// When both fields are set, Transfer-Encoding wins and the length is removed, since a message must
// not carry both. The handler's gzip stays and chunked is added as a second line, which makes
// chunked the last coding. So even three bytes are sent as a chunk.
TEST_F(ConnectionTest, TransferEncodingWithContentLengthIsLoggedAndChunked) {
  Exchange ex = serve(kGet, [](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", "3");
    w.header().set("Transfer-Encoding", "gzip");
    (void)w.write("abc");
  });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nDate: <date>\r\n"
            "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(log_.take(), std::vector<std::string>{"http: WriteHeader called with both "
                                                  "Transfer-Encoding of \"gzip\" and a "
                                                  "Content-Length of 3"});
}

TEST_F(ConnectionTest, SecondStatusIsIgnoredAndLoggedWithTheCaller) {
  Exchange ex = serve(kGet, [](ResponseWriter& w, Request&) {
    w.writeHeader(201);
    // The call site is passed explicitly to make the expected log line independent of this file's
    // name and line numbers. Of the path only the last part is logged, and the 201 already given
    // stands.
    w.writeHeader(500, CallSite{"secondCaller", "/some/dir/handler.cpp", 42});
  });
  EXPECT_EQ(ex.output, "HTTP/1.1 201 Created\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(log_.take(), std::vector<std::string>{"http: superfluous response.WriteHeader call "
                                                  "from secondCaller (handler.cpp:42)"});
}

TEST_F(ConnectionTest, InterimHeadLeavesTheStatusOpen) {
  // An interim status leaves at once with the fields set so far, but without Content-Length, which
  // belongs to the final reply. The fields are kept and sent again with it, and the first write
  // still implies status 200.
  Exchange ex = serve(kGet, [](ResponseWriter& w, Request&) {
    w.header().set("Link", "</a.css>; rel=preload");
    w.header().set("Content-Length", "2");
    w.writeHeader(103);
    (void)w.write("ok");
  });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nLink: </a.css>; rel=preload\r\nDate: "
            "<date>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok");
}

TEST_F(ConnectionTest, HandlerFailureLogsAndClosesWithoutAResponse) {
  // The ten bytes written are still held back when the handler throws, so they can be dropped and
  // the client sees no reply at all rather than half of one. The connection closes, and the
  // pipelined request goes unanswered.
  Exchange ex = serve(kGet + kGet, [](ResponseWriter& w, Request&) {
    (void)w.write("never sent");
    throw HandlerFailure("invalid WriteHeader code 1000");
  });
  EXPECT_EQ(ex.output, "");
  EXPECT_EQ(ex.end, ConnectionEnd::kClose);
  std::vector<std::string> lines = log_.take();
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test. What follows the prefix is left unchecked here; the next test looks at the text and the
  // trace.
  EXPECT_EQ(lines[0].rfind("http: panic serving 192.0.2.7:4321: ", 0), 0u) << lines[0];
}

TEST_F(ConnectionTest, InvalidStatusCodeIsAHandlerFailureWithItsText) {
  (void)serve(kGet, [](ResponseWriter& w, Request&) { w.writeHeader(42); });
  std::vector<std::string> lines = log_.take();
  ASSERT_EQ(lines.size(), 1u);
  const std::string start = "http: panic serving 192.0.2.7:4321: invalid WriteHeader code 42\n";
  EXPECT_EQ(lines[0].substr(0, start.size()), start);
  // The trace starts where the failure was raised, not where it was caught.
  const std::string firstFrame = "#0 sitesrv::server::Response::writeHeader(";
  EXPECT_EQ(lines[0].substr(start.size(), firstFrame.size()), firstFrame) << lines[0];
  // The limit applies to the trace alone: the message in front of it is allowed for separately.
  EXPECT_LE(lines[0].size(), start.size() + kMaxStackTraceBytes);
}

TEST_F(ConnectionTest, HandlerFailureAfterOutputLeftCutsTheResponse) {
  // 3000 bytes are too many to hold back, so the head and chunk bb8, hexadecimal for 3000, are
  // gone before the throw. The reply then stops without the final zero-size chunk, which is how
  // the client can tell that it is cut short; ending it properly would make a partial body look
  // complete.
  Exchange ex = serve(kGet, [](ResponseWriter& w, Request&) {
    writeBody(w, 3000);
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                std::string(3000, 'a') + "\r\n");
  std::vector<std::string> lines = log_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "http: panic serving 192.0.2.7:4321: boom\nno stack trace: std::runtime_error does not "
            "record where it was raised");
}

TEST_F(ConnectionTest, FailureOfNoExceptionClassNamesItsType) {
  // An int has no what(), so the failure must be caught and reported without relying on
  // std::exception. The log puts "unknown exception" where the message would be and names the
  // thrown type.
  Exchange ex = serve(kGet, [](ResponseWriter&, Request&) { throw 42; });
  EXPECT_EQ(ex.end, ConnectionEnd::kClose);
  std::vector<std::string> lines = log_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "http: panic serving 192.0.2.7:4321: unknown exception\nno stack trace: int does not "
            "record where it was raised");
}

TEST_F(ConnectionTest, ExpectationOtherThanContinueGets417WithoutTheHandler) {
  bool called = false;
  // The request behind it is there to show that the 417 ends the connection: just one reply comes
  // out. Neither request here announces a body, so there is nothing to linger for and a plain
  // close will do.
  Exchange ex = serve("GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n" + kGet,
                      [&](ResponseWriter&, Request&) { called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(ex.output,
            "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(ex.end, ConnectionEnd::kClose);
  // The refusal follows the same rules as other replies: it takes the request's version in its
  // status line, and for HEAD it states no Content-Length.
  ex = serve("HEAD / HTTP/1.0\r\nExpect: something\r\n\r\n", [&](ResponseWriter&, Request&) {});
  EXPECT_EQ(ex.output,
            "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n\r\n");
}

// The 417 closes the connection without waiting for the body it refused; where that body may
// still arrive, the connection lingers so that the reply is not lost to a reset.
TEST_F(ConnectionTest, ExpectationFailedDoesNotWaitForTheBody) {
  const std::string reply =
      "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
      "Content-Length: 0\r\n\r\n";
  // The second case leaves the body out, so the next request arrives where ten body bytes were
  // announced; it must not be read as body or answered as a request.
  struct Case {
    std::string head;
    std::string body;  // arrives after the head, if at all
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: foo\r\nContent-Length: 10\r\n\r\n", "0123456789"},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: foo\r\nContent-Length: 10\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: foo\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    bool called = false;
    LambdaHandler handler([&](ResponseWriter&, Request&) { called = true; });
    // Head, body and next request are separate pieces, so a server that reads on after the head
    // shows it in bytesRead.
    std::vector<std::string> pieces = {c.head};
    if (!c.body.empty()) pieces.push_back(c.body);
    pieces.push_back(kGet);
    Exchange ex = serveOverMemory(pieces, handler);
    EXPECT_FALSE(called);
    EXPECT_EQ(ex.output, reply) << c.head;
    EXPECT_EQ(ex.end, ConnectionEnd::kLinger) << c.head;
    EXPECT_TRUE(ex.shutDown) << c.head;
    EXPECT_EQ(ex.bytesRead, c.head.size()) << c.head;
  }
}

// The body was never asked for, so it is not waited for either: the connection lingers in
// case the client sends it anyway, and closes.
TEST_F(ConnectionTest, UnreadContinueBodyClosesWithoutInterimResponse) {
  const std::string head =
      "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
  // The handler never reads the body. Since it is the read that sends 100 Continue, the expected
  // output starts directly with the final reply.
  LambdaHandler handler([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  Exchange ex = serveOverMemory(std::vector<std::string>{head, "hello", kGet}, handler);
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\nok");
  EXPECT_EQ(ex.end, ConnectionEnd::kLinger);
  EXPECT_TRUE(ex.shutDown);
  // Only the head was taken in: "hello" and the request after it were left unread, which is what
  // the lingering close is for.
  EXPECT_EQ(ex.bytesRead, head.size());
}

TEST_F(ConnectionTest, ReadingAContinueBodySendsTheInterimResponseFirst) {
  std::string body;
  // The 100 Continue goes out at the moment the handler first reads. Once the five bytes are
  // consumed the connection is in step again, so the appended GET gets the second 200.
  Exchange ex = serve(
      "POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello" + kGet,
      [&](ResponseWriter&, Request& r) {
        char buf[16];
        Result<size_t> n = r.body->read(buf, sizeof buf);
        // The handler runs for the GET too, which has no body. Without the check for more than
        // zero bytes, that second run would overwrite "hello" with an empty string.
        if (n && *n > 0) body.assign(buf, *n);
      });
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(ex.output,
            "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: "
            "0\r\n\r\nHTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(ConnectionTest, SmallUnreadBodyIsDiscardedAndTheConnectionReused) {
  std::vector<std::string> paths;
  // The 100 unread bytes must be taken off the connection first, or they would be parsed as the
  // next request. The extra line break after the body is skipped as well, as it follows a POST.
  Exchange ex = serve("POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n" +
                          std::string(100, 'x') + "\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n",
                      [&](ResponseWriter&, Request& r) { paths.push_back(r.url.path); });
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(ex.idleAtEnd);
}

TEST_F(ConnectionTest, UnreadChunkedBodyIsDiscarded) {
  std::vector<std::string> paths;
  // Draining must go past the extension, the last chunk and the trailer up to the blank line that
  // ends it. If it stopped at the zero-size chunk, "Trailer: t" would be read as the next request
  // line.
  Exchange ex = serve(
      "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n"
      "Trailer: t\r\n\r\nGET /b HTTP/1.1\r\nHost: a\r\n\r\n",
      [&](ResponseWriter&, Request& r) { paths.push_back(r.url.path); });
  EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(ex.idleAtEnd);
}

// The rest of a malformed body may still be on its way: the connection lingers, so that the
// unread bytes do not turn the close into a reset that destroys the reply.
TEST_F(ConnectionTest, MalformedChunkedBodyClosesAfterTheResponse) {
  // After the five bytes of data, XX stands where the line break has to be. From there on nobody
  // can say where the body ends, so the GET behind it is not answered.
  Exchange ex = serve(
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n" +
          kGet,
      [](ResponseWriter&, Request&) {});
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ex.end, ConnectionEnd::kLinger);
  EXPECT_TRUE(ex.shutDown);
}

// The first stage reads at most 262,145 bytes; a declared body with 262,144 or more unread
// is not read at all, and over the allowance the connection lingers before it closes.
TEST_F(ConnectionTest, LeftoverBodyAllowanceBoundary) {
  const std::string overHead =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // The declared length and the number of bytes sent are separate, so that a body can be announced
  // without being delivered.
  auto post = [](size_t length, size_t sent) {
    return "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
           std::string(sent, 'x');
  };
  auto ignore = [](ResponseWriter&, Request&) {};
  // None of the body is sent: the decision comes from the declared length alone, and the reply
  // announces the close.
  Exchange ex = serve(post(262144, 0), ignore);
  EXPECT_EQ(ex.output, overHead);
  EXPECT_EQ(ex.end, ConnectionEnd::kLinger);
  EXPECT_TRUE(ex.shutDown);

  // One byte fewer is within the allowance. The body is drained, the connection kept and the
  // second request answered.
  ex = serve(post(262143, 262143) + kGet, ignore);
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(ex.idleAtEnd);

  // A chunked body does not declare its length, so the server has to read to find out. 40001 is
  // hexadecimal for 262,145, one byte more than 262,144, so the attempt is given up and the
  // connection closes as above.
  std::string chunked =
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n40001\r\n" +
      std::string(262145, 'x') + "\r\n0\r\n\r\n";
  ex = serve(chunked, ignore);
  EXPECT_EQ(ex.output, overHead);
  EXPECT_EQ(ex.end, ConnectionEnd::kLinger);
}

TEST_F(ConnectionTest, BodyAbandonedInTheSecondStageLingers) {
  // The handler asks to close, so the first stage reads nothing; the second stage drains at
  // most 262,144 bytes and gives up on the rest.
  Exchange ex = serve("POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n40001\r\n" +
                          std::string(262145, 'x') + "\r\n0\r\n\r\n",
                      [](ResponseWriter& w, Request&) { w.header().set("Connection", "close"); });
  // The handler's own Connection field stands before Date with its other fields, and the server
  // does not add a second one.
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(ex.end, ConnectionEnd::kLinger);
}

// The server answers "OPTIONS *" itself, without the handler. It drains a body of 4096 bytes and
// keeps the connection; 5000 bytes are not worth draining, so that reply says close and the
// connection lingers. This is far below the allowance for requests that reach a handler.
TEST_F(ConnectionTest, GeneralOptionsReply) {
  bool called = false;
  auto handler = [&](ResponseWriter&, Request&) { called = true; };
  Exchange ex = serve("OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", handler);
  EXPECT_EQ(ex.output, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  EXPECT_TRUE(ex.idleAtEnd);
  ex = serve("OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 4096\r\n\r\n" +
                 std::string(4096, 'x') + "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
             handler);
  EXPECT_TRUE(ex.idleAtEnd);
  ex = serve(
      "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
      handler);
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n");
  EXPECT_EQ(ex.end, ConnectionEnd::kLinger);
  EXPECT_FALSE(called);
}

TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  Exchange ex = serve("GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n",
                      [](ResponseWriter& w, Request& r) { (void)w.write(r.url.path); });
  // Both paths are two bytes long, so one head fits both replies. The handler echoes the path,
  // which shows that the order is that of the requests.
  const std::string one =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; "
      "charset=utf-8\r\n\r\n";
  EXPECT_EQ(ex.output, one + "/1" + one + "/2");
  EXPECT_EQ(ex.writes, 2u);  // one write per small response
}

TEST_F(ConnectionTest, LineBreaksAfterGetMakeABadRequest) {
  // Behind a GET the stray line break is taken for the start of the next request and refused. The
  // 400 is a fixed early reply with neither Date nor Content-Length, so its text ends with the
  // connection.
  Exchange ex = serve(kGet + "\r\n" + kGet, [](ResponseWriter&, Request&) {});
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\nHTTP/1.1 400 Bad "
            "Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 "
            "Bad Request");
  // The same line break behind a POST body is skipped, and the next request is served normally.
  ex = serve("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nx\r\n" + kGet,
             [](ResponseWriter&, Request&) {});
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n"
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(ConnectionTest, TooLargeHeadLingersAfterItsReply) {
  // The 2 MiB of input never reach the blank line that ends a head, so the refusal has to come
  // from the size alone. Input is still unread at that point, and a plain close could reset the
  // connection before the client has read the reply.
  Exchange ex =
      serve("GET / HTTP/1.1\r\nX: " + std::string(2 << 20, 'a'), [](ResponseWriter&, Request&) {});
  EXPECT_EQ(ex.output, earlyReplyBytes(Refusal::kHeadTooLarge));
  EXPECT_EQ(ex.end, ConnectionEnd::kLinger);
  EXPECT_TRUE(ex.shutDown);
}

TEST_F(ConnectionTest, IdleConnectionClosesSilentlyOnAPartialNextRequest) {
  // The input ends in the middle of a method name. As a request has already been served, this
  // counts as the client leaving an idle connection, so no 400 follows the first reply.
  Exchange ex = serve(kGet + "GE", [](ResponseWriter&, Request&) {});
  EXPECT_EQ(ex.output, "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(ex.end, ConnectionEnd::kClose);
}

TEST_F(ConnectionTest, Http2PrefaceGetsTheHandlersReplyAndCloses) {
  // The preface of HTTP/2 is passed to the handler like a request and answered as HTTP/1.1. The
  // connection must close afterwards, or the remaining "SM" would be parsed as another request.
  Exchange ex = serve("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
                      [](ResponseWriter& w, Request&) { w.writeHeader(400); });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: "
            "close\r\n\r\n");
  EXPECT_EQ(ex.end, ConnectionEnd::kClose);
}

// A file source: the first 512 bytes go through the response buffer for sniffing, the rest
// by sendfile straight to the transport.
// A file of the given size as a copy source that offers its descriptor for sendfile.
class TempFileSource final : public ByteSource {
 public:
  explicit TempFileSource(const std::string& content) {
    // mkstemp replaces the X characters in place, so the path has to be a writable array and not a
    // pointer to a literal. The name is removed right after opening; the file lives on through its
    // descriptor and leaves nothing behind, even if the test dies.
    char path[] = "/tmp/sitesrv-copy-XXXXXX";
    cursor_.fd = ::mkstemp(path);
    ::unlink(path);
    // A fatal assertion cannot be used in a constructor, so a short write is only recorded as a
    // failure and the test goes on.
    EXPECT_EQ(::write(cursor_.fd, content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
  }
  ~TempFileSource() override { ::close(cursor_.fd); }
  Result<size_t> read(char* buf, size_t n) override {
    // The write in the constructor left the descriptor's own position at the end of the file, so
    // reads go by the cursor's offset. It is the same cursor that fileCursor() hands out: what was
    // read here for sniffing is not sent a second time. At the end of the file pread gives 0,
    // which marks the end of the source.
    ssize_t got = ::pread(cursor_.fd, buf, n, cursor_.offset);
    if (got < 0) return Error::fromErrno(errno);
    cursor_.offset += got;
    return static_cast<size_t>(got);
  }
  FileCursor* fileCursor() override { return &cursor_; }

 private:
  FileCursor cursor_{-1, 0};
};

// What a test inspects after the exchange. The transport is kept here so that its counters and
// output outlive the connection. A count of -1 means that the copy failed or that the handler
// never ran.
struct CopyOutcome {
  int64_t copied = -1;
  MemoryTransport transport{{std::string(kGet)}};
};

// Serves one GET whose handler declares the file's length and copies the file.
void serveDeclaredCopy(const std::string& content, CopyOutcome& outcome) {
  TempFileSource source(content);
  LambdaHandler handler([&](ResponseWriter& w, Request&) {
    w.header().set("Content-Length", std::to_string(content.size()));
    Result<int64_t> n = w.copyFrom(source, static_cast<int64_t>(content.size()));
    outcome.copied = n ? *n : -1;
  });
  auto workspace = std::make_unique<Workspace>();
  ConnectionRecord record;
  Connection connection(outcome.transport, *workspace, handler, record);
  EXPECT_EQ(connection.serve(), ConnectionEnd::kIdle);
}

TEST_F(ConnectionTest, CopyFromFileMovesTheRestBySendfile) {
  std::string content(100000, 'z');
  CopyOutcome outcome;
  serveDeclaredCopy(content, outcome);
  EXPECT_EQ(outcome.copied, 100000);
  // Of the 100,000 bytes, 512 were read for sniffing; a single sendfile call moves the other
  // 99,488.
  EXPECT_EQ(outcome.transport.sendfiles, 1u);
  EXPECT_EQ(testing::maskDate(outcome.transport.output),
            "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nDate: <date>\r\nContent-Type: "
            "text/plain; charset=utf-8\r\n\r\n" +
                content);
}

// With 10,000 bytes the file's descriptor is not used for sending: the content is read into memory
// behind the head, and both leave in one write.
TEST_F(ConnectionTest, CopyFromSmallDeclaredFileLeavesWithTheHeadInOneWrite) {
  std::string content(10000, 'z');
  CopyOutcome outcome;
  serveDeclaredCopy(content, outcome);
  EXPECT_EQ(outcome.copied, 10000);
  EXPECT_EQ(outcome.transport.sendfiles, 0u);
  EXPECT_EQ(outcome.transport.writes, 1u);
  EXPECT_EQ(testing::maskDate(outcome.transport.output),
            "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\nDate: <date>\r\nContent-Type: "
            "text/plain; charset=utf-8\r\n\r\n" +
                content);
}

TEST_F(ConnectionTest, CopyFromWithoutLengthIsChunkedThroughWrite) {
  // A source that offers no descriptor. It gives its bytes out from the front and erases them, so
  // it is empty after one copy and must be refilled before the next; an empty string returns 0,
  // the end of the source.
  struct StringSource final : ByteSource {
    std::string data;
    Result<size_t> read(char* buf, size_t n) override {
      size_t take = std::min(n, data.size());
      data.copy(buf, take);
      data.erase(0, take);
      return take;
    }
  };
  StringSource source;
  source.data = std::string(600, 'q');
  Exchange ex = serve(kGet, [&](ResponseWriter& w, Request&) { (void)w.copyFrom(source); });
  // The first read takes 512 bytes for sniffing, and they leave as chunk 200, hexadecimal for 512.
  // The remaining 88 bytes follow as chunk 58. The body is chunked although 600 bytes written in
  // one go would have been few enough for a Content-Length.
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\n200\r\n" +
                std::string(512, 'q') + "\r\n58\r\n" + std::string(88, 'q') + "\r\n0\r\n\r\n");
  // This source ends within the bytes read for sniffing, so the whole length is known before the
  // head leaves and can be stated.
  source.data = std::string(100, 'q');
  ex = serve(kGet, [&](ResponseWriter& w, Request&) { (void)w.copyFrom(source); });
  EXPECT_EQ(ex.output,
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 100\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n" +
                std::string(100, 'q'));
}

// Memory that runs out while a head is read ends that connection, not the process, and the
// workspace serves the next connection. The failing read stands in for the allocation: the
// failure leaves the reader the same way from either.
TEST_F(ConnectionTest, AllocationFailureWhileReadingAHeadClosesOnlyThatConnection) {
  class FailingTransport final : public Transport {
   public:
    Result<size_t> read(char* buf, size_t n) override {
      // The first read delivers complete field lines but not the blank line that ends the head, so
      // the server has to read again and meets the failure with a request half taken in.
      if (reads_++ > 0) throw std::bad_alloc();
      std::string_view start = "GET / HTTP/1.1\r\nHost: a\r\nX-A: b\r\n";
      size_t take = std::min(n, start.size());
      start.copy(buf, take);
      return take;
    }
    Status writeAll(std::string_view bytes) override {
      written.append(bytes);
      return {};
    }
    Status writevAll(struct iovec*, int) override { return {}; }
    Result<size_t> sendfile(std::string_view, int, int64_t&, size_t) override { return size_t{0}; }
    void shutdownWrite() override {}
    std::string written;

   private:
    int reads_ = 0;
  };
  LambdaHandler handler([](ResponseWriter& w, Request&) { (void)w.write("ok"); });
  auto workspace = std::make_unique<Workspace>();
  ConnectionRecord record;
  FailingTransport failing;
  Connection broken(failing, *workspace, handler, record);
  EXPECT_EQ(broken.serve(), ConnectionEnd::kClose);
  // No request was complete, so there is nothing to answer and the connection closes without a
  // byte.
  EXPECT_EQ(failing.written, "");

  MemoryTransport next({kGet});
  ConnectionRecord nextRecord;
  // A new transport and record, but the same workspace: anything the broken head left in it, such
  // as its buffered bytes or its X-A field, would show up in this exchange.
  Connection served(next, *workspace, handler, nextRecord);
  EXPECT_EQ(served.serve(), ConnectionEnd::kIdle);
  EXPECT_EQ(testing::maskDate(next.output),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nok");
}

// A large head's storage goes back once its request is done; the workspace keeps only what a
// common request needs.
TEST_F(ConnectionTest, LargeHeadStorageIsGivenBackAfterTheRequest) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 100000; ++i)
    head += "a:b\r\n";
  size_t fields = 0;
  LambdaHandler handler([&](ResponseWriter&, Request& r) { fields = r.header.size(); });
  auto workspace = std::make_unique<Workspace>();
  ConnectionRecord record;
  MemoryTransport transport({head + "\r\n"});
  Connection connection(transport, *workspace, handler, record);
  EXPECT_EQ(connection.serve(), ConnectionEnd::kIdle);
  // Only the repeated lines are counted: the Host line is not among the header's fields. At five
  // bytes each they make a head of about 500,000 bytes, which is still accepted.
  EXPECT_EQ(fields, 100000u);
  EXPECT_EQ(workspace->request.header.storageBytes(), 0u);
}

TEST_F(ConnectionTest, FailedSocketWriteFailsLaterWritesAndClosesTheConnection) {
  std::vector<std::string> errors;
  LambdaHandler handler([&](ResponseWriter& w, Request&) {
    for (int i = 0; i < 3; ++i) {
      // Each write is larger than the write buffer, so it cannot be held back and meets the broken
      // transport at once, which lets the handler see the error. The later writes must report the
      // same error.
      Result<size_t> n = w.write(std::string(kWriteBufferSize + 1000, 'a'));
      if (!n) errors.push_back(n.error().text);
    }
  });
  MemoryTransport transport({kGet + kGet});
  transport.failWrites = true;
  auto workspace = std::make_unique<Workspace>();
  ConnectionRecord record;
  Connection connection(transport, *workspace, handler, record);
  EXPECT_EQ(connection.serve(), ConnectionEnd::kClose);
  // Exactly three errors also show that the handler ran once: had the pipelined request been
  // served, there would be three more.
  EXPECT_EQ(errors, (std::vector<std::string>{"broken pipe", "broken pipe", "broken pipe"}));
}

}  // namespace
}  // namespace sitesrv::server
