#pragma once
// The byte stream under one connection: a runtime socket when serving, an in-memory stream in
// tests. The connection's reader, writer and response talk only to this, so every byte of the
// protocol can be checked without sockets.

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace sitesrv::server {

class Transport {
 public:
  // Reads at most n bytes; 0 at end of stream.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all bytes or fails.
  virtual Status writeAll(std::string_view bytes) = 0;
  // Writes every buffer of the gather list or fails; the array may be modified.
  virtual Status writevAll(struct iovec* iov, int count) = 0;
  // Writes `lead` (bytes that must come first: a head and the body's start), then moves up to
  // count bytes of fileFd from `offset` on to the stream and advances `offset` by what was
  // moved; fewer only at the file's end. The descriptor's own offset stays. The lead may share
  // packets with the file's first bytes. Returns the file's bytes moved.
  virtual Result<size_t> sendfile(std::string_view lead, int fileFd, int64_t& offset,
                                  size_t count) = 0;
  // Sends FIN; reading stays possible.
  virtual void shutdownWrite() = 0;
  // Whether the peer has closed or reset the stream, with no bytes waiting before that.
  // Never waits; a stream that cannot tell says no.
  virtual bool peerClosed() { return false; }

 protected:
  ~Transport() = default;
};

}  // namespace sitesrv::server
