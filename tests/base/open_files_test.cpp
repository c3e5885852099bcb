#include "base/open_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace sitesrv {
namespace {

namespace fs = std::filesystem;

// Past this a file's change time counts as settled and its descriptor is kept.
constexpr auto kSettle = std::chrono::milliseconds(120);

class OpenFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sitesrv-open-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) const {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  // Runs fn on a thread of its own, which starts with an empty table.
  template <typename Fn>
  static void onNewThread(Fn fn) {
    std::thread(fn).join();
  }

  std::string dir_;
};

std::string readAt(int fd, size_t n) {
  std::string out(n, '\0');
  ssize_t got = ::pread(fd, out.data(), n, 0);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

TEST_F(OpenFilesTest, ASettledUnchangedFileIsAnsweredFromTheTableAndAChangedOneIsNot) {
  std::string path = write("a.txt", "abc");
  std::this_thread::sleep_for(kSettle);
  onNewThread([&] {
    OpenStep failed;
    uint64_t before = openFilesReused();
    Result<OpenedFile> first = openForReading(path.c_str(), failed);
    ASSERT_TRUE(first.ok());
    Result<OpenedFile> second = openForReading(path.c_str(), failed);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(openFilesReused(), before + 1);
    EXPECT_EQ(second->file.get(), first->file.get());
    EXPECT_EQ(second->info.st_ino, first->info.st_ino);
    EXPECT_EQ(second->info.st_size, 3);
    EXPECT_EQ(openFilesHeld(), 1u);

    // The first handles still read through the descriptor once the table has let it go.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    Result<OpenedFile> third = openForReading(path.c_str(), failed);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(openFilesReused(), before + 1);
    EXPECT_NE(third->file.get(), first->file.get());
    EXPECT_EQ(openFilesHeld(), 0u);  // just changed: not kept
    EXPECT_EQ(readAt(first->file.get(), 10), "abc");
    int shared = first->file.get();
    first = Error{};
    EXPECT_EQ(readAt(second->file.get(), 10), "abc");
    second = Error{};
    EXPECT_EQ(::fcntl(shared, F_GETFD), -1);  // closed with its last handle
  });
}

TEST_F(OpenFilesTest, FailuresAreThoseOfOpenAndDirectoriesAreNeverKept) {
  std::this_thread::sleep_for(kSettle);
  onNewThread([&] {
    OpenStep failed = OpenStep::kStat;
    Result<OpenedFile> missing = openForReading((dir_ + "/none").c_str(), failed);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_EQ(failed, OpenStep::kOpen);
    Result<OpenedFile> dir = openForReading(dir_.c_str(), failed);
    ASSERT_TRUE(dir.ok());
    EXPECT_TRUE(S_ISDIR(dir->info.st_mode));
    EXPECT_EQ(openFilesHeld(), 0u);
  });
}

// With every descriptor in use, an open still succeeds when the table holds idle ones: it gives
// them back and tries again.
TEST_F(OpenFilesTest, AnOpenThatMeetsTheDescriptorLimitEmptiesTheTableAndSucceeds) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i)
    paths.push_back(write("f" + std::to_string(i), "x"));
  std::string last = write("last", "y");
  std::this_thread::sleep_for(kSettle);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 1024);  // a table, and quick to fill
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  onNewThread([&] {
    OpenStep failed;
    for (const std::string& p : paths)
      ASSERT_TRUE(openForReading(p.c_str(), failed).ok());
    size_t held = openFilesHeld();
    if (held == 0) GTEST_SKIP() << "the descriptor limit leaves this thread no table";
    std::vector<int> filler;
    while (true) {
      int fd = ::dup(0);
      if (fd < 0) break;
      filler.push_back(fd);
    }
    Result<OpenedFile> opened = openForReading(last.c_str(), failed);
    for (int fd : filler)
      ::close(fd);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    EXPECT_EQ(readAt(opened->file.get(), 10), "y");
    EXPECT_EQ(openFilesHeld(), 0u);
  });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace sitesrv
