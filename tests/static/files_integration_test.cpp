// Regular files and the error replies of the tree, through the server and the route table.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <ostream>
#include <string>

#include "static/open_file.h"
#include "static/served_tree.h"
#include "support/file_modes.h"

namespace sitesrv::staticfiles::integration {
namespace {

// The head of a whole-file answer: the handler's fields in byte order of name, then Date.
std::string fileHead(std::string_view length, std::string_view type,
                     std::string_view status = "200 OK", std::string_view version = "HTTP/1.1") {
  std::string head;
  head.append(version).append(" ").append(status).append("\r\n");
  head.append("Accept-Ranges: bytes\r\n");
  head.append("Content-Length: ").append(length).append("\r\n");
  head.append("Content-Type: ").append(type).append("\r\n");
  head.append("Last-Modified: ").append(kFileDate).append("\r\n");
  head.append("Date: <date>\r\n");
  return head;
}

// The error reply as a client sees it.
std::string errorResponse(std::string_view status, std::string_view text) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\n");
  out.append("Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n");
  out.append("Date: <date>\r\nContent-Length: ").append(std::to_string(text.size() + 1));
  out.append("\r\n\r\n").append(text).append("\n");
  return out;
}

using FilesTest = ServedTree;

struct TypeCase {
  const char* name;
  const char* file;
  std::string bytes;
  const char* type;
};

void PrintTo(const TypeCase& c, std::ostream* os) {
  *os << c.file;
}

class FileTypeTest : public ServedTree, public ::testing::WithParamInterface<TypeCase> {};

TEST_P(FileTypeTest, SendsTheFileWithItsTypeAndDateInComposedOrder) {
  const TypeCase& c = GetParam();
  file(c.file, c.bytes);
  ClientResponse got = get("/static/" + std::string(c.file));
  ASSERT_TRUE(got.complete);
  EXPECT_EQ(maskDate(got.raw), fileHead(std::to_string(c.bytes.size()), c.type) + "\r\n" + c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FileTypeTest,
    ::testing::Values(
        TypeCase{"Text", "abc.txt", "abc", "text/plain; charset=utf-8"},
        TypeCase{"UpperCaseExtension", "style.CSS", "p{}", "text/css; charset=utf-8"},
        TypeCase{"LastExtensionCounts", "archive.tar.gz", "\x1f\x8b\x08", "application/gzip"},
        TypeCase{"WebmIsAudio", "clip.webm", "\x1a\x45\xdf\xa3", "audio/webm"},
        TypeCase{"DotFileIsAllExtension", ".hidden", "<html>", "text/html; charset=utf-8"},
        TypeCase{"SniffedText", "notes", "just words", "text/plain; charset=utf-8"},
        TypeCase{"SniffedPng", "picture", "\x89PNG\r\n\x1a\n....", "image/png"},
        TypeCase{"SniffedBinary", "blob", std::string("ab\0cd", 5), "application/octet-stream"},
        TypeCase{"EmptySniffedFromNothing", "empty", "", "text/plain; charset=utf-8"}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

TEST_F(FilesTest, AnswersEveryMethodWithTheFileAndHeadWithoutTheBody) {
  file("abc.txt", "abc");
  const std::string whole = fileHead("3", "text/plain; charset=utf-8") + "\r\nabc";
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "BREW"}) {
    ClientResponse got = fetch(request("/static/abc.txt", "", method));
    EXPECT_EQ(maskDate(got.raw), whole) << method;
  }
  RawClient client(port());
  ASSERT_TRUE(client.send(request("/static/abc.txt", "", "HEAD")));
  ClientResponse head = client.readResponse(/*noBody=*/true);
  EXPECT_EQ(maskDate(head.raw), fileHead("3", "text/plain; charset=utf-8") + "\r\n");
  // No stray body bytes: the next answer on the connection starts where the head ended.
  ASSERT_TRUE(client.send(request("/static/abc.txt")));
  EXPECT_EQ(maskDate(client.readResponse().raw), whole);
}

// The tree never reads a request body; the server discards it, and the next request on the
// connection is read from where the body ended.
TEST_F(FilesTest, AnswersAPostWithABodyAndReadsTheNextRequestAfterIt) {
  file("abc.txt", "abc");
  const std::string whole = fileHead("3", "text/plain; charset=utf-8") + "\r\nabc";
  RawClient client(port());
  ASSERT_TRUE(
      client.send(request("/static/abc.txt", "Content-Length: 11\r\n", "POST") + "GET /x HTTP"));
  EXPECT_EQ(maskDate(client.readResponse().raw), whole);
  ASSERT_TRUE(client.send(request("/static/abc.txt")));
  EXPECT_EQ(maskDate(client.readResponse().raw), whole);
}

// A file past the response buffer sends its head while the handler still runs; the unread
// body must be gone from the connection before then.
TEST_F(FilesTest, DiscardsTheUnreadBodyOfAPostBeforeALargeFile) {
  const std::string large = patternBytes(70 * 1024);
  file("large.bin", large);
  file("abc.txt", "abc");
  RawClient client(port());
  ASSERT_TRUE(client.send(request("/static/large.bin", "Content-Length: 1000\r\n", "POST") +
                          std::string(1000, 'b')));
  ClientResponse got = client.readResponse();
  EXPECT_EQ(maskDate(got.head),
            fileHead(std::to_string(large.size()), "application/octet-stream") + "\r\n");
  EXPECT_TRUE(got.body == large);
  ASSERT_TRUE(client.send(request("/static/abc.txt")));
  EXPECT_EQ(client.readResponse().body, "abc");
}

// The tree never asks for the body, so no 100 Continue goes out, and the connection ends after
// the answer. The server still takes the body the client sends when it tires of waiting, as
// clients do, before it closes.
TEST_F(FilesTest, AnswersAPostThatExpectsContinueWithoutAskingForTheBody) {
  file("abc.txt", "abc");
  RawClient client(port());
  ASSERT_TRUE(client.send(
      request("/static/abc.txt", "Content-Length: 5\r\nExpect: 100-continue\r\n", "POST")));
  EXPECT_EQ(maskDate(client.readResponse().raw),
            fileHead("3", "text/plain; charset=utf-8") + "Connection: close\r\n\r\nabc");
  ASSERT_TRUE(client.send("hello"));
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(FilesTest, IgnoresTheQueryOfAFileUrl) {
  file("abc.txt", "abc");
  EXPECT_EQ(maskDate(get("/static/abc.txt?v=2&x").raw),
            fileHead("3", "text/plain; charset=utf-8") + "\r\nabc");
}

// Both sizes lie past the 2,048-byte response buffer, the larger far past what one sendfile
// call or one socket buffer takes: each must arrive whole, framed by the file's own length
// and never chunked, with the connection ready for the next request.
TEST_F(FilesTest, SendsLargeFilesWholeOnAConnectionThatStaysOpen) {
  const std::string medium = patternBytes(2049);
  const std::string large = patternBytes(300 * 1024 + 7);
  file("medium.bin", medium);
  file("large.bin", large);
  file("abc.txt", "abc");
  RawClient client(port());
  for (const std::string* bytes : {&medium, &large}) {
    std::string name = bytes == &medium ? "medium.bin" : "large.bin";
    ASSERT_TRUE(client.send(request("/static/" + name)));
    ClientResponse got = client.readResponse();
    ASSERT_TRUE(got.complete) << name;
    EXPECT_EQ(maskDate(got.head),
              fileHead(std::to_string(bytes->size()), "application/octet-stream") + "\r\n");
    EXPECT_TRUE(got.body == *bytes) << name << ": " << got.body.size() << " bytes";
  }
  ASSERT_TRUE(client.send(request("/static/abc.txt")));
  EXPECT_EQ(maskDate(client.readResponse().raw),
            fileHead("3", "text/plain; charset=utf-8") + "\r\nabc");
}

// Sizes on both sides of the sniffing window, the response buffer, the connection's write
// buffer and one 64 KiB step, one after another on one connection: each body is framed by
// its exact length, whichever way it leaves.
TEST_F(FilesTest, SendsFilesOfEverySizeAroundTheBufferEdgesWhole) {
  const size_t sizes[] = {1,    511,  512,  513,   2047,  2048, 2049,
                          4095, 4096, 4097, 65535, 65536, 65537};
  for (size_t size : sizes)
    file("f" + std::to_string(size) + ".bin", patternBytes(size));
  RawClient client(port());
  for (size_t size : sizes) {
    ASSERT_TRUE(client.send(request("/static/f" + std::to_string(size) + ".bin")));
    ClientResponse got = client.readResponse();
    ASSERT_TRUE(got.complete) << size;
    EXPECT_EQ(maskDate(got.head),
              fileHead(std::to_string(size), "application/octet-stream") + "\r\n");
    EXPECT_TRUE(got.body == patternBytes(size)) << size;
  }
}

// Sniffing reads the first 512 bytes; the file must be sent from its start all the same.
TEST_F(FilesTest, SendsALargeFileWithoutExtensionWholeAfterSniffingIt) {
  std::string text;
  while (text.size() < 100 * 1024)
    text += "line " + std::to_string(text.size()) + "\n";
  file("novel", text);
  ClientResponse got = get("/static/novel");
  ASSERT_TRUE(got.complete);
  EXPECT_EQ(maskDate(got.head),
            fileHead(std::to_string(text.size()), "text/plain; charset=utf-8") + "\r\n");
  EXPECT_TRUE(got.body == text) << got.body.size() << " bytes";
}

// Requests sent back to back before any answer: each answer starts where the one before ended,
// the large one leaving by sendfile included.
TEST_F(FilesTest, AnswersPipelinedRequestsInOrder) {
  const std::string large = patternBytes(150 * 1024);
  file("large.bin", large);
  file("abc.txt", "abc");
  RawClient client(port());
  ASSERT_TRUE(client.send(request("/static/abc.txt") + request("/static/large.bin") +
                          request("/static/large.bin", "Range: bytes=0-1,5-6\r\n") +
                          request("/static/abc.txt", "", "HEAD") + request("/static/abc.txt")));
  EXPECT_EQ(client.readResponse().body, "abc");
  EXPECT_TRUE(client.readResponse().body == large);
  EXPECT_EQ(client.readResponse().status, 206);
  EXPECT_EQ(maskDate(client.readResponse(/*noBody=*/true).raw),
            fileHead("3", "text/plain; charset=utf-8") + "\r\n");
  EXPECT_EQ(maskDate(client.readResponse().raw),
            fileHead("3", "text/plain; charset=utf-8") + "\r\nabc");
}

TEST_F(FilesTest, AnswersHeadOnALargeFileWithTheLengthAndNoBody) {
  file("large.bin", patternBytes(100 * 1024));
  file("abc.txt", "abc");
  RawClient client(port());
  ASSERT_TRUE(client.send(request("/static/large.bin", "", "HEAD")));
  EXPECT_EQ(maskDate(client.readResponse(/*noBody=*/true).raw),
            fileHead("102400", "application/octet-stream") + "\r\n");
  ASSERT_TRUE(client.send(request("/static/abc.txt")));
  EXPECT_EQ(maskDate(client.readResponse().raw),
            fileHead("3", "text/plain; charset=utf-8") + "\r\nabc");
}

// The file's own length lets an HTTP/1.0 client keep the connection it asked to keep.
TEST_F(FilesTest, KeepsAnHttp10ConnectionAliveWhenAskedAndClosesItOtherwise) {
  file("abc.txt", "abc");
  RawClient kept(port());
  const std::string keepAlive = "GET /static/abc.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_TRUE(kept.send(keepAlive));
  EXPECT_EQ(maskDate(kept.readResponse().raw),
            fileHead("3", "text/plain; charset=utf-8", "200 OK", "HTTP/1.0") +
                "Connection: keep-alive\r\n\r\nabc");
  ASSERT_TRUE(kept.send(keepAlive));
  EXPECT_EQ(kept.readResponse().body, "abc");

  RawClient closed(port());
  ASSERT_TRUE(closed.send("GET /static/abc.txt HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(maskDate(closed.readUntilClose()),
            fileHead("3", "text/plain; charset=utf-8", "200 OK", "HTTP/1.0") + "\r\nabc");
}

struct PathCase {
  const char* name;
  std::string target;
  std::string response;  // date masked
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << ::testing::PrintToString(c.target);
}

class FilePathTest : public ServedTree, public ::testing::WithParamInterface<PathCase> {};

// The site: static/abc.txt, static/sub/x.txt and static/loop, a symbolic link to itself.
TEST_P(FilePathTest, MapsTheDecodedPathOrRefusesIt) {
  file("abc.txt", "abc");
  file("sub/x.txt", "x");
  std::filesystem::create_symlink("loop", path("loop"));
  EXPECT_EQ(maskDate(get(GetParam().target).raw), GetParam().response);
}

const std::string kNotFound = errorResponse("404 Not Found", "404 page not found");
const std::string kAbc = fileHead("3", "text/plain; charset=utf-8") + "\r\nabc";

INSTANTIATE_TEST_SUITE_P(
    Paths, FilePathTest,
    ::testing::Values(
        PathCase{"Missing", "/static/missing.txt", kNotFound},
        PathCase{"MissingDirectory", "/static/nodir/x.txt", kNotFound},
        PathCase{"ThroughARegularFile", "/static/abc.txt/x", kNotFound},
        PathCase{"DeepThroughARegularFile", "/static/sub/x.txt/y/z", kNotFound},
        // The route table hands this one over, but the client did not name the prefix as such.
        PathCase{"EscapedPrefixLetter", "/stat%69c/abc.txt", kNotFound},
        PathCase{"EscapedPrefixSlash", "/static%2Fabc.txt",
                 "HTTP/1.1 200 OK\r\n"
                 "Date: <date>\r\n"
                 "Content-Length: 5\r\n"
                 "Content-Type: text/plain; "
                 "charset=utf-8\r\n\r\nhome\n"},
        PathCase{"EscapedLetterBelowThePrefix", "/static/%61bc.txt", kAbc},
        PathCase{"EscapedSlashBelowThePrefix", "/static/sub%2Fx.txt",
                 fileHead("1", "text/plain; charset=utf-8") + "\r\nx"},
        PathCase{"EscapedDotsCannotClimb", "/static/%2E%2E/%2e%2e/abc.txt", kAbc},
        PathCase{"QueryIgnored", "/static/abc.txt?x=/../y", kAbc},
        PathCase{"InvalidUtf8", "/static/%FF.txt", kNotFound},
        PathCase{"NulByte", "/static/abc.txt%00", kNotFound},
        PathCase{"SymbolicLinkLoop", "/static/loop",
                 errorResponse("500 Internal Server Error", "500 Internal Server Error")},
        PathCase{"NameLongerThanTheFileSystemAllows", "/static/" + std::string(NAME_MAX + 1, 'n'),
                 errorResponse("500 Internal Server Error", "500 Internal Server Error")}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST_F(FilesTest, AnswersATreeRootThatIsARegularFileWithTraversalFailure) {
  std::filesystem::remove("static");
  site_.writeFile("static", "not a directory");
  EXPECT_EQ(
      maskDate(get("/static/").raw),
      errorResponse("500 Internal Server Error", "http: attempting to traverse a non-directory"));
  EXPECT_EQ(maskDate(get("/static/x").raw), kNotFound);
}

TEST_F(FilesTest, AnswersNotFoundWithoutATreeButStillRedirectsIndexNames) {
  std::filesystem::remove("static");
  EXPECT_EQ(maskDate(get("/static/").raw), kNotFound);
  EXPECT_EQ(maskDate(get("/static/a/b.txt").raw), kNotFound);
  EXPECT_EQ(maskDate(get("/static/a/index.html").raw),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: ./\r\nDate: <date>\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST_F(FilesTest, ServesAFileOutsideTheTreeThroughASymbolicLink) {
  site_.writeFile("outside.txt", "out");
  setTime("outside.txt", kFileSeconds, 0);
  std::filesystem::create_symlink("../outside.txt", path("link.txt"));
  EXPECT_EQ(maskDate(get("/static/link.txt").raw),
            fileHead("3", "text/plain; charset=utf-8") + "\r\nout");
}

TEST_F(FilesTest, ServesAChangedFileFromTheNextRequestOn) {
  file("abc.txt", "abc");
  EXPECT_EQ(get("/static/abc.txt").body, "abc");
  file("abc.txt", "changed");
  EXPECT_EQ(maskDate(get("/static/abc.txt").raw),
            fileHead("7", "text/plain; charset=utf-8") + "\r\nchanged");
}

// Root reads every file whatever its mode, so the server runs in a child that gave up the
// capabilities that allow it; the test talks to it from here. The child serves until the
// test closes the pipe it waits on.
class UnreadableFilesTest : public ::testing::Test {
 protected:
  // The child's port, or 0 when it could not drop the capabilities.
  int startServerWithoutFileModeOverride() {
    int toParent[2], toChild[2];
    if (::pipe2(toParent, O_CLOEXEC) != 0 || ::pipe2(toChild, O_CLOEXEC) != 0) return 0;
    File portReader(toParent[0]), portWriter(toParent[1]);
    File doneReader(toChild[0]);
    done_ = File(toChild[1]);
    child_ = ::fork();
    if (child_ == 0) {
      done_ = File();  // the child's copy of the parent's end would keep its wait from ending
      serveInChild(portWriter.get(), doneReader.get());
    }
    doneReader = File();
    int port = 0;
    portWriter = File();  // so that a child that died early reads as end of file here
    if (::read(portReader.get(), &port, sizeof port) != sizeof port) port = 0;
    return port;
  }
  ~UnreadableFilesTest() override {
    if (child_ <= 0) return;
    done_ = File();
    int status = 0;
    ::waitpid(child_, &status, 0);
  }

  // Runs in the child: serves until the parent closes its end of `doneFd`, then ends with
  // _exit, which tears nothing down and reports nothing to the parent's test.
  [[noreturn]] static void serveInChild(int portFd, int doneFd) {
    int port = 0;
    if (sitesrv::testing::dropFileModeOverride()) {
      server::RouteTable routes;
      mountSite(routes);
      sitesrv::testing::TestServer running(routes);
      port = running.port();
      (void)!::write(portFd, &port, sizeof port);
      char c;
      (void)!::read(doneFd, &c, 1);
      ::_exit(0);
    }
    (void)!::write(portFd, &port, sizeof port);
    ::_exit(0);
  }

  sitesrv::testing::TempSite site_;
  pid_t child_ = -1;
  File done_;
};

TEST_F(UnreadableFilesTest, AnswersForbiddenForUnreadableEntriesAndListsPastAnUnreadableIndex) {
  site_.writeFile("static/secret.txt", "s");
  site_.writeFile("static/locked/x.txt", "x");
  site_.writeFile("static/docs/index.html", "i");
  setTime("static/docs", kFileSeconds, 0);
  namespace fs = std::filesystem;
  fs::permissions("static/secret.txt", fs::perms::none);
  fs::permissions("static/docs/index.html", fs::perms::none);
  fs::permissions("static/locked", fs::perms::none);
  int port = startServerWithoutFileModeOverride();
  if (port == 0) GTEST_SKIP() << "cannot drop CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH here";

  const std::string forbidden = errorResponse("403 Forbidden", "403 Forbidden");
  for (const char* target : {"/static/secret.txt", "/static/locked/x.txt", "/static/locked/"}) {
    RawClient client(port);
    ASSERT_TRUE(client.send(request(target)));
    EXPECT_EQ(maskDate(client.readResponse().raw), forbidden) << target;
  }
  RawClient client(port);
  ASSERT_TRUE(client.send(request("/static/docs/")));
  const std::string page =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
      "<a href=\"index.html\">index.html</a>\n</pre>\n";
  EXPECT_EQ(maskDate(client.readResponse().raw),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nLast-Modified: " +
                std::string(kFileDate) + "\r\nDate: <date>\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\n\r\n" + page);
  fs::permissions("static/locked", fs::perms::owner_all);
}

}  // namespace
}  // namespace sitesrv::staticfiles::integration
