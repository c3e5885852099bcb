/*
 * Lets a page's execution yield its worker and continue on a deeper stack.
 */
#include "content/page_host.h"

#include <cerrno>
#include <utility>

#include "runtime/runtime.h"

namespace sitesrv::content {

Status PageHost::pause() {
  runtime::yield();
  // Checked after the yield, as the client may leave meanwhile; the nonzero code makes
  // RenderingRecorder::finish drop the recording.
  if (w_.clientGone()) return Error{ECONNRESET, "client gone"};
  return {};
}

Status PageHost::runDeep(UniqueFunction<void()> body) {
  return runtime::runOnDeepStack(std::move(body));
}

}  // namespace sitesrv::content
