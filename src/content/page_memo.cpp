#include "content/page_memo.h"

#include <cstring>
#include <utility>

#include "server/response.h"

namespace sitesrv::content {
namespace {

constexpr size_t kBuffer = server::kResponseBufferSize;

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

// The pieces the response writer cuts the output into, found as it finds them: a write that
// does not fit the buffer's free space goes on whole from an empty buffer, or tops the buffer
// up and sends its 2,048 bytes, and the rest is looked at again; what fits stays buffered.
// Each piece cut while the execution runs is one write of the replay, and so is the rest left
// in the buffer at the end. Written again in this order, each piece ends up cut where it was:
// a 2,048-byte write from an empty buffer stays buffered and goes on as it was when the next
// write arrives (that always comes, as a cut buffer was always followed by more bytes), and a
// longer one goes on whole once the buffer before it has gone. The head, composed at the
// first piece, meets the same first piece at the same point, before the handler is done.
void RenderingRecorder::noteWrite(size_t n) {
  wrote_ = true;
  while (n > kBuffer - fill_) {
    if (fill_ == 0) {
      rec_->writes.push_back(static_cast<uint32_t>(n));
      return;
    }
    n -= kBuffer - fill_;
    fill_ = 0;
    rec_->writes.push_back(static_cast<uint32_t>(kBuffer));
  }
  fill_ += n;
}

std::shared_ptr<const Rendering> RenderingRecorder::finish(const Status& executed) && {
  // The page's own execution errors carry no code; anything else (a resource the execution
  // could not have) may not happen again, so that rendering is not the page's.
  if (!executed && executed.error().code != 0) return nullptr;
  if (rec_ == nullptr) return nullptr;
  // The rest in the buffer; after writes of nothing but empty strings, a write of nothing,
  // since the first write is what sets the status.
  if (wrote_) rec_->writes.push_back(static_cast<uint32_t>(fill_));
  // Kept for as long as the page stays the same: no room left over from growing.
  rec_->output.shrink_to_fit();
  rec_->writes.shrink_to_fit();
  return std::move(rec_);
}

void replayRendering(const std::shared_ptr<const Rendering>& rendering, server::ResponseWriter& w) {
  // The rendering never changes once kept, and `rendering` keeps it: the response may send
  // its output from where it lies.
  std::shared_ptr<const void> owner = rendering;
  const char* at = rendering->output.data();
  for (uint32_t n : rendering->writes) {
    if (!w.writeKept(std::string_view(at, n), owner)) return;
    at += n;
  }
}

std::shared_ptr<const Rendering> PageMemo::find(std::string_view page) const {
  if (kept_ == nullptr || kept_->page.size() != page.size()) return nullptr;
  if (std::memcmp(kept_->page.data(), page.data(), page.size()) != 0) return nullptr;
  return kept_;
}

std::shared_ptr<const Rendering> PageMemo::findMapped(const FileHandle& file) const {
  if (kept_ == nullptr || file.mappedBytesEqual(kept_->page) != true) return nullptr;
  return kept_;
}

PageMemo& workerPageMemo() {
  thread_local PageMemo memo;
  return memo;
}

}  // namespace sitesrv::content
