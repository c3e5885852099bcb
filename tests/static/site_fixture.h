#pragma once
// A temporary site directory made the working directory of the test, with helpers to lay out
// files under "static" and to run the static tree on a request without a connection.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "http/url.h"
#include "server/request.h"
#include "static/recording_writer.h"
#include "static/static_tree.h"

namespace sitesrv::staticfiles::testing {

// Tue, 14 Nov 2023 22:13:20 GMT.
inline constexpr int64_t kFileSeconds = 1700000000;
inline constexpr const char* kFileDate = "Tue, 14 Nov 2023 22:13:20 GMT";

class SiteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sitesrv-static-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    site_ = pattern;
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(site_);
    std::filesystem::create_directory("static");
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::permissions(site_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(site_);
  }

  // Writes static/<name> with the given bytes and a modification time 0.9 s past kFileSeconds.
  void file(const std::string& name, const std::string& bytes, int64_t seconds = kFileSeconds,
            long nanos = 900000000) {
    std::filesystem::path path = std::filesystem::path("static") / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    setTime(path, seconds, nanos);
  }
  void dir(const std::string& name, int64_t seconds = kFileSeconds) {
    std::filesystem::path path = std::filesystem::path("static") / name;
    std::filesystem::create_directories(path);
    setTime(path, seconds, 0);
  }
  static void setTime(const std::filesystem::path& path, int64_t seconds, long nanos) {
    struct timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  // Runs the static tree on a request with this target (origin form) and these fields.
  RecordingWriter serve(const std::string& target,
                        std::vector<std::pair<std::string, std::string>> fields = {},
                        const std::string& method = "GET") {
    RecordingWriter w;
    serveTo(w, target, std::move(fields), method);
    return w;
  }
  // The same through any writer.
  void serveTo(server::ResponseWriter& w, const std::string& target,
               std::vector<std::pair<std::string, std::string>> fields = {},
               const std::string& method = "GET") {
    server::Request r;
    r.method = method;
    r.target = target;
    Result<http::Url> url = http::parseRequestTarget(target);
    EXPECT_TRUE(url.ok()) << target;
    if (url) r.url = std::move(*url);
    for (auto& [name, value] : fields)
      r.header.add(name, value);
    StaticTree tree;
    tree.serve(w, r);
  }

  std::filesystem::path site_;
  std::filesystem::path previous_;
};

}  // namespace sitesrv::staticfiles::testing
