// Every edit of the tree shows on the next request, although workers keep descriptors open
// between requests: on a connection of its own, on a kept-alive one that asked before the edit,
// and under concurrent requests for the same path. The server runs without the capabilities
// that let root ignore file modes, so that permission edits answer as they would for anyone.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/open_files.h"
#include "static/served_tree.h"
#include "support/file_modes.h"

namespace sitesrv::staticfiles::integration {
namespace {

namespace fs = std::filesystem;

// Long enough for a file's change time to count as settled, so that the first requests leave
// its descriptor in the workers' tables and the edit meets a descriptor ready for reuse.
constexpr auto kSettle = std::chrono::milliseconds(120);
constexpr int kConcurrentClients = 4;
constexpr int kRequestsPerClient = 3;

// The answer expected after a step: status and exact body.
struct Expected {
  int status;
  std::string body;
};

struct Step {
  std::function<void()> edit;
  Expected expected;
};

struct FreshnessCase {
  const char* name;
  const char* target;
  std::function<void()> layOut;
  std::vector<Step> steps;  // the first step's edit is empty: the state as laid out
};

std::ostream& operator<<(std::ostream& os, const FreshnessCase& c) {
  return os << c.name;
}

// Overwrites bytes in place: same inode, no truncation.
void overwriteInPlace(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Another writer's shared mapping of a file. Once its page is dirty, writes through it change
// the bytes and neither time stamp.
class SharedWriter {
 public:
  void map(const fs::path& path, size_t size) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(map, MAP_FAILED);
    map_ = static_cast<char*>(map);
    size_ = size;
  }
  void write(std::string_view bytes) { std::memcpy(map_, bytes.data(), bytes.size()); }
  void unmap() {
    if (map_ != nullptr) ::munmap(map_, size_);
    map_ = nullptr;
  }

 private:
  char* map_ = nullptr;
  size_t size_ = 0;
};

SharedWriter sharedWriter;

void writeFresh(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// static/<name>, relative to the site root, which is the working directory.
fs::path at(std::string_view name) {
  return fs::path("static") / std::string(name);
}

// Writes static/<name> with its directories, stamped with kFileSeconds.
void placeFile(std::string_view name, std::string_view bytes) {
  fs::create_directories(at(name).parent_path());
  writeFresh(at(name), bytes);
  setTime(at(name), kFileSeconds, kFileNanos);
}

std::string listing(std::initializer_list<const char*> names) {
  std::string page =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const char* name : names)
    page += std::string("<a href=\"") + name + "\">" + name + "</a>\n";
  return page + "</pre>\n";
}

const Expected kForbidden{403, "403 Forbidden\n"};
const Expected kNotFound{404, "404 page not found\n"};

std::vector<FreshnessCase> freshnessCases() {
  const fs::path f = at("f.txt");
  return {
      {"OverwriteInPlaceSameSizeAndTime",
       "/static/f.txt",
       [] { placeFile("f.txt", "aaaa"); },
       {{{}, {200, "aaaa"}},
        {[f] {
           overwriteInPlace(f, "bbbb");
           setTime(f, kFileSeconds, kFileNanos);  // the modification time as it was
         },
         {200, "bbbb"}}}},
      {"WrittenThroughAnotherSharedMapping",
       "/static/f.txt",
       [f] {
         placeFile("f.txt", "aaaa");
         sharedWriter.map(f, 4);
         sharedWriter.write("aaaa");  // dirties the page: the stamps change here, and only here
       },
       {{{}, {200, "aaaa"}},
        {[] { sharedWriter.write("bbbb"); }, {200, "bbbb"}},
        {[] {
           sharedWriter.write("cccc");
           sharedWriter.unmap();
         },
         {200, "cccc"}}}},
      {"TruncateThenGrow",
       "/static/f.txt",
       [] { placeFile("f.txt", "abcdef"); },
       {{{}, {200, "abcdef"}},
        {[f] { fs::resize_file(f, 2); }, {200, "ab"}},
        {[f] { std::ofstream(f, std::ios::binary | std::ios::app) << "cdefgh"; },
         {200, "abcdefgh"}}}},
      {"RenameOver",
       "/static/f.txt",
       [] { placeFile("f.txt", "old"); },
       {{{}, {200, "old"}},
        {[f] {
           writeFresh(at("tmp"), "renamed over");
           fs::rename(at("tmp"), f);
         },
         {200, "renamed over"}}}},
      {"DeleteAndRecreate",
       "/static/f.txt",
       [] { placeFile("f.txt", "first"); },
       {{{}, {200, "first"}},
        {[f] { fs::remove(f); }, kNotFound},
        {[f] { writeFresh(f, "second"); }, {200, "second"}}}},
      {"ChmodNoneAndBack",
       "/static/f.txt",
       [] { placeFile("f.txt", "mode"); },
       {{{}, {200, "mode"}},
        {[f] { fs::permissions(f, fs::perms::none); }, kForbidden},
        {[f] { fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write); },
         {200, "mode"}}}},
      {"ParentMadeUnsearchable",
       "/static/d/f.txt",
       [] { placeFile("d/f.txt", "inside"); },
       {{{}, {200, "inside"}},
        {[] { fs::permissions(at("d"), fs::perms::owner_read); }, kForbidden},
        {[] { fs::permissions(at("d"), fs::perms::owner_all); }, {200, "inside"}}}},
      {"SymlinkRetargeted",
       "/static/link.txt",
       [] {
         placeFile("a.txt", "target a");
         placeFile("b.txt", "target b");
         fs::create_symlink("a.txt", at("link.txt"));
       },
       {{{}, {200, "target a"}},
        {[] {
           fs::create_symlink("b.txt", at("new-link"));
           fs::rename(at("new-link"), at("link.txt"));
         },
         {200, "target b"}}}},
      {"ListingEntriesAddedAndRemoved",
       "/static/d/",
       [] { placeFile("d/a.txt", "a"); },
       {{{}, {200, listing({"a.txt"})}},
        {[] { writeFresh(at("d/b.txt"), "b"); }, {200, listing({"a.txt", "b.txt"})}},
        {[] { fs::remove(at("d/a.txt")); }, {200, listing({"b.txt"})}}}},
  };
}

class FreshnessTest : public ServedTree, public ::testing::WithParamInterface<FreshnessCase> {
 protected:
  // The server, replaced by one whose threads lack the file-mode override: capabilities
  // belong to a thread, and the worker threads inherit them from the one that starts them.
  bool restartWithoutFileModeOverride() {
    bool dropped = false;
    server_.reset();
    std::thread starter([&] {
      dropped = sitesrv::testing::dropFileModeOverride();
      if (dropped) server_ = std::make_unique<sitesrv::testing::TestServer>(routes_);
    });
    starter.join();
    return dropped;
  }
};

void expectAnswer(const ClientResponse& got, const Expected& want, const std::string& where) {
  EXPECT_TRUE(got.complete) << where;
  EXPECT_EQ(got.status, want.status) << where;
  EXPECT_EQ(got.body, want.body) << where;
}

TEST_P(FreshnessTest, EveryEditShowsOnTheNextRequest) {
  const FreshnessCase& c = GetParam();
  c.layOut();
  if (!restartWithoutFileModeOverride()) GTEST_SKIP() << "cannot drop CAP_DAC_OVERRIDE here";
  std::this_thread::sleep_for(kSettle);
  const uint64_t reusedBefore = openFilesReused();
  RawClient kept(port());
  ASSERT_TRUE(kept.connected());
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    if (step.edit) step.edit();
    const std::string where = std::string(c.name) + " step " + std::to_string(i);
    // Twice on the kept-alive connection: the second of them may be answered by reuse.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(kept.send(request(c.target))) << where;
      expectAnswer(kept.readResponse(), step.expected, where + " kept-alive");
    }
    expectAnswer(get(c.target), step.expected, where + " fresh connection");
    std::vector<ClientResponse> answers(kConcurrentClients * kRequestsPerClient);
    std::vector<std::thread> clients;
    for (int k = 0; k < kConcurrentClients; ++k) {
      clients.emplace_back([&, k] {
        RawClient client(port());
        for (int j = 0; j < kRequestsPerClient; ++j) {
          if (!client.send(request(c.target))) break;
          answers[k * kRequestsPerClient + j] = client.readResponse();
        }
      });
    }
    for (std::thread& t : clients)
      t.join();
    for (const ClientResponse& answer : answers)
      expectAnswer(answer, step.expected, where + " concurrent");
  }
  // Every case begins with a regular file (or a listing beside one) that was asked for again
  // and again, unchanged: that must have reused a descriptor, or nothing above tested reuse.
  if (c.target[std::string_view(c.target).size() - 1] != '/') {
    EXPECT_GT(openFilesReused(), reusedBefore) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Edits, FreshnessTest, ::testing::ValuesIn(freshnessCases()),
                         [](const ::testing::TestParamInfo<FreshnessCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sitesrv::staticfiles::integration
