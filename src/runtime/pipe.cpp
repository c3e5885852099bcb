/*
 * Hands bytes from a writing task to a reading one with no buffer between them. write publishes a
 * view of its caller's bytes and suspends until reads have copied them all or the wait fails.
 * Closing one end wakes a task waiting at the other.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/runtime.h"

namespace sitesrv::runtime {
namespace {

Error closedPipe() {
  return Error{EPIPE, "io: read/write on closed pipe"};
}

bool isError(const Error& error) {
  return error.code != 0 || !error.text.empty();
}

// The bytes on offer live in the writer's frame: they are withdrawn however write ends, also
// when the writer is unwound.
class Offer {
 public:
  Offer(std::string_view& pending, std::string_view bytes) : pending_(pending) { pending_ = bytes; }
  ~Offer() { pending_ = {}; }
  Offer(const Offer&) = delete;
  Offer& operator=(const Offer&) = delete;

 private:
  std::string_view& pending_;
};

}  // namespace

Result<size_t> Pipe::read(char* buf, size_t n) {
  // A signal left over from an earlier write can end the wait with nothing pending, so the state
  // is checked again.
  while (pending_.empty()) {
    if (readClosed_) return closedPipe();
    if (writeClosed_) {
      if (isError(writeError_)) return writeError_;
      return size_t{0};
    }
    if (!readable_.waitUntilNotified()) return Error::fromErrno(ECANCELED);
  }
  if (readClosed_) return closedPipe();
  size_t taken = std::min(n, pending_.size());
  std::memcpy(buf, pending_.data(), taken);
  // A read of 4 from a 10-byte offer leaves 6 pending; the writer is woken only once none remain.
  pending_.remove_prefix(taken);
  if (pending_.empty()) drained_.notify();
  return taken;
}

Status Pipe::write(std::string_view bytes) {
  if (readClosed_ || writeClosed_) return closedPipe();
  if (bytes.empty()) return {};
  Offer offer(pending_, bytes);
  readable_.notify();
  while (!pending_.empty()) {
    if (readClosed_) return closedPipe();
    if (!drained_.waitUntilNotified()) return Error::fromErrno(ECANCELED);
  }
  return {};
}

void Pipe::closeWrite(Error error) {
  // The first close fixes the error that readers get; later ones change nothing.
  if (writeClosed_) return;
  writeClosed_ = true;
  writeError_ = std::move(error);
  readable_.notify();
}

void Pipe::closeRead() {
  readClosed_ = true;
  drained_.notify();
}

}  // namespace sitesrv::runtime
