#include "base/open_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#endif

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

// An open for a request is answered from the last proof of the path when that proof came after
// the request arrived. A request that arrives after an edit meets a proof of its own, whatever
// the edit.
TEST_F(OpenFilesTest, RequestsShareAProofMadeAfterTheyArrivedAndALaterOneSeesEveryEdit) {
  struct Edit {
    const char* name;
    std::function<void(const std::string& path)> apply;
  };
  // Each edit leaves the path naming "new" bytes or other permissions; the first version is
  // "old" in a file of mode 0644.
  const Edit edits[] = {
      {"same size and modification time",
       [](const std::string& path) {
         struct stat before {};
         ASSERT_EQ(::stat(path.c_str(), &before), 0);
         int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "new", 3, 0), 3);
         ::close(fd);
         struct timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"permissions", [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }},
      {"rename over",
       [this](const std::string& path) {
         ASSERT_EQ(::rename(write("next", "new").c_str(), path.c_str()), 0);
       }},
      {"delete and recreate",
       [this](const std::string& path) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         write("d/f", "new");
       }},
      {"retargeted symbolic link",
       [this](const std::string& path) {
         write("target-new", "new");
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink("../target-new", path.c_str()), 0);
       }},
      {"another directory",
       [this](const std::string& path) {
         fs::rename(dir_ + "/d", dir_ + "/d-old");
         fs::create_directory(dir_ + "/d");
         write("d/f", "new");
         (void)path;
       }},
  };
  for (const Edit& edit : edits) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/d");
    std::string path = write("d/f", "old");
    if (std::string(edit.name) == "retargeted symbolic link") {
      write("target-old", "old");
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::symlink("../target-old", path.c_str()), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    std::this_thread::sleep_for(kSettle);
    onNewThread([&] {
      OpenStep failed;
      noteRequestBytesArrived();
      const uint64_t first = requestArrivals();
      Result<OpenedFile> proven = openForReading(path.c_str(), failed, first);
      ASSERT_TRUE(proven.ok());
      const uint64_t shared = openFilesReusedOnSharedProofs();
      Result<OpenedFile> again = openForReading(path.c_str(), failed, first);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->file.get(), proven->file.get()) << edit.name;
      EXPECT_EQ(openFilesReusedOnSharedProofs(), shared + 1) << edit.name;

      edit.apply(path);
      // A request that arrived before the proof is still answered from it.
      Result<OpenedFile> earlier = openForReading(path.c_str(), failed, first);
      ASSERT_TRUE(earlier.ok());
      EXPECT_EQ(earlier->file.get(), proven->file.get()) << edit.name;
      EXPECT_EQ(earlier->info.st_mode & 07777, 0644u) << edit.name;

      // One that arrived after the edit sees it; so does an open made for no request.
      noteRequestBytesArrived();
      for (uint64_t arrivedBy : {requestArrivals(), kProveAfresh}) {
        Result<OpenedFile> later = openForReading(path.c_str(), failed, arrivedBy);
        ASSERT_TRUE(later.ok()) << edit.name;
        EXPECT_NE(later->file.get(), proven->file.get()) << edit.name;
        if (std::string(edit.name) == "permissions") {
          EXPECT_EQ(later->info.st_mode & 07777, 0600u);
        } else {
          EXPECT_EQ(readAt(later->file.get(), 10), "new") << edit.name;
        }
      }
      EXPECT_EQ(openFilesReusedOnSharedProofs(), shared + 2) << edit.name;
    });
  }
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

// Three whole pages and a bit, none of whose bytes is zero.
std::string pagesAndABit() {
  std::string bytes(3 * 4096 + 100, '\0');
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// A file cut short between the statx of its reuse and the read: the read touches pages past
// the new end, or (cut inside the last page) reads the zeros the kernel leaves there. Either
// way the answer is what a pread gives at that moment, and the process lives on.
TEST_F(OpenFilesTest, AReadOfAMappedFileCutShortUnderItGivesWhatPreadGives) {
  const std::string bytes = pagesAndABit();
  const std::vector<size_t> cutTo = {0, 100, 8192, 3 * 4096 + 10};
  std::vector<std::string> paths;
  for (size_t size : cutTo)
    paths.push_back(write("cut" + std::to_string(size), bytes));
  std::this_thread::sleep_for(kSettle);
  onNewThread([&] {
    for (size_t i = 0; i < cutTo.size(); ++i) {
      SCOPED_TRACE("cut to " + std::to_string(cutTo[i]));
      OpenStep failed;
      Result<OpenedFile> opened = openForReading(paths[i].c_str(), failed);
      ASSERT_TRUE(opened.ok());
      ASSERT_TRUE(opened->file.mapped());
      std::string got(bytes.size() + 1, '\0');
      const uint64_t redoneBefore = mappedReadsRedone();
      Result<size_t> whole = opened->file.readAt(got.data(), got.size(), 0);
      ASSERT_TRUE(whole.ok());
      EXPECT_EQ(got.substr(0, *whole), bytes);
      EXPECT_EQ(mappedReadsRedone(), redoneBefore);

      ASSERT_EQ(::truncate(paths[i].c_str(), static_cast<off_t>(cutTo[i])), 0);
      for (int round = 0; round < 2; ++round) {  // the second after any patching of the mapping
        Result<size_t> cut = opened->file.readAt(got.data(), got.size(), 0);
        ASSERT_TRUE(cut.ok());
        EXPECT_EQ(got.substr(0, *cut), readAt(opened->file.get(), got.size()));
        EXPECT_EQ(got.substr(0, *cut), bytes.substr(0, cutTo[i]));
        Result<size_t> inside = opened->file.readAt(got.data(), 10, 8190);
        ASSERT_TRUE(inside.ok());
        size_t left = cutTo[i] > 8190 ? std::min<size_t>(10, cutTo[i] - 8190) : 0;
        EXPECT_EQ(got.substr(0, *inside), bytes.substr(8190, left));
      }
      EXPECT_GT(mappedReadsRedone(), redoneBefore);
      Result<OpenedFile> again = openForReading(paths[i].c_str(), failed);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(again->info.st_size, static_cast<off_t>(cutTo[i]));
    }
  });
}

// The compare in place says equal only for the file's exact bytes, and cannot tell (so the
// caller reads) once the file was cut short under its mapping: pages past the new end, or the
// zeros left inside the last page. A compare that met a lost page leaves reads to pread.
TEST_F(OpenFilesTest, ACompareInTheMappingIsExactAndGivesUpOnAFileCutShortUnderIt) {
  const std::string bytes = pagesAndABit();
  const std::vector<size_t> cutTo = {100, 8192, 3 * 4096 + 10};
  std::vector<std::string> paths;
  for (size_t size : cutTo)
    paths.push_back(write("cmp" + std::to_string(size), bytes));
  std::this_thread::sleep_for(kSettle);
  onNewThread([&] {
    for (size_t i = 0; i < cutTo.size(); ++i) {
      SCOPED_TRACE("cut to " + std::to_string(cutTo[i]));
      OpenStep failed;
      Result<OpenedFile> opened = openForReading(paths[i].c_str(), failed);
      ASSERT_TRUE(opened.ok());
      ASSERT_TRUE(opened->file.mapped());
      std::string changedLast = bytes;
      changedLast.back() = '!';
      EXPECT_EQ(opened->file.mappedBytesEqual(bytes), true);
      EXPECT_EQ(opened->file.mappedBytesEqual(changedLast), false);
      EXPECT_EQ(opened->file.mappedBytesEqual(bytes.substr(0, bytes.size() - 1)), false);
      EXPECT_EQ(opened->file.mappedBytesEqual(bytes + "x"), false);

      ASSERT_EQ(::truncate(paths[i].c_str(), static_cast<off_t>(cutTo[i])), 0);
      EXPECT_EQ(opened->file.mappedBytesEqual(bytes), std::nullopt);
      std::string got(bytes.size() + 1, '\0');
      Result<size_t> cut = opened->file.readAt(got.data(), got.size(), 0);
      ASSERT_TRUE(cut.ok());
      EXPECT_EQ(got.substr(0, *cut), bytes.substr(0, cutTo[i]));
    }
  });
}

// The handler of the mapped reads takes only faults inside them.
TEST_F(OpenFilesTest, ASigbusOutsideAMappedReadStillKills) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string path = write("elsewhere", pagesAndABit());
  std::this_thread::sleep_for(kSettle);
  onNewThread([&] {
    OpenStep failed;
    Result<OpenedFile> opened = openForReading(path.c_str(), failed);
    ASSERT_TRUE(opened.ok());
    ASSERT_TRUE(opened->file.mapped());  // and with it the handler installed
  });
  auto touchPastTheEnd = [&] {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    void* map = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
    if (fd < 0 || map == MAP_FAILED || ::ftruncate(fd, 0) != 0) std::_Exit(3);
    (void)*static_cast<volatile const char*>(map);
    std::_Exit(0);
  };
#if SANITIZED
  // The sanitizer's own handler reports the fault and exits.
  EXPECT_DEATH(touchPastTheEnd(), "");
#else
  EXPECT_EXIT(touchPastTheEnd(), ::testing::KilledBySignal(SIGBUS), "");
#endif
}

}  // namespace
}  // namespace sitesrv
