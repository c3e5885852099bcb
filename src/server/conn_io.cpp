#include "server/conn_io.h"

#include <algorithm>
#include <cstring>

#include "base/open_files.h"

namespace sitesrv::server {

Result<size_t> ConnReader::fill() {
  if (failure_) return *failure_;
  if (end_ == cap_ && begin_ > 0) {
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  size_t room = cap_ - end_;
  if (limited_) {
    if (remaining_ <= 0) return size_t{0};  // at the limit the stream looks ended
    room = std::min<size_t>(room, static_cast<size_t>(remaining_));
  }
  if (room == 0) return size_t{0};
  Result<size_t> n = transport_->read(buf_ + end_, room);
  if (!n) {
    failure_ = n.error();
    return n;
  }
  if (*n > 0) noteRequestBytesArrived();
  end_ += *n;
  if (limited_) remaining_ -= static_cast<int64_t>(*n);
  return n;
}

Result<size_t> ConnReader::read(char* out, size_t n) {
  if (n == 0) return size_t{0};
  if (bufferedSize() == 0) {
    // A large body read bypasses the buffer; a small one refills it so that the next few
    // reads cost no system call.
    if (n >= cap_ && !limited_) {
      if (failure_) return *failure_;
      Result<size_t> got = transport_->read(out, n);
      if (!got) {
        failure_ = got.error();
      } else if (*got > 0) {
        noteRequestBytesArrived();
      }
      return got;
    }
    Result<size_t> got = fill();
    if (!got || *got == 0) return got;
  }
  size_t take = std::min(n, bufferedSize());
  std::memcpy(out, buf_ + begin_, take);
  consume(take);
  return take;
}

Status ConnWriter::write(std::string_view bytes) {
  if (failure_) return *failure_;
  if (bytes.size() <= cap_ - size_) {
    std::memcpy(buf_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    return {};
  }
  if (borrowed_ > 0) return sendPending(bytes);
  Status sent;
  if (size_ == 0) {
    sent = transport_->writeAll(bytes);
  } else {
    struct iovec iov[2] = {{buf_, size_}, {const_cast<char*>(bytes.data()), bytes.size()}};
    sent = transport_->writevAll(iov, 2);
    size_ = 0;
  }
  if (!sent) failure_ = sent.error();
  return sent;
}

// Shorter bytes are copied: each piece of a gather list costs the kernel about what copying
// a chunk's 2 KiB costs here (a loopback send of a 4.6 KB page with five pieces takes as long
// as copying it whole and sending one, with seven pieces some 100 ns longer).
constexpr size_t kMinBorrowedBytes = 2048;

Status ConnWriter::writeBorrowed(std::string_view bytes) {
  if (failure_) return *failure_;
  if (bytes.size() < kMinBorrowedBytes) return write(bytes);
  // The buffered stretch before these bytes and the bytes themselves take two pieces.
  if (borrowed_ + 2 > kMaxPieces) return sendPending(bytes);
  if (size_ > pieceStart_) pieces_[borrowed_++] = {buf_ + pieceStart_, size_ - pieceStart_};
  pieces_[borrowed_++] = {const_cast<char*>(bytes.data()), bytes.size()};
  pieceStart_ = size_;
  return {};
}

Status ConnWriter::sendPending(std::string_view extra) {
  struct iovec iov[kMaxPieces + 2];
  int count = 0;
  for (int i = 0; i < borrowed_; ++i)
    iov[count++] = pieces_[i];
  if (size_ > pieceStart_) iov[count++] = {buf_ + pieceStart_, size_ - pieceStart_};
  if (!extra.empty()) iov[count++] = {const_cast<char*>(extra.data()), extra.size()};
  borrowed_ = 0;
  pieceStart_ = 0;
  size_ = 0;
  Status sent = count > 0 ? transport_->writevAll(iov, count) : Status();
  if (!sent) failure_ = sent.error();
  return sent;
}

Status ConnWriter::flush() {
  if (failure_) return *failure_;
  if (borrowed_ > 0) return sendPending({});
  if (size_ == 0) return {};
  Status sent = transport_->writeAll(std::string_view(buf_, size_));
  size_ = 0;
  if (!sent) failure_ = sent.error();
  return sent;
}

}  // namespace sitesrv::server
