/*
 * Runs a real server inside the test process and talks to it over loopback TCP, so that tests can
 * look at the bytes it sends. Log lines pass from the server through a sink into a mutex-guarded
 * list that the test drains; lines still there after teardown fail the test. On the client side
 * received bytes collect in one pending buffer, from which responses are cut, so the start of a
 * following response waits for the next read. The temporary site changes the working directory,
 * which all threads of the process share.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/server_log.h"

namespace sitesrv::testing {
namespace {

// Ten characters of date, a space, eight of time and a space: 10 + 1 + 8 + 1 = 20.
constexpr size_t kLogPrefixLength = 20;  // "YYYY/MM/DD HH:MM:SS "

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // at or above 0x80 may have.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- LogCapture -----------------------------------------------------------------------------

LogCapture::LogCapture() {
  // The lambda holds this object's address, so the destructor must unhook the sink before the
  // members go. The lock is needed because lines may arrive on another thread while the test
  // reads.
  server::setLogSink([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  });
}

LogCapture::~LogCapture() {
  server::setLogSink(nullptr);
}

std::vector<std::string> LogCapture::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const std::string& line : lines_) {
    // A line shorter than the prefix is kept whole, since substr with a start beyond the end would
    // throw.
    std::string message = line.size() >= kLogPrefixLength ? line.substr(kLogPrefixLength) : line;
    if (!message.empty() && message.back() == '\n') message.pop_back();
    out.push_back(std::move(message));
  }
  lines_.clear();
  return out;
}

bool LogCapture::waitForLines(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts the lines held now, not those ever logged: after a take() the count starts again from
  // zero.
  return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
}

std::vector<std::string> LogCapture::rawLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// ---- TestServer -----------------------------------------------------------------------------

TestServer::TestServer(server::Handler& handler, unsigned workers)
    : runtime_(std::make_unique<runtime::Runtime>(workers)),
      server_(std::make_unique<server::Server>(handler)) {
  Status listening = server_->listen("127.0.0.1:0");
  EXPECT_TRUE(listening.ok()) << (listening.ok() ? "" : listening.error().text);
  port_ = server_->port();
  // Started last, because the thread uses both server_ and runtime_ as soon as it runs.
  acceptThread_ = std::thread([this] { (void)server_->serve(*runtime_); });
}

TestServer::~TestServer() {
  // The order matters: stop() has to come before join(), which waits for serve() to return. The
  // server object is freed after the accept thread and the runtime, and the log is read last, so
  // lines logged during shutdown count as well.
  server_->stop();
  acceptThread_.join();
  runtime_.reset();
  server_.reset();
  std::vector<std::string> unexpected = log_.take();
  for (const std::string& line : unexpected)
    ADD_FAILURE() << "unexpected server log line: " << line;
}

// ---- RawClient ------------------------------------------------------------------------------

RawClient::RawClient(int port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval tv{};
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error; otherwise SIGPIPE could end the whole test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawClient::fillMore() {
  if (eof_ || fd_ < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of stream, an error and the receive timeout all land here, and the flag stays set:
      // later calls return false without reading again.
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::string RawClient::readUntilClose() {
  while (fillMore()) {
  }
  return std::exchange(pending_, std::string());
}

bool RawClient::closedByServer() {
  if (!pending_.empty()) return false;
  char c;
  for (;;) {
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    // A timeout gives another errno, so a connection that is merely silent does not count as
    // closed.
    if (n < 0) return errno == ECONNRESET;
    // The probe took a byte out of the socket; it is kept so that the next read still sees it.
    pending_.push_back(c);
    return false;
  }
}

void RawClient::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

ClientResponse RawClient::readResponse(bool noBody) {
  ClientResponse r;
  size_t headEnd;
  while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fillMore()) {
      // The head never became complete: the caller gets the partial bytes in raw, with status 0
      // and complete false.
      r.raw = std::exchange(pending_, std::string());
      return r;
    }
  }
  r.head = pending_.substr(0, headEnd + 4);
  // In "HTTP/1.1 200" the code starts at index 9 and ends at 12, hence both numbers.
  if (r.head.size() >= 12) r.status = std::atoi(r.head.c_str() + 9);
  size_t at = headEnd + 4;
  bool bodyless =
      noBody || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (bodyless) {
    r.complete = true;
  } else if (r.hasField("Transfer-Encoding") &&
             equalsIgnoreCase(r.field("Transfer-Encoding"), "chunked")) {
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = pending_.find("\r\n", at)) == std::string::npos) {
        if (!fillMore()) break;
      }
      if (lineEnd == std::string::npos) break;
      // strtoul stops at the first character that is no hex digit, here the CR. For
      // "5\r\nhello\r\n" counted from 0, lineEnd is 1, the data starts at 3, and 3 + 5 + 2 = 10
      // bytes must be there, the last two being the chunk's own CRLF.
      size_t size = std::strtoul(pending_.c_str() + at, nullptr, 16);
      at = lineEnd + 2;
      while (pending_.size() < at + size + 2 && fillMore()) {
      }
      if (pending_.size() < at + size + 2) break;
      if (size == 0) {
        at += 2;  // no trailers are ever sent
        r.complete = true;
        break;
      }
      r.body.append(pending_, at, size);
      at += size + 2;
    }
  } else if (r.hasField("Content-Length")) {
    size_t length = std::strtoul(r.field("Content-Length").c_str(), nullptr, 10);
    while (pending_.size() < at + length && fillMore()) {
    }
    r.complete = pending_.size() >= at + length;
    r.body = pending_.substr(at, std::min(length, pending_.size() - at));
    at = std::min(pending_.size(), at + length);
  } else {
    while (fillMore()) {
    }
    r.body = pending_.substr(at);
    at = pending_.size();
    r.complete = true;
  }
  at = std::min(at, pending_.size());
  r.raw = pending_.substr(0, at);
  pending_.erase(0, at);
  return r;
}

std::string ClientResponse::field(std::string_view name) const {
  // Starting at the first CRLF skips the status line. Each round ends on the CRLF that opens the
  // next line, and the empty line at the end of the head stops the loop.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) break;
    std::string_view line(head.data() + start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), name)) {
      return std::string(trim(line.substr(colon + 1)));
    }
    pos = end;
  }
  return "";
}

bool ClientResponse::hasField(std::string_view name) const {
  // The leading CRLF and the colon tie the match to a whole name, so "Length" does not match
  // "Content-Length". Unlike field(), this tells an absent field from an empty one.
  std::string needle = "\r\n" + std::string(name) + ":";
  std::string lowerHead = head, lowerNeedle = needle;
  for (char& c : lowerHead)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : lowerNeedle)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lowerHead.find(lowerNeedle) != std::string::npos;
}

std::string maskDate(std::string_view bytes) {
  std::string out(bytes);
  constexpr std::string_view kField = "\r\nDate: ";
  constexpr size_t kDateLength = 29;
  size_t pos = 0;
  while ((pos = out.find(kField, pos)) != std::string::npos) {
    size_t start = pos + kField.size();
    if (start + kDateLength <= out.size()) out.replace(start, kDateLength, "<date>");
    // Moves past the field name, or the same match would be found forever.
    pos = start;
  }
  return out;
}

// ---- TempSite -------------------------------------------------------------------------------

TempSite::TempSite() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/sitesrv-site-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = pattern;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) previous_ = cwd;
  if (::chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir into " << path_ << " failed";
}

TempSite::~TempSite() {
  // Leaves the directory before removing it. Nested sites must end in reverse order of creation,
  // as each goes back to the directory it found.
  if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) {
    ADD_FAILURE() << "chdir back to " << previous_ << " failed";
  }
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void TempSite::writeFile(std::string_view relativePath, std::string_view bytes) const {
  // The path must be relative: joining an absolute one with operator/ would discard path_ and
  // write outside the site.
  std::filesystem::path file = std::filesystem::path(path_) / std::string(relativePath);
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << file;
}

void TempSite::makeDirectory(std::string_view relativePath) const {
  std::filesystem::create_directories(std::filesystem::path(path_) / std::string(relativePath));
}

}  // namespace sitesrv::testing
