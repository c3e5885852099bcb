#include "server/connection.h"

#include <boost/context/detail/exception.hpp>

#include <sys/mman.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/open_files.h"
#include "http/tokens.h"
#include "server/handler_failure.h"
#include "server/replies.h"
#include "server/server_log.h"

namespace sitesrv::server {
namespace {

// An idle connection's next request must show this many bytes before a task takes it up.
constexpr size_t kNextRequestBytes = 4;
// Workspaces a worker keeps for later requests; beyond this they are freed. Under load the
// requests that arrive together each hold one until they are answered (serveOneRequest), so
// the pool is as large as the batch that shares one proof of a file: as many as the task
// stacks a worker keeps.
constexpr size_t kMaxPooledWorkspaces = 32;
// Once the worker is idle it keeps no more than this: the pool is memory that it holds for
// good, and a crowd of idle connections would pay for it after a burst of set-ups.
constexpr size_t kIdlePooledWorkspaces = 8;

// Whether another task of this worker can hold a workspace without mapping one of its own.
bool pooledWorkspaceToSpare();

// The general options reply: no status, so 200, an empty body, and a declared body read up to
// a small limit; a larger one closes the connection.
void serveGeneralOptions(Response& w, Request& r, RequestBody& body) {
  w.header().set("Content-Length", "0");
  if (r.contentLength == 0) return;
  char sink[1024];
  int64_t got = 0;
  while (got <= kOptionsBodyLimit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof sink, kOptionsBodyLimit + 1 - got));
    Result<size_t> n = r.body->read(sink, want);
    if (!n || *n == 0) return;
    got += static_cast<int64_t>(*n);
  }
  body.markOverAllowance();
  w.header().set("Connection", "close");
}

}  // namespace

Connection::Connection(Transport& transport, Workspace& workspace, Handler& handler,
                       ConnectionRecord& record)
    : transport_(transport),
      ws_(workspace),
      handler_(handler),
      record_(record),
      reader_(transport, workspace.readBuffer, sizeof workspace.readBuffer),
      writer_(transport, workspace.writeBuffer, sizeof workspace.writeBuffer) {}

ConnectionEnd Connection::serve() {
  for (;;) {
    Reuse outcome = Reuse::kClose;
    try {
      outcome = serveOneRequest();
    } catch (const std::bad_alloc&) {
      // Memory ran out for this request (its head, say): only this connection ends.
      outcome = Reuse::kClose;
    }
    ws_.releaseLargeCapacity();
    if (outcome == Reuse::kClose) return ConnectionEnd::kClose;
    if (outcome == Reuse::kLinger) {
      transport_.shutdownWrite();
      return ConnectionEnd::kLinger;
    }
    // Pipelined bytes are served at once; only an empty buffer lets the connection park.
    if (reader_.bufferedSize() == 0) return ConnectionEnd::kIdle;
    if (!awaitNextRequest()) return ConnectionEnd::kClose;
  }
}

bool Connection::awaitNextRequest() {
  while (reader_.bufferedSize() < kNextRequestBytes) {
    Result<size_t> got = reader_.fill();
    if (!got || *got == 0) return false;
  }
  return true;
}

Reuse Connection::serveOneRequest() {
  Request& request = ws_.request;
  HeadResult head = readRequestHead(reader_, request, ws_.scratch, record_.previousWasPost);
  if (head.refusal != Refusal::kNone) return refuse(head.refusal);
  request.arrivedBy = requestArrivals();
  // The connections that became readable with this one read their requests before any of them
  // is answered, so that one proof of a file they all open serves them all. No more of them
  // wait than the worker keeps workspaces for: past that, each would map one.
  if (pooledWorkspaceToSpare()) runtime::yieldToReady();
  record_.previousWasPost = request.method == "POST";
  request.remoteAddr.assign(record_.remoteAddr);

  ws_.body.reset(reader_, head.framing, request.contentLength, request.close);
  bool expectsContinue = http::headerValuesHaveToken(request.header, "Expect", "100-continue");
  bool awaitContinue = expectsContinue && request.protoAtLeast(1, 1) && request.contentLength != 0;
  Response& response = ws_.response;
  response.start(request, ws_.body, writer_, awaitContinue, *this);
  request.body = &response.requestBody();
  if (!expectsContinue && !request.header.get("Expect").empty()) return replyExpectationFailed();

  if (!callHandler()) {
    ws_.body.closeAfterResponse(kLeftoverBodyAllowance);
    (void)writer_.flush();
    ReuseFacts facts;
    facts.handlerFailed = true;
    return decideReuse(facts);
  }
  response.finish();
  ws_.body.closeAfterResponse(kLeftoverBodyAllowance);
  return decideAfterResponse();
}

// Early replies go straight to the socket: nothing of a response is buffered at this point.
Reuse Connection::refuse(Refusal refusal) {
  std::string reply = earlyReplyBytes(refusal);
  if (!reply.empty()) (void)transport_.writeAll(reply);
  ReuseFacts facts;
  facts.refusal = refusal;
  return decideReuse(facts);
}

// RFC 9110 10.1.1: an expectation the server cannot meet is answered 417 without calling the
// handler, and the connection closes without waiting for a body the client may still send.
Reuse Connection::replyExpectationFailed() {
  Response& response = ws_.response;
  if (!ws_.body.sawEnd()) ws_.body.markUnsolicited();
  response.header().set("Connection", "close");
  response.writeHeader(417);
  response.finish();
  return decideAfterResponse();
}

// False when the handler failed; the failure is logged. The runtime's unwinding of a task at
// shutdown passes through untouched.
bool Connection::callHandler() {
  Request& request = ws_.request;
  try {
    if (request.target == "*" && request.method == "OPTIONS") {
      serveGeneralOptions(ws_.response, request, ws_.body);
    } else {
      handler_.serve(ws_.response, request);
    }
    return true;
  } catch (const boost::context::detail::forced_unwind&) {
    throw;
  } catch (const HandlerFailure& failure) {
    logHandlerFailure(failure.what(), failure.trace());
  } catch (const std::exception& failure) {
    logHandlerFailure(failure.what(), noStackTrace());
  } catch (...) {
    logHandlerFailure("unknown exception", noStackTrace());
  }
  return false;
}

void Connection::logHandlerFailure(std::string_view what, std::string_view trace) {
  std::string message = "http: panic serving ";
  message.append(record_.remoteAddr).append(": ").append(what).append("\n").append(trace);
  logLine(message);
}

// When the head is due and nothing else closes the connection, the body the handler left is
// dealt with before any byte of the head is sent: the head must say whether the connection
// closes, and the next request starts only where this body ends.
void Connection::beforeHead(const ReuseFacts& facts) {
  if (facts.body != BodyState::kUnread || decideReuse(facts) != Reuse::kKeep) return;
  drainLeftoverBody();
}

// The first stage of the leftover-body rule: an unread request body is drained, so that the
// connection can carry the next request; one too large to drain closes it.
void Connection::drainLeftoverBody() {
  RequestBody& body = ws_.body;
  if (body.framing() == RequestBody::Framing::kLength &&
      body.unreadLength() >= kLeftoverBodyAllowance) {
    body.markOverAllowance();
    return;
  }
  Result<int64_t> dropped = body.discard(kLeftoverBodyAllowance + 1);
  if (dropped && *dropped == kLeftoverBodyAllowance + 1) {
    body.markOverAllowance();
  } else if (dropped) {
    body.closeAfterResponse(0);
  }
}

// The facts the response gathered, with those known only now.
Reuse Connection::decideAfterResponse() {
  ReuseFacts facts = ws_.response.reuseFacts();
  facts.body = ws_.body.state();
  facts.lengthUnmet = ws_.response.bodyLengthMismatch();
  facts.writeFailed = writer_.failed();
  return decideReuse(facts);
}

namespace {

constexpr size_t kKeptStringBytes = 16 * 1024;

void shrinkIfLarge(std::string& s) {
  if (s.capacity() > kKeptStringBytes) std::string().swap(s);
}

}  // namespace

void Workspace::releaseLargeCapacity() {
  request.header.releaseLargeStorage();
  for (std::string* s :
       {&request.method, &request.target, &request.proto, &request.host, &request.pattern,
        &request.url.scheme, &request.url.host, &request.url.opaque, &request.url.path,
        &request.url.rawPath, &request.url.rawQuery, &scratch.longLine, &scratch.fieldValue}) {
    shrinkIfLarge(*s);
  }
  response.releaseLargeCapacity();
}

void* Workspace::operator new(size_t size) {
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return memory;
}

void Workspace::operator delete(void* memory, size_t size) {
  ::munmap(memory, size);
}

// ---- on the runtime -------------------------------------------------------------------------

namespace {

class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(runtime::Socket& socket) : socket_(socket) {}
  Result<size_t> read(char* buf, size_t n) override { return socket_.read(buf, n); }
  Status writeAll(std::string_view bytes) override { return socket_.writeAll(bytes); }
  Status writevAll(struct iovec* iov, int count) override { return socket_.writevAll(iov, count); }
  Result<size_t> sendfile(std::string_view lead, int fileFd, int64_t& offset,
                          size_t count) override {
    return socket_.sendfile(lead, fileFd, offset, count);
  }
  void shutdownWrite() override { socket_.shutdownWrite(); }
  bool peerClosed() override {
    // A client that has sent its request and then shut its side is taken as gone, as it has
    // nothing more to say; bytes of a further request keep it.
    char next;
    ssize_t n = ::recv(socket_.fd(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

 private:
  runtime::Socket& socket_;
};

// Workspaces of this worker's thread. Tasks never migrate, so no lock is needed.
class WorkspacePool {
 public:
  std::unique_ptr<Workspace> take() {
    std::unique_ptr<Workspace> ws;
    if (free_.empty()) {
      ws = std::make_unique_for_overwrite<Workspace>();
    } else {
      ws = std::move(free_.back());
      free_.pop_back();
    }
    ++leased_;
    return ws;
  }
  void give(std::unique_ptr<Workspace> ws) {
    --leased_;
    if (free_.size() < kMaxPooledWorkspaces) free_.push_back(std::move(ws));
    if (free_.size() > kIdlePooledWorkspaces) runtime::releaseWhenIdle();
  }
  // Frees the least recently used past `keep`; the last used are warm.
  void trim(size_t keep) {
    if (free_.size() <= keep) return;
    free_.erase(free_.begin(), free_.end() - static_cast<std::ptrdiff_t>(keep));
  }
  size_t leased() const { return leased_; }
  size_t pooled() const { return free_.size(); }

 private:
  std::vector<std::unique_ptr<Workspace>> free_;
  size_t leased_ = 0;
};

thread_local WorkspacePool workspacePool;

bool pooledWorkspaceToSpare() {
  return workspacePool.leased() < kMaxPooledWorkspaces;
}

}  // namespace

void releaseSpareWorkspaces() {
  workspacePool.trim(kIdlePooledWorkspaces);
}

size_t pooledWorkspaces() {
  return workspacePool.pooled();
}

namespace {

class WorkspaceLease {
 public:
  WorkspaceLease() : ws_(workspacePool.take()) {}
  ~WorkspaceLease() { workspacePool.give(std::move(ws_)); }
  WorkspaceLease(const WorkspaceLease&) = delete;
  WorkspaceLease& operator=(const WorkspaceLease&) = delete;
  Workspace& operator*() { return *ws_; }

 private:
  std::unique_ptr<Workspace> ws_;
};

ConnectionEnd serveOnLease(ConnectionRecord& record, Handler& handler, bool resumed) {
  SocketTransport transport(*record.socket);
  std::optional<WorkspaceLease> lease;
  try {
    lease.emplace();
  } catch (const std::bad_alloc&) {
    // Out of memory or of mappings for a workspace: this connection closes, the rest go on.
    return ConnectionEnd::kClose;
  }
  Connection connection(transport, **lease, handler, record);
  if (resumed && !connection.awaitNextRequest()) return ConnectionEnd::kClose;
  return connection.serve();
}

}  // namespace

void runConnection(std::unique_ptr<ConnectionRecord> record, Handler& handler, bool resumed) {
  // The workspace goes back to the pool before the connection parks or lingers.
  ConnectionEnd end = serveOnLease(*record, handler, resumed);
  if (end == ConnectionEnd::kLinger) {
    runtime::sleep(kLingerBeforeClose);
    return;
  }
  if (end != ConnectionEnd::kIdle) return;
  runtime::Socket& socket = *record->socket;
  socket.park([record = std::move(record), h = &handler]() mutable {
    runConnection(std::move(record), *h, true);
  });
}

}  // namespace sitesrv::server
