// Any bytes, delivered in pieces whose sizes the input chooses, are read as requests on one
// connection: each head is a request or its early reply, nothing crashes, and no head takes a
// byte from the stream beyond the read limit.

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "server/connection.h"
#include "server/replies.h"
#include "server/request_reader.h"
#include "server/server_log.h"

namespace {

using namespace sitesrv;
using namespace sitesrv::server;

class PieceTransport final : public Transport {
 public:
  PieceTransport(std::string_view data, size_t pieceSize) : data_(data), pieceSize_(pieceSize) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t take = std::min({n, pieceSize_, data_.size()});
    data_.copy(buf, take);
    data_.remove_prefix(take);
    taken += take;
    return take;
  }
  Status writeAll(std::string_view bytes) override {
    written += bytes.size();
    return {};
  }
  Status writevAll(struct iovec* iov, int count) override {
    for (int i = 0; i < count; ++i)
      written += iov[i].iov_len;
    return {};
  }
  Result<size_t> sendfile(std::string_view, int, int64_t&, size_t) override { return size_t{0}; }
  void shutdownWrite() override {}

  size_t taken = 0;
  size_t written = 0;

 private:
  std::string_view data_;
  size_t pieceSize_;
};

// Reads one head after another straight from the reader, checking the limit for each.
void readHeads(std::string_view data, size_t pieceSize) {
  PieceTransport transport(data, pieceSize);
  char buffer[kConnectionBufferSize];
  ConnReader reader(transport, buffer, sizeof buffer);
  HeadScratch scratch;
  Request request;
  bool afterPost = false;
  for (int i = 0; i < 64; ++i) {
    size_t before = transport.taken;
    HeadResult head = readRequestHead(reader, request, scratch, afterPost);
    if (transport.taken - before > static_cast<size_t>(kHeadReadLimit)) std::abort();
    if (head.refusal != Refusal::kNone) {
      std::string reply = earlyReplyBytes(head.refusal);
      if (head.refusal != Refusal::kClientGone && reply.rfind("HTTP/1.1 ", 0) != 0) std::abort();
      return;
    }
    if (request.method.empty() || request.header.has("Host")) std::abort();
    afterPost = request.method == "POST";
    RequestBody body;
    body.reset(reader, head.framing, request.contentLength, request.close);
    (void)body.discard(1 << 20);
  }
}

// The same bytes through a whole connection with a handler that writes a little.
class EchoPath final : public Handler {
 public:
  void serve(ResponseWriter& w, Request& r) override {
    if (!r.url.rawQuery.empty()) w.header().set("X-Query", r.url.rawQuery);
    (void)w.write(r.url.path);
  }
};

void serveConnection(std::string_view data, size_t pieceSize) {
  PieceTransport transport(data, pieceSize);
  auto workspace = std::make_unique<Workspace>();
  ConnectionRecord record;
  record.remoteAddr = "192.0.2.1:1";
  EchoPath handler;
  Connection connection(transport, *workspace, handler, record);
  while (connection.serve() == ConnectionEnd::kIdle) {
    if (!connection.awaitNextRequest()) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    setLogSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  size_t pieceSize = static_cast<size_t>(data[0] % 64) + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  readHeads(input, pieceSize);
  serveConnection(input, pieceSize);
  return 0;
}
