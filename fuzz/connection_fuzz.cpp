// Any bytes, in pieces whose size the input chooses, through one whole connection: the real
// request reader, the site's route table and its handlers against a small site, on a task of a
// runtime as in production. Nothing may crash or be logged, no head may take more of the
// stream than the read limit, and the output must be well-formed HTTP/1.1 responses: a status
// line, field lines, and a body framed by exactly one of Content-Length, chunked coding or
// the end of the connection, nothing after a response that ends the connection.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "base/numbers.h"
#include "http/tokens.h"
#include "routes/site_routes.h"
#include "runtime/runtime.h"
#include "server/connection.h"
#include "server/request_reader.h"
#include "server/response.h"
#include "server/route_table.h"
#include "server/server_log.h"
#include "support/file_bytes.h"

namespace {

using namespace sitesrv;
using namespace sitesrv::server;

// In flood mode the input is followed by this many bytes of 'a': a head that never ends, or a
// body that is never complete. Beyond the limits below a reader that takes it all is at fault.
constexpr size_t kFloodBytes = 4 << 20;
// What a connection may take of the flood: one head up to the read limit, one body drained up
// to the leftover-body allowance, and a read buffer of slack for each.
constexpr size_t kFloodAllowance =
    kHeadReadLimit + (kLeftoverBodyAllowance + 1) + 2 * kConnectionBufferSize;

[[noreturn]] void fail(const char* what, std::string_view output, size_t at) {
  std::fprintf(stderr, "connection_fuzz: %s at byte %zu of the output:\n%.*s\n", what, at,
               static_cast<int>(std::min<size_t>(output.size(), 4096)), output.data());
  std::abort();
}

class FuzzTransport final : public Transport {
 public:
  FuzzTransport(std::string_view data, size_t pieceSize, bool flood)
      : data_(data), pieceSize_(pieceSize), flood_(flood ? kFloodBytes : 0) {}

  Result<size_t> read(char* buf, size_t n) override {
    size_t take = std::min(n, pieceSize_);
    if (!data_.empty()) {
      take = std::min(take, data_.size());
      data_.copy(buf, take);
      data_.remove_prefix(take);
    } else {
      take = std::min(take, flood_);
      std::fill_n(buf, take, 'a');
      flood_ -= take;
      floodTaken += take;
    }
    return take;
  }
  Status writeAll(std::string_view bytes) override {
    output.append(bytes);
    return {};
  }
  Status writevAll(struct iovec* iov, int count) override {
    for (int i = 0; i < count; ++i)
      output.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return {};
  }
  Result<size_t> sendfile(std::string_view lead, int fileFd, int64_t& offset,
                          size_t count) override {
    output.append(lead);
    return testing::appendFileBytes(output, fileFd, offset, count);
  }
  void shutdownWrite() override {}

  std::string output;
  size_t floodTaken = 0;

 private:
  std::string_view data_;
  size_t pieceSize_;
  size_t flood_;
};

// Tags every routed response with its request's method, so that the checker knows which
// responses answer HEAD and carry no body. Responses the server makes itself (early replies,
// the 417, OPTIONS *) are never for HEAD, or end the connection.
class MethodTag final : public Handler {
 public:
  explicit MethodTag(Handler& next) : next_(next) {}
  void serve(ResponseWriter& w, Request& r) override {
    w.header().set("X-Method", r.method);
    next_.serve(w, r);
  }

 private:
  Handler& next_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

struct Head {
  int status = 0;
  bool http11 = false;
  bool head = false;  // the response to a HEAD request
  int contentLengths = 0;
  uint64_t contentLength = 0;
  bool chunked = false;
  bool transferEncoding = false;
  bool close = false;      // "Connection: close"
  bool keepAlive = false;  // "Connection: keep-alive"
};

// Reads one line ending in CR LF from `at`; a bare CR or LF inside is malformed.
std::string_view takeLine(std::string_view out, size_t& at, const char* what) {
  size_t end = out.find("\r\n", at);
  if (end == std::string_view::npos) fail(what, out, at);
  std::string_view line = out.substr(at, end - at);
  if (line.find_first_of("\r\n") != std::string_view::npos) fail("bare CR or LF", out, at);
  at = end + 2;
  return line;
}

Head readHead(std::string_view out, size_t& at) {
  Head h;
  std::string_view line = takeLine(out, at, "status line without CR LF");
  if (line.size() < 13 || line.substr(0, 7) != "HTTP/1." || (line[7] != '0' && line[7] != '1') ||
      line[8] != ' ' || line[12] != ' ') {
    fail("malformed status line", out, at);
  }
  std::optional<uint64_t> code = parseDecimal(line.substr(9, 3));
  if (!code || *code < 100) fail("malformed status code", out, at);
  h.status = static_cast<int>(*code);
  h.http11 = line[7] == '1';
  for (;;) {
    line = takeLine(out, at, "field line without CR LF");
    if (line.empty()) return h;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) fail("field line without a name", out, at);
    std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!http::isTokenChar(static_cast<unsigned char>(c))) fail("invalid field name", out, at);
    }
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) fail("control byte in a field value", out, at);
    }
    if (equalsIgnoringCase(name, "Content-Length")) {
      std::optional<uint64_t> n = parseDecimal(value);
      if (!n) fail("malformed Content-Length", out, at);
      ++h.contentLengths;
      h.contentLength = *n;
    } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
      if (h.transferEncoding || value != "chunked") fail("unexpected Transfer-Encoding", out, at);
      h.transferEncoding = h.chunked = true;
    } else if (equalsIgnoringCase(name, "Connection")) {
      h.close = h.close || equalsIgnoringCase(value, "close");
      h.keepAlive = h.keepAlive || equalsIgnoringCase(value, "keep-alive");
    } else if (name == "X-Method") {
      h.head = value == "HEAD";
    }
  }
}

// RFC 9112 7.1: chunk sizes in hex, each chunk and the last one ended by CR LF, no trailers.
void skipChunkedBody(std::string_view out, size_t& at) {
  for (;;) {
    std::string_view line = takeLine(out, at, "chunk size line without CR LF");
    std::optional<uint64_t> size = parseHex(line);
    if (!size) fail("malformed chunk size", out, at);
    if (*size == 0) break;
    if (out.size() - at < *size + 2) fail("chunk cut short", out, at);
    at += *size;
    if (out.substr(at, 2) != "\r\n") fail("chunk data not followed by CR LF", out, at);
    at += 2;
  }
  if (!takeLine(out, at, "no end of the chunked body").empty()) fail("trailer field", out, at);
}

// Checks the whole output; `endedIdle` tells that the connection was kept for another request.
void checkResponses(std::string_view out, bool endedIdle) {
  size_t at = 0;
  bool lastEnds = false;
  while (at < out.size()) {
    if (lastEnds) fail("a response after one that ends the connection", out, at);
    Head h = readHead(out, at);
    if (h.contentLengths > 1) fail("several Content-Length fields", out, at);
    if (h.chunked && h.contentLengths > 0) fail("Content-Length with chunked", out, at);
    if (h.chunked && !h.http11) fail("chunked coding in an HTTP/1.0 response", out, at);
    bool interim = h.status < 200;
    bool noBody = interim || h.status == 204 || h.status == 304 || h.head;
    bool closeDelimited = false;
    if (noBody) {
      if (interim && (h.contentLengths > 0 || h.chunked)) fail("framing on a 1xx", out, at);
    } else if (h.chunked) {
      skipChunkedBody(out, at);
    } else if (h.contentLengths == 1) {
      if (out.size() - at < h.contentLength) fail("body shorter than Content-Length", out, at);
      at += h.contentLength;
    } else {
      closeDelimited = true;
      at = out.size();
    }
    lastEnds = !interim && (h.close || closeDelimited || (!h.http11 && !h.keepAlive));
  }
  if (lastEnds && endedIdle) fail("connection kept after a response that ends it", out, at);
}

struct Site {
  std::filesystem::path root;
  RouteTable routes;
  std::unique_ptr<MethodTag> tag;
  std::unique_ptr<runtime::Runtime> runtime;
  int rootDir = -1;
  int startDir = -1;
};

Site* site = nullptr;

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A small site: a page that uses the template language, robots, a file large enough for
// ranges and sendfile, a directory with an index and one with a listing.
void makeSite() {
  char pattern[] = "/tmp/sitesrv-connection-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  site = new Site;
  site->root = pattern;
  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(site->root);
  writeFile("templates/home.html",
            "<!DOCTYPE html><title>{{printf \"%s %d\" \"home\" 7}}</title>"
            "{{with .}}{{.}}{{else}}<p>empty</p>{{end}}{{/* done */}}\n");
  writeFile("templates/robots.txt", "User-agent: *\nDisallow:\n");
  std::string big;
  for (int i = 0; i < 300; ++i)
    big += "line " + std::to_string(i) + " of the file\n";
  writeFile("static/big.txt", big);
  writeFile("static/style.css", "body { color: black; }\n");
  writeFile("static/docs/index.html", "<p>docs</p>\n");
  writeFile("static/list/a b.txt", "a\n");
  writeFile("static/list/sub/c.bin", std::string("\0\1\2", 3));
  std::filesystem::current_path(previous);
  site->rootDir = ::open(site->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  site->startDir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (site->rootDir < 0 || site->startDir < 0) std::abort();
  if (!routes::registerSiteRoutes(site->routes).ok()) std::abort();
  site->tag = std::make_unique<MethodTag>(site->routes);
  site->runtime = std::make_unique<runtime::Runtime>(1);
  std::atexit([] { std::filesystem::remove_all(site->root); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setLogSink([](std::string_view line) {
    std::fprintf(stderr, "connection_fuzz: unexpected log line: %.*s\n",
                 static_cast<int>(line.size()), line.data());
    std::abort();
  });
  makeSite();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t pieceSize = static_cast<size_t>(data[0] % 64) + 1;
  bool flood = (data[0] & 0xc0) == 0xc0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  FuzzTransport transport(input, pieceSize, flood);
  bool endedIdle = false;
  // The handlers read the site relative to the working directory; libFuzzer's own paths are
  // relative to the one it was started in.
  if (::fchdir(site->rootDir) != 0) std::abort();
  std::promise<void> done;
  site->runtime->post([&] {
    {  // everything of the connection is gone before the input counts as done
      auto workspace = std::make_unique<Workspace>();
      ConnectionRecord record;
      record.remoteAddr = "192.0.2.1:1";
      Connection connection(transport, *workspace, *site->tag, record);
      while (connection.serve() == ConnectionEnd::kIdle) {
        if (!connection.awaitNextRequest()) {
          endedIdle = true;
          break;
        }
      }
    }
    done.set_value();
  });
  done.get_future().wait();
  if (::fchdir(site->startDir) != 0) std::abort();

  if (transport.floodTaken > kFloodAllowance) {
    fail("the connection read on past the limits", transport.output, transport.floodTaken);
  }
  checkResponses(transport.output, endedIdle);
  return 0;
}
