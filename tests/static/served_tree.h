#pragma once
// The static tree behind the real server, mounted at "/static/" in a route table beside a
// home page, the way the binary mounts it, over a temporary site: what a client sees on the
// wire, byte for byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/open_files.h"
#include "server/route_table.h"
#include "static/static_tree.h"
#include "support/descriptors.h"
#include "support/test_server.h"

namespace sitesrv::staticfiles::integration {

using sitesrv::testing::ClientResponse;
using sitesrv::testing::maskDate;
using sitesrv::testing::RawClient;

// Tue, 14 Nov 2023 22:13:20 GMT, the instant every file of these sites is stamped with (plus
// 0.9 s, which the second-granular dates of HTTP drop).
inline constexpr int64_t kFileSeconds = 1700000000;
inline constexpr long kFileNanos = 900000000;
inline constexpr std::string_view kFileDate = "Tue, 14 Nov 2023 22:13:20 GMT";
// What the home page answers, so that a request the route table did not hand to the tree
// shows at once.
inline constexpr std::string_view kHomeBody = "home\n";

inline void serveHome(server::ResponseWriter& w, server::Request&) {
  (void)w.write(kHomeBody);
}

// The route table of the binary, less the pages the tree does not meet.
inline void mountSite(server::RouteTable& routes) {
  EXPECT_TRUE(routes.addRoute("/", serveHome).ok());
  EXPECT_TRUE(routes.addRoute("/static/", std::make_shared<StaticTree>()).ok());
}

// "METHOD target HTTP/1.1" with a Host field and the given field lines ("Name: value\r\n").
inline std::string request(std::string_view target, std::string_view fields = "",
                           std::string_view method = "GET") {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: site.test\r\n");
  out.append(fields).append("\r\n");
  return out;
}

// Bytes that no shift of themselves reproduces, so a body with a piece missing, doubled or out
// of place cannot compare equal.
inline std::string patternBytes(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

inline void setTime(const std::filesystem::path& path, int64_t seconds, long nanos) {
  struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The descriptors this process holds, less those the workers keep open between requests in
// their tables of open files; the server runs in it, so a leak shows here.
inline size_t openDescriptorCount() {
  return sitesrv::testing::steadyDescriptorCount(openFilesHeld);
}

// Waits, a bounded while, for the descriptor count to come back to `baseline`: a connection
// the client abandoned is torn down by the server on its own schedule.
inline size_t descriptorCountSettlingAt(size_t baseline) {
  return sitesrv::testing::descriptorCountSettlingAt(baseline, openDescriptorCount);
}

// True when the peer has closed the connection and nothing more is waiting to be read; false
// while it is still open.
inline bool peerHasClosed(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A temporary site with an empty "static" directory, served for the length of one test.
class ServedTree : public ::testing::Test {
 protected:
  ServedTree() {
    site_.makeDirectory("static");
    mountSite(routes_);
    server_ = std::make_unique<sitesrv::testing::TestServer>(routes_);
  }

  // Writes static/<name> and stamps it with kFileSeconds (and its directory too, when given).
  void file(std::string_view name, std::string_view bytes) const {
    site_.writeFile("static/" + std::string(name), bytes);
    setTime(path(name), kFileSeconds, kFileNanos);
  }
  void directory(std::string_view name, int64_t seconds = kFileSeconds) const {
    site_.makeDirectory("static/" + std::string(name));
    setTime(path(name), seconds, 0);
  }
  // static/<name> as a path relative to the site root, the working directory.
  static std::filesystem::path path(std::string_view name) {
    return std::filesystem::path("static") / std::string(name);
  }

  // One request on a connection of its own; the connection stays open until the answer has
  // been read.
  ClientResponse fetch(std::string_view requestBytes, bool noBody = false) const {
    RawClient client(port());
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(requestBytes));
    return client.readResponse(noBody);
  }
  ClientResponse get(std::string_view target, std::string_view fields = "") const {
    return fetch(request(target, fields));
  }

  int port() const { return server_->port(); }

  sitesrv::testing::TempSite site_;
  server::RouteTable routes_;
  std::unique_ptr<sitesrv::testing::TestServer> server_;
};

}  // namespace sitesrv::staticfiles::integration
