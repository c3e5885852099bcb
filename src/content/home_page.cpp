#include "content/home_page.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "content/page_host.h"
#include "content/page_memo.h"
#include "content/read_file.h"
#include "runtime/runtime.h"
#include "server/replies.h"
#include "template/template_set.h"

namespace sitesrv::content {
namespace {

constexpr const char* kPagePath = "templates/home.html";
// The main template is named after the last element of the page's path.
constexpr std::string_view kPageName = "home.html";
constexpr std::string_view kNotFoundMessage = "template not found";
constexpr int kNotFoundStatus = 500;

// The worker's buffer for the page's bytes, kept from request to request so that reading a
// page the worker has rendered before costs no allocation and no zero-filling. Nothing in
// handleRoot suspends the task while it looks at these bytes (the read, the memo's compare and
// the parse run to their end), and what outlives that look (the recorder's page, the parsed
// set) is a copy; so another request on the worker may use the buffer whenever this one waits.
thread_local std::string pageBuffer;

// Past the largest page the memo keeps, the buffer is given back when the request ends, so
// that one large page does not hold its size on every worker for good.
struct PageBufferTrim {
  ~PageBufferTrim() {
    if (pageBuffer.size() > kMaxMemoPageBytes + 1) std::string().swap(pageBuffer);
  }
};

}  // namespace

void handleRoot(server::ResponseWriter& w, server::Request& r) {
  PageBufferTrim trim;
  // A read failure and a parse failure get the same answer; neither is logged, and neither
  // is kept: the next request reads and parses again.
  Result<OpenedFile> file = openWholeFile(kPagePath, r.arrivedBy);
  if (!file) return server::errorReply(w, kNotFoundMessage, kNotFoundStatus);
  PageMemo& memo = workerPageMemo();
  // The common case: the worker's rendering of the page, proved current where the file is
  // mapped, without a copy of its bytes.
  if (std::shared_ptr<const Rendering> kept = memo.findMapped(file->file)) {
    memo.countReplay();
    return replayRendering(kept, w);
  }
  Result<std::string_view> bytes = readOpenedFileInto(*file, pageBuffer);
  if (!bytes) return server::errorReply(w, kNotFoundMessage, kNotFoundStatus);
  if (std::shared_ptr<const Rendering> kept = memo.find(*bytes)) {
    memo.countReplay();
    return replayRendering(kept, w);
  }
  // The parser nests as deep as the text does, past what a task's own stack holds.
  std::optional<Result<tmpl::TemplateSet>> page;
  Status parsed =
      runtime::runOnLargeStack([&] { page.emplace(tmpl::TemplateSet::parse(kPageName, *bytes)); });
  if (!parsed || !*page) return server::errorReply(w, kNotFoundMessage, kNotFoundStatus);
  // The recorder passes each write to the response as it is made, and a failed one (the
  // client went away) stops the execution. Whatever was written before an execution error is
  // the response; the error itself goes nowhere.
  RenderingRecorder recorder(w, std::string(*bytes));
  PageHost host(w);
  Status executed = (*page)->execute(kPageName, recorder, tmpl::Value::empty(), {0, &host});
  if (std::shared_ptr<const Rendering> done = std::move(recorder).finish(executed)) {
    memo.keep(std::move(done));
  }
}

}  // namespace sitesrv::content
