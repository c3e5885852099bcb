// The copy strategy of the response writer: how a stream reaches the body, through the
// buffers (counted, sniffed, framed) or straight from a file to the socket.

#include "server/response.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "http/status.h"

namespace sitesrv::server {
namespace {

// sendfile moves at most this per call when the source has no limit; a shorter result means
// the file ended.
constexpr size_t kSendfileStep = size_t{1} << 30;
// Bodies of a declared length up to this size are copied through the buffers rather than
// sent by sendfile: below it, the saved system call and packet outweigh the copy.
constexpr size_t kSmallBodyBytes = 16 * 1024;
// Copies of up to this much use a buffer of this size. A task's stack stays committed only
// down to kTaskStack.keptBytes between tasks, and a frame reaching below that makes the
// worker give the pages back (a madvise, with a TLB shootdown on every core of the process)
// and the next task fault them in again: the small answers stay above it.
constexpr size_t kSmallCopyBytes = 4 * 1024;

// Reads into a buffer of kBytes on the stack and hands each piece to write.
template <size_t kBytes>
[[gnu::noinline]] Result<int64_t> copyInPieces(Response& response, ByteSource& source,
                                               int64_t limit) {
  char chunk[kBytes];
  int64_t copied = 0;
  while (limit < 0 || copied < limit) {
    size_t want = limit < 0 ? sizeof chunk
                            : static_cast<size_t>(std::min<int64_t>(limit - copied, sizeof chunk));
    Result<size_t> n = source.read(chunk, want);
    if (!n) return n.error();
    if (*n == 0) break;
    Result<size_t> taken = response.write(std::string_view(chunk, *n));
    if (!taken) return taken.error();
    copied += static_cast<int64_t>(*n);
  }
  return copied;
}

// One step of a straight copy from a source that is not a file. The buffer has a frame of its
// own, so that the sendfile path keeps the stack shallow. `sendFailed`: the error is the
// socket's, not the source's.
[[gnu::noinline]] Result<size_t> readAndSend(ByteSource& source, Transport& transport, size_t want,
                                             bool& sendFailed) {
  char chunk[kCopyBufferSize];
  Result<size_t> n = source.read(chunk, std::min(want, sizeof chunk));
  if (!n || *n == 0) return n;
  if (Status sent = transport.writeAll(std::string_view(chunk, *n)); !sent) {
    sendFailed = true;
    return sent.error();
  }
  return n;
}

}  // namespace

Result<int64_t> Response::copyFrom(ByteSource& source, int64_t limit) {
  // With a declared length the framing is fixed, so a small body can join the head in the
  // buffers: the same bytes leave in one write instead of a write and a sendfile, which on
  // loopback halves the packets of a small file. Sniffing sees the same first 512 bytes.
  if (statusSet_ && smallDeclaredBody(limit)) return copyThroughWrite(source, limit);
  int64_t copied = 0;
  if (!bodyWriter_.headSent()) {
    bool more = false;
    Result<int64_t> first = copyFirstBytes(source, limit, more);
    if (!first || !more) return first;
    copied = *first;
  }
  if (!statusSet_) writeHeader(200);
  int64_t rest = limit < 0 ? -1 : limit - copied;
  if (smallDeclaredBody(rest)) {
    Result<int64_t> small = copyThroughWrite(source, rest);
    if (!small) return small;
    return copied + *small;
  }
  Status flushed = bodyWriter_.flushBuffer();
  bool straight = !bodyWriter_.chunking() && http::statusAllowsBody(status_) && !isHead_;
  // A file takes the connection's buffered bytes (the head, the first bytes) along with its
  // own first sendfile.
  if (flushed && !(straight && source.fileCursor() != nullptr)) flushed = out_->flush();
  if (!flushed) return flushed.error();
  Result<int64_t> moved = straight ? moveToTransport(source, rest) : copyThroughWrite(source, rest);
  if (!moved) return moved;
  return copied + *moved;
}

bool Response::smallDeclaredBody(int64_t limit) const {
  return declared_ != -1 && limit >= 0 && limit <= static_cast<int64_t>(kSmallBodyBytes) &&
         http::statusAllowsBody(status_) && !isHead_;
}

// The first bytes go through write so that the head can be sniffed from them. `more`: the
// source may hold bytes beyond them.
Result<int64_t> Response::copyFirstBytes(ByteSource& source, int64_t limit, bool& more) {
  int64_t want = limit < 0 ? int64_t{kSniffBytes} : std::min<int64_t>(limit, kSniffBytes);
  char first[kSniffBytes];
  int64_t got = 0;
  while (got < want) {
    Result<size_t> n = source.read(first + got, static_cast<size_t>(want - got));
    if (!n) return n.error();
    if (*n == 0) break;
    got += static_cast<int64_t>(*n);
  }
  if (got > 0) {
    Result<size_t> taken = write(std::string_view(first, static_cast<size_t>(got)));
    if (!taken) return taken.error();
  }
  more = got == static_cast<int64_t>(kSniffBytes) && limit != got;
  return got;
}

// Straight to the socket, bypassing both buffers: sendfile for a file. Never more than the
// declared length, which would run into the next response on the connection.
Result<int64_t> Response::moveToTransport(ByteSource& source, int64_t limit) {
  if (declared_ != -1) {
    int64_t room = std::max<int64_t>(0, declared_ - written_);
    limit = limit < 0 ? room : std::min(limit, room);
  }
  if (out_->failed()) return out_->failure();
  Transport& transport = out_->transport();
  int64_t moved = 0;
  ByteSource::FileCursor* file = source.fileCursor();
  std::string_view lead = file != nullptr ? out_->takePending() : std::string_view();
  while (limit < 0 || moved < limit) {
    size_t want = limit < 0 ? kSendfileStep : static_cast<size_t>(limit - moved);
    size_t got = 0;
    if (file != nullptr) {
      Result<size_t> n = transport.sendfile(std::exchange(lead, {}), file->fd, file->offset, want);
      if (!n) {
        out_->markFailed(n.error());
        written_ += moved;
        return n.error();
      }
      got = *n;
    } else {
      bool sendFailed = false;
      Result<size_t> n = readAndSend(source, transport, want, sendFailed);
      if (!n) {
        if (sendFailed) out_->markFailed(n.error());
        written_ += moved;
        return n.error();
      }
      got = *n;
    }
    moved += static_cast<int64_t>(got);
    if (got == 0 || (file != nullptr && got < want)) break;
  }
  if (!lead.empty()) {  // nothing was left to move
    if (Status sent = transport.writeAll(lead); !sent) {
      out_->markFailed(sent.error());
      return sent.error();
    }
  }
  written_ += moved;
  return moved;
}

Result<int64_t> Response::copyThroughWrite(ByteSource& source, int64_t limit) {
  if (limit >= 0 && limit <= static_cast<int64_t>(kSmallCopyBytes)) {
    return copyInPieces<kSmallCopyBytes>(*this, source, limit);
  }
  return copyInPieces<kCopyBufferSize>(*this, source, limit);
}

}  // namespace sitesrv::server
