#include "content/page_memo.h"

#include <cstring>
#include <utility>

#include "server/response.h"

namespace sitesrv::content {
namespace {

constexpr size_t kBuffer = server::kResponseBufferSize;

// The response buffer's fill level after a write of n bytes at level `fill`: a write that
// fits stays in the buffer; one that does not fit goes on whole from an empty buffer, or tops
// the buffer up, sends it, and keeps the rest unless the rest alone does not fit either.
size_t fillAfter(size_t fill, size_t n) {
  if (n <= kBuffer - fill) return fill + n;
  if (fill == 0) return 0;
  size_t rest = n - (kBuffer - fill);
  return rest > kBuffer ? 0 : rest;
}

}  // namespace

RenderingRecorder::RenderingRecorder(server::ResponseWriter& w, std::string page) : w_(w) {
  if (page.size() > kMaxMemoPageBytes) return;
  rec_ = std::make_unique<Rendering>();
  rec_->page = std::move(page);
}

Status RenderingRecorder::write(std::string_view bytes) {
  Result<size_t> n = w_.write(bytes);
  if (!n) {
    rec_.reset();  // the execution stops here, so the rest of the page was never recorded
    return n.error();
  }
  if (!rec_) return {};
  if (rec_->output.size() + bytes.size() > kMaxMemoOutputBytes) {
    rec_.reset();
    return {};
  }
  rec_->output.append(bytes);
  noteWrite(bytes.size());
  return {};
}

// Joining writes: the response writer passes nothing on for a write that fits the response
// buffer's free space, so a run of such writes may be replayed as one. A write that does not
// fit may join the run too when the run began at a non-empty buffer (the buffer is then
// topped up and sent as it would have been), or when the run wrote nothing yet; from an empty
// buffer a joined write would instead go on whole as one longer piece. After a write that
// did not fit, the next write starts a run of its own. Zero-byte writes join like any other:
// the first write of a response sets status 200, which the first joined write still does.
void RenderingRecorder::noteWrite(size_t n) {
  bool fits = n <= kBuffer - fill_;
  bool joins = groupOpen_ && (fits || groupStart_ > 0 || rec_->writes.back() == 0);
  if (!joins) {
    rec_->writes.push_back(0);
    groupStart_ = fill_;
  }
  rec_->writes.back() += static_cast<uint32_t>(n);
  fill_ = fillAfter(fill_, n);
  groupOpen_ = fits;
}

std::shared_ptr<const Rendering> RenderingRecorder::finish(const Status& executed) && {
  // The page's own execution errors carry no code; anything else (a resource the execution
  // could not have) may not happen again, so that rendering is not the page's.
  if (!executed && executed.error().code != 0) return nullptr;
  if (rec_ == nullptr) return nullptr;
  // Kept for as long as the page stays the same: no room left over from growing.
  rec_->output.shrink_to_fit();
  rec_->writes.shrink_to_fit();
  return std::move(rec_);
}

void replayRendering(const Rendering& rendering, server::ResponseWriter& w) {
  const char* at = rendering.output.data();
  for (uint32_t n : rendering.writes) {
    if (!w.write(std::string_view(at, n))) return;
    at += n;
  }
}

std::shared_ptr<const Rendering> PageMemo::find(std::string_view page) const {
  if (kept_ == nullptr || kept_->page.size() != page.size()) return nullptr;
  if (std::memcmp(kept_->page.data(), page.data(), page.size()) != 0) return nullptr;
  return kept_;
}

PageMemo& workerPageMemo() {
  thread_local PageMemo memo;
  return memo;
}

}  // namespace sitesrv::content
