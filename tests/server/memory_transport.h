#pragma once
// An in-memory byte stream for driving the request reader and whole connections without
// sockets: the input arrives in the given pieces, the output is collected.

#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "server/connection.h"
#include "server/transport.h"
#include "support/file_bytes.h"
#include "support/test_server.h"

namespace sitesrv::server {

class MemoryTransport final : public Transport {
 public:
  explicit MemoryTransport(std::vector<std::string> pieces)
      : pieces_(pieces.begin(), pieces.end()) {}

  Result<size_t> read(char* buf, size_t n) override {
    ++reads;
    if (pieces_.empty()) {
      if (failAtEnd) return Error{ECONNRESET, "connection reset by peer"};
      return size_t{0};
    }
    std::string& front = pieces_.front();
    size_t take = std::min(n, front.size());
    front.copy(buf, take);
    bytesRead += take;
    front.erase(0, take);
    if (front.empty()) pieces_.pop_front();
    return take;
  }
  Status writeAll(std::string_view bytes) override {
    if (failWrites) return Error{EPIPE, "broken pipe"};
    ++writes;
    output.append(bytes);
    return {};
  }
  Status writevAll(struct iovec* iov, int count) override {
    if (failWrites) return Error{EPIPE, "broken pipe"};
    ++writes;
    for (int i = 0; i < count; ++i)
      output.append(static_cast<char*>(iov[i].iov_base), iov[i].iov_len);
    return {};
  }
  Result<size_t> sendfile(std::string_view lead, int fileFd, int64_t& offset,
                          size_t count) override {
    ++sendfiles;
    output.append(lead);
    return testing::appendFileBytes(output, fileFd, offset, count);
  }
  void shutdownWrite() override { shutDown = true; }

  std::string output;
  size_t reads = 0;
  size_t writes = 0;
  size_t sendfiles = 0;
  size_t bytesRead = 0;
  bool shutDown = false;
  bool failAtEnd = false;
  bool failWrites = false;

 private:
  std::deque<std::string> pieces_;
};

// The outcome of a connection served over memory until it closes or runs out of input.
struct Exchange {
  std::string output;  // with the Date values masked
  ConnectionEnd end = ConnectionEnd::kClose;
  bool shutDown = false;
  bool idleAtEnd = false;  // the input ran out while the connection was idle
  size_t writes = 0;
  size_t bytesRead = 0;  // taken from the input, read-ahead included
};

inline Exchange serveOverMemory(std::vector<std::string> pieces, Handler& handler) {
  MemoryTransport transport(std::move(pieces));
  auto workspace = std::make_unique<Workspace>();
  ConnectionRecord record;
  record.remoteAddr = "192.0.2.7:4321";
  Connection connection(transport, *workspace, handler, record);
  Exchange ex;
  for (;;) {
    ex.end = connection.serve();
    if (ex.end != ConnectionEnd::kIdle) break;
    if (!connection.awaitNextRequest()) {
      ex.idleAtEnd = true;
      break;
    }
  }
  ex.output = testing::maskDate(transport.output);
  ex.shutDown = transport.shutDown;
  ex.writes = transport.writes;
  ex.bytesRead = transport.bytesRead;
  return ex;
}

inline Exchange serveOverMemory(const std::string& input, Handler& handler) {
  return serveOverMemory(std::vector<std::string>{input}, handler);
}

}  // namespace sitesrv::server
