#pragma once
// One connection's requests, served one after another: read a head, refuse it with an early
// reply or answer it through the handler, finish the response and decide whether the
// connection carries another request.
//
// Between requests an idle connection is only a ConnectionRecord parked on its socket; the
// buffers, the request record and the response live in a Workspace that a worker lends to
// the connection while it is working.

#include <cstddef>
#include <memory>
#include <string>

#include "runtime/runtime.h"
#include "server/conn_io.h"
#include "server/handler.h"
#include "server/request.h"
#include "server/request_body.h"
#include "server/request_reader.h"
#include "server/response.h"
#include "server/reuse_decision.h"
#include "server/transport.h"

namespace sitesrv::server {

// What an idle connection keeps: small, so that idle clients cost little memory.
struct ConnectionRecord {
  std::unique_ptr<runtime::Socket> socket;
  std::string remoteAddr;  // "1.2.3.4:5678" or "[::1]:5678"
  bool previousWasPost = false;
};

// The working memory of a connection that is serving a request; reused across requests and
// connections so that the steady state allocates nothing of its own.
struct Workspace {
  char readBuffer[kConnectionBufferSize];
  char writeBuffer[kWriteBufferSize];
  Request request;
  RequestBody body;
  Response response;
  HeadScratch scratch;

  // Once a request is done: gives back the storage a large one grew, so that a pooled
  // workspace holds what common requests need and no more.
  void releaseLargeCapacity();

  // Workspaces beyond a worker's pool come straight from the kernel and go back to it when
  // freed, so that a burst of busy connections leaves no heap behind once they are idle.
  static void* operator new(size_t size);
  static void operator delete(void* memory, size_t size);
};

enum class ConnectionEnd {
  kIdle,    // reusable and nothing of a next request buffered: park
  kClose,   // close now
  kLinger,  // the write side is shut; hold the connection a moment, then close
};

// After a refused body or a 431, the write side is shut and the connection held this long
// before it closes, so that the reply is not lost to a reset caused by unread bytes.
inline constexpr auto kLingerBeforeClose = std::chrono::milliseconds(500);

// A body of the general OPTIONS reply is read up to this much; more closes the connection.
inline constexpr int64_t kOptionsBodyLimit = 4096;

class Connection : private LeftoverBodyStep {
 public:
  Connection(Transport& transport, Workspace& workspace, Handler& handler,
             ConnectionRecord& record);

  // Serves requests until the connection must close or is idle with nothing buffered.
  ConnectionEnd serve();
  // The wait of an idle connection: true once at least 4 bytes of the next request are
  // buffered, false at end of stream or on a read failure (the connection then closes silently).
  bool awaitNextRequest();

 private:
  Reuse serveOneRequest();
  Reuse refuse(Refusal refusal);
  Reuse replyExpectationFailed();
  bool callHandler();
  void logHandlerFailure(std::string_view what, std::string_view trace);
  Reuse decideAfterResponse();
  void beforeHead(const ReuseFacts& facts) override;
  void drainLeftoverBody();

  Transport& transport_;
  Workspace& ws_;
  Handler& handler_;
  ConnectionRecord& record_;
  ConnReader reader_;
  ConnWriter writer_;
};

// Runs a connection on its task: serves it, then parks it when idle, or closes it. `resumed`:
// the task was started by the parked socket's readiness.
void runConnection(std::unique_ptr<ConnectionRecord> record, Handler& handler, bool resumed);

// Frees the calling worker's pooled workspaces past those that ordinary load keeps busy: for
// runtime::setIdleRelease, once a burst is over.
void releaseSpareWorkspaces();
// The workspaces pooled on the calling thread: for tests.
size_t pooledWorkspaces();

}  // namespace sitesrv::server
