#pragma once
// The exact memo of the rendered home page. The page runs with the empty value as data and
// every built-in function is pure, so what an execution writes, and where an execution error
// stops it, depends on the file's bytes alone. A worker keeps its last complete rendering;
// a request whose file bytes equal that rendering's, compared in full, gets the same writes
// replayed into its response instead of a parse and an execution. The response writer then
// does what it did for the execution: same status, head, framing and chunks.
//
//   PageMemo& memo = workerPageMemo();
//   if (std::shared_ptr<const Rendering> r = memo.find(bytes)) return replayRendering(r, w);
//   RenderingRecorder recorder(w, std::move(bytes));  // passes every write on, keeping a copy
//   Status done = set.execute(name, recorder);
//   if (std::shared_ptr<const Rendering> r = std::move(recorder).finish(done)) memo.keep(r);

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/open_files.h"
#include "base/result.h"
#include "server/response_writer.h"
#include "template/writer.h"

namespace sitesrv::content {

// A page file longer than this is rendered on every request: comparing it costs as much as
// the memo saves, and a worker's memo stays small.
inline constexpr size_t kMaxMemoPageBytes = 1024 * 1024;
// A rendering that writes more than this is not kept (it is dropped while it runs, as soon as
// it passes the limit), so that a worker holds at most this much of output.
inline constexpr size_t kMaxMemoOutputBytes = 1024 * 1024;

// One complete execution of a page: the page's bytes and what it wrote. `writes` are the
// lengths of the writes to replay, in order; together they make up `output`. They are the
// pieces the response writer cut the execution's output into, and the rest it held at the
// end (see RenderingRecorder::noteWrite): one write per chunk on the wire, however many
// writes the execution made.
struct Rendering {
  std::string page;
  std::string output;
  std::vector<uint32_t> writes;
};

// Passes an execution's writes on to the response and records them. The recording is a
// rendering only when it is complete: every write reached the response, the output stayed
// within kMaxMemoOutputBytes, and the execution ended by itself (see finish).
class RenderingRecorder final : public tmpl::Writer {
 public:
  // `page`: the bytes being executed. A page over kMaxMemoPageBytes is not recorded.
  RenderingRecorder(server::ResponseWriter& w, std::string page);

  Status write(std::string_view bytes) override;

  // The rendering, given the execution's result, or null when it cannot be replayed: a write
  // failed (the client went away and the rest never ran), the output passed the limit, or the
  // execution stopped at a failure that is not the page's own execution error.
  std::shared_ptr<const Rendering> finish(const Status& executed) &&;

 private:
  void noteWrite(size_t n);

  server::ResponseWriter& w_;
  std::unique_ptr<Rendering> rec_;  // null once the recording cannot be kept
  size_t fill_ = 0;                 // the response buffer's fill level after the writes so far
  bool wrote_ = false;              // the execution has written, if only empty strings
};

// Writes the rendering's writes into the response in order, stopping at the first one that
// fails, as the execution stopped at it. They are kept writes (ResponseWriter::writeKept): the
// response holds the rendering until it has sent them.
void replayRendering(const std::shared_ptr<const Rendering>& rendering, server::ResponseWriter& w);

// A worker's memo: its last complete rendering. A replay holds the rendering it replays, so
// a request on the same worker may replace it while that replay waits for the socket.
class PageMemo {
 public:
  // The kept rendering made from exactly these bytes, or null.
  std::shared_ptr<const Rendering> find(std::string_view page) const;
  // The kept rendering made from exactly the bytes of this open file, compared where the file
  // is mapped, without reading it; null when they differ or the mapping cannot tell (the
  // caller then reads the file and asks find).
  std::shared_ptr<const Rendering> findMapped(const FileHandle& file) const;
  void keep(std::shared_ptr<const Rendering> rendering) { kept_ = std::move(rendering); }
  // Renderings replayed from this memo since the worker started, for tests.
  uint64_t replays() const { return replays_; }
  void countReplay() { ++replays_; }

 private:
  std::shared_ptr<const Rendering> kept_;
  uint64_t replays_ = 0;
};

// The memo of the calling worker thread. Tasks never migrate, so a request uses one memo
// from start to end, and none is shared between threads.
PageMemo& workerPageMemo();

}  // namespace sitesrv::content
