// The memo of the rendered home page: a replay is byte for byte the fresh rendering on the
// wire, and every kind of edit of the page file shows on the next request.

#include "content/page_memo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/open_files.h"
#include "content/home_page.h"
#include "support/file_modes.h"
#include "support/test_server.h"

namespace sitesrv::content {
namespace {

using testing::maskDate;
using testing::RawClient;
using testing::TempSite;

constexpr const char* kPage = "templates/home.html";
constexpr const char* kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr const char* kGet10 = "GET / HTTP/1.0\r\n\r\n";
constexpr const char* kGet10KeepAlive = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
constexpr const char* kHead = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr const char* kNotFound =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "X-Content-Type-Options: nosniff\r\nDate: <date>\r\nContent-Length: 19\r\n\r\n"
    "template not found\n";

// The home page handler on a server of its own, counting the renderings its workers replayed.
class MemoServer {
 public:
  explicit MemoServer(unsigned workers) : server_(handler_, workers) {}
  int port() const { return server_.port(); }
  int replays() const { return replays_.load(); }

 private:
  std::atomic<int> replays_{0};
  testing::LambdaHandler handler_{[this](server::ResponseWriter& w, server::Request& r) {
    uint64_t before = workerPageMemo().replays();
    handleRoot(w, r);
    replays_ += static_cast<int>(workerPageMemo().replays() - before);
  }};
  testing::TestServer server_;
};

struct Answer {
  std::string raw;  // every byte received, the date masked
  std::string body;
  bool replayed = false;
};

// One request on a connection of its own.
Answer ask(MemoServer& server, std::string_view request, bool head = false) {
  int before = server.replays();
  RawClient client(server.port());
  EXPECT_TRUE(client.send(request));
  testing::ClientResponse r = client.readResponse(head);
  EXPECT_TRUE(r.complete) << request;
  return {maskDate(r.raw), r.body, server.replays() > before};
}

// Writes a file below the working directory (the site root), creating its directory.
void put(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void writePage(std::string_view bytes) {
  put(kPage, bytes);
}

// Overwrites the page in place with bytes of the same length and puts its access and
// modification times back to what they were, to the nanosecond.
void overwriteKeepingTimes(const char* path, std::string_view bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(path, &before), 0);
  ASSERT_EQ(static_cast<size_t>(before.st_size), bytes.size());
  int fd = ::open(path, O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path, times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path, &after), 0);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

struct PageEdit {
  const char* name;
  std::function<void(const std::string& bytes)> apply;
};

// Every kind of edit that leaves the page's path naming `bytes`: in place, keeping the size and
// the times; renamed over; deleted, then written again (`whileMissing` runs in between);
// a symbolic link retargeted; another templates directory.
std::vector<PageEdit> everyKindOfEdit(std::function<void()> whileMissing) {
  return {
      {"same size and modification time",
       [](const std::string& bytes) { overwriteKeepingTimes(kPage, bytes); }},
      {"rename over",
       [](const std::string& bytes) {
         put("templates/new.html", bytes);
         ASSERT_EQ(::rename("templates/new.html", kPage), 0);
       }},
      {"delete, recreate",
       [whileMissing](const std::string& bytes) {
         ASSERT_EQ(::unlink(kPage), 0);
         whileMissing();
         writePage(bytes);
       }},
      {"retargeted symbolic link",
       [](const std::string& bytes) {
         static int target = 0;
         std::string name = "target" + std::to_string(++target) + ".html";
         put("templates/" + name, bytes);
         ASSERT_EQ(::symlink(name.c_str(), "templates/link"), 0);
         ASSERT_EQ(::rename("templates/link", kPage), 0);
       }},
      {"another templates directory",
       [](const std::string& bytes) {
         static int moved = 0;
         std::string old = "templates-" + std::to_string(++moved);
         ASSERT_EQ(::rename("templates", old.c_str()), 0);
         writePage(bytes);
       }},
  };
}

// Keep-alive connections asking for the page without pause until the object ends. They may
// read the file while it is being written, so they check only that every answer is whole.
class PageLoad {
 public:
  PageLoad(int port, int connections) {
    for (int t = 0; t < connections; ++t) {
      clients_.emplace_back([this, port] {
        RawClient client(port);
        while (!stop_) {
          testing::ClientResponse r;
          if (client.send(kGet)) r = client.readResponse();
          if (!r.complete || (r.status != 200 && r.status != 500)) {
            ++broken_;
            return;
          }
        }
      });
    }
  }
  ~PageLoad() {
    stop_ = true;
    for (std::thread& t : clients_)
      t.join();
    EXPECT_EQ(broken_.load(), 0);
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> broken_{0};
  std::vector<std::thread> clients_;
};

// A keep-alive connection that edits the page and asks for it at once.
class Editor {
 public:
  explicit Editor(int port) : client_(port) {}

  testing::ClientResponse next() {
    EXPECT_TRUE(client_.send(kGet));
    return client_.readResponse();
  }
  // Every kind of edit; a deleted page answers the 500 of a missing one.
  const std::vector<PageEdit>& edits() const { return edits_; }
  // Applies `edit` to make the page `bytes`; the next answer must be `rendered`.
  void expectEditShows(const PageEdit& edit, const std::string& bytes,
                       const std::string& rendered) {
    edit.apply(bytes);
    testing::ClientResponse r = next();
    EXPECT_EQ(r.status, 200) << edit.name;
    EXPECT_EQ(r.body, rendered) << edit.name;
  }

 private:
  RawClient client_;
  std::vector<PageEdit> edits_ =
      everyKindOfEdit([this] { EXPECT_EQ(maskDate(next().raw), kNotFound); });
};

class PageMemoTest : public ::testing::Test {
 protected:
  TempSite site_;
  MemoServer server_{1};  // one worker, so the second request meets the first one's memo
};

TEST_F(PageMemoTest, ReplayIsTheFreshRenderingOnTheWire) {
  const std::string shortPage = "<html>{{range 3}}<p>{{.}}</p>{{end}}</html>";
  const std::string longPage = "<html>{{range 1000}}0123456789{{end}}</html>";
  const struct {
    const char* name;
    std::string page;
    const char* request;
    bool head;
  } cases[] = {
      {"short page, Content-Length", shortPage, kGet, false},
      {"long page, chunked from many writes", longPage, kGet, false},
      {"long page to HTTP/1.0, ends at the close", longPage, kGet10, false},
      {"short page to HTTP/1.0 keep-alive", shortPage, kGet10KeepAlive, false},
      {"HEAD of a short page", shortPage, kHead, true},
      {"HEAD of a long page", longPage, kHead, true},
      {"error after short output", "<html>first{{template \"missing\"}}second</html>", kGet, false},
      {"error after long output", "<html>{{range 400}}0123456789{{end}}{{index \"\" 1}}x", kGet,
       false},
      {"empty page", "", kGet, false},
      {"empty page, HEAD", "", kHead, true},
      {"error before any output", "{{index \"\" 1}}after", kGet, false},
      {"only empty writes", "{{\"\"}}{{\"\"}}", kGet, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A comment of its own makes each case's bytes new to the memo without changing the output.
    writePage(c.page + "{{/* case " + std::to_string(++n) + " */}}");
    Answer fresh = ask(server_, c.request, c.head);
    Answer replayed = ask(server_, c.request, c.head);
    EXPECT_FALSE(fresh.replayed) << c.name;
    EXPECT_TRUE(replayed.replayed) << c.name;
    EXPECT_EQ(replayed.raw, fresh.raw) << c.name;
  }
}

// The replay writes the pieces the response buffer cut, not the execution's writes; the
// chunks on the wire must still fall where the execution's writes put them, for writes that
// fill, overflow or exceed the response buffer from any fill level.
TEST_F(PageMemoTest, ReplayKeepsTheChunkBoundariesOfAnyWriteSizes) {
  const size_t sizes[] = {0, 1, 2, 47, 1000, 2046, 2047, 2048, 2049, 3000, 4095, 4096, 4097, 6000};
  std::mt19937 random(7);
  for (int round = 0; round < 80; ++round) {
    std::string page = "{{/* round " + std::to_string(round) + " */}}";
    std::string output;
    size_t writes = 1 + random() % (round < 40 ? 12 : 30);
    for (size_t i = 0; i < writes; ++i) {
      // Each run of text is one write; an empty string action is a write of zero bytes.
      std::string text(sizes[random() % std::size(sizes)], static_cast<char>('a' + i % 26));
      page += text + "{{\"\"}}";
      output += text;
    }
    writePage(page);
    Answer fresh = ask(server_, kGet);
    Answer replayed = ask(server_, kGet);
    ASSERT_EQ(fresh.body, output) << page;
    ASSERT_TRUE(replayed.replayed);
    ASSERT_EQ(replayed.raw, fresh.raw) << "round " << round;
  }
}

TEST_F(PageMemoTest, EveryKindOfEditShowsOnTheNextRequest) {
  // Same length for all, so that an overwrite can keep the size.
  auto version = [](char v) {
    return std::string("<html>") + v + "{{range 4}}{{printf \"%03d\" .}}{{end}}</html>";
  };
  auto rendered = [](char v) { return std::string("<html>") + v + "000001002003</html>"; };
  writePage(version('a'));
  const std::vector<PageEdit> edits =
      everyKindOfEdit([this] { EXPECT_EQ(ask(server_, kGet).raw, kNotFound); });
  char v = 'a';
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (const PageEdit& edit : edits) {
      ask(server_, kGet);
      Answer warm = ask(server_, kGet);
      ASSERT_TRUE(warm.replayed) << edit.name;
      ASSERT_EQ(warm.body, rendered(v));
      ++v;
      edit.apply(version(v));
      EXPECT_EQ(ask(server_, kGet).body, rendered(v)) << edit.name;
    }
  }
  // An earlier page is rendered again, not mistaken for the last one.
  overwriteKeepingTimes(kPage, version('a'));
  EXPECT_EQ(ask(server_, kGet).body, rendered('a'));
}

// A page whose file has settled stays open in the worker's table and is compared with the
// memo where it is mapped, without a read. An edit, settled in turn before the next request,
// meets a memo of the page before it there.
TEST_F(PageMemoTest, ASettledPageIsComparedInItsMappingAndItsEditsShow) {
  auto version = [](char v) { return std::string("<p>") + v + "{{range 2}}{{.}}{{end}}</p>"; };
  auto rendered = [](char v) { return std::string("<p>") + v + "01</p>"; };
  const std::function<void(const std::string&)> edits[] = {
      [](const std::string& bytes) { overwriteKeepingTimes(kPage, bytes); },
      [](const std::string& bytes) {
        put("templates/new.html", bytes);
        ASSERT_EQ(::rename("templates/new.html", kPage), 0);
      },
      [](const std::string& bytes) { writePage(bytes); },
  };
  char v = 'a';
  writePage(version(v));
  for (const auto& edit : edits) {
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // settled: the table keeps it
    EXPECT_EQ(ask(server_, kGet).body, rendered(v));
    const uint64_t reused = openFilesReused();
    Answer kept = ask(server_, kGet);
    EXPECT_TRUE(kept.replayed);
    EXPECT_GT(openFilesReused(), reused);
    EXPECT_EQ(kept.body, rendered(v));
    edit(version(++v));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(ask(server_, kGet).body, rendered(v));
}

TEST_F(PageMemoTest, PagesOverTheLimitsAreRenderedEveryTime) {
  // Output over the limit, from a short page.
  writePage("{{range 110000}}0123456789{{end}}");
  std::string output;
  for (int i = 0; i < 110000; ++i)
    output += "0123456789";
  ASSERT_GT(output.size(), kMaxMemoOutputBytes);
  for (int i = 0; i < 2; ++i) {
    Answer a = ask(server_, kGet);
    EXPECT_FALSE(a.replayed);
    EXPECT_EQ(a.body, output);
  }
  overwriteKeepingTimes(kPage, "{{range 110000}}9876543210{{end}}");
  Answer edited = ask(server_, kGet);
  EXPECT_EQ(edited.body.substr(0, 20), "98765432109876543210");
  EXPECT_EQ(edited.body.size(), output.size());

  // A page file over the limit, with little output.
  std::string page(kMaxMemoPageBytes + 1, ' ');
  page.replace(0, 8, "x{{1 -}}");
  writePage(page);
  for (int i = 0; i < 2; ++i) {
    Answer a = ask(server_, kGet);
    EXPECT_FALSE(a.replayed);
    EXPECT_EQ(a.body, "x1");
  }
  page.replace(0, 8, "y{{2 -}}");
  overwriteKeepingTimes(kPage, page);
  EXPECT_EQ(ask(server_, kGet).body, "y2");
}

// One keep-alive connection sees every edit on its next request while other connections keep
// both workers rendering and replaying the page.
TEST_F(PageMemoTest, EditsShowOnAKeepAliveConnectionUnderConcurrentRequests) {
  MemoServer busy(2);
  auto version = [](int v) {
    return "<html>" + std::to_string(1000 + v) + "{{range 500}}{{printf \"%04d\" .}}{{end}}</html>";
  };
  auto rendered = [](int v) {
    std::string out = "<html>" + std::to_string(1000 + v);
    for (int i = 0; i < 500; ++i) {
      char digits[8];
      std::snprintf(digits, sizeof digits, "%04d", i);
      out += digits;
    }
    return out + "</html>";
  };
  writePage(version(0));

  std::optional<PageLoad> load(std::in_place, busy.port(), 4);
  Editor editor(busy.port());
  int v = 0;
  for (int cycle = 0; cycle < 10; ++cycle) {
    for (int i = 0; i < 5; ++i)
      editor.next();
    ++v;
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    editor.expectEditShows(editor.edits()[cycle % editor.edits().size()], version(v), rendered(v));
  }
  load.reset();
  EXPECT_GT(busy.replays(), 0);
}

// Requests that arrive together on one worker share one proof of the settled page file. A
// keep-alive connection still sees every kind of edit on its next request while they do.
TEST_F(PageMemoTest, EveryKindOfEditShowsWhileConcurrentRequestsShareProofs) {
  MemoServer busy(1);
  auto version = [](int v) {
    return "<p>" + std::to_string(100 + v) + "{{range 3}}{{.}}{{end}}</p>";
  };
  auto rendered = [](int v) { return "<p>" + std::to_string(100 + v) + "012</p>"; };
  writePage(version(0));

  std::optional<PageLoad> load(std::in_place, busy.port(), 6);
  Editor editor(busy.port());
  const uint64_t sharedBefore = openFilesReusedOnSharedProofs();
  int v = 0;
  for (int cycle = 0; cycle < 2; ++cycle) {
    for (const PageEdit& edit : editor.edits()) {
      // Settled, so that the worker keeps the file open and its proofs are shared.
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      EXPECT_EQ(editor.next().body, rendered(v));
      ++v;
      editor.expectEditShows(edit, version(v), rendered(v));
    }
  }
  load.reset();
  EXPECT_GT(openFilesReusedOnSharedProofs(), sharedBefore);
}

TEST(PageMemoPermissionsTest, AnUnreadablePageOrUnsearchableDirectoryGetsTheErrorReply) {
  TempSite site;
  writePage("<html>{{range 3}}{{.}}{{end}}</html>");
  int result = testing::withoutFileModeOverride([] {
    MemoServer server(1);
    auto page = [&] {
      Answer a = ask(server, kGet);
      return a.body == "<html>012</html>" ? a.raw : "unexpected: " + a.raw;
    };
    std::string fresh = page();
    bool ok = page() == fresh && server.replays() == 1;
    ok = ok && ::chmod(kPage, 0) == 0 && ask(server, kGet).raw == kNotFound;
    ok = ok && ::chmod(kPage, 0644) == 0 && page() == fresh;
    ok = ok && ::chmod("templates", 0644) == 0 && ask(server, kGet).raw == kNotFound;
    ok = ok && ::chmod("templates", 0755) == 0 && page() == fresh;
    return ok;
  });
  if (result < 0) GTEST_SKIP() << "cannot drop CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH here";
  EXPECT_EQ(result, 0);
}

// A response writer of the test's own that fails its n-th write, and can run something from
// inside a write, as another request on the same worker would while this one waits.
class ScriptedWriter final : public server::ResponseWriter {
 public:
  http::HeaderMap& header() override { return header_; }
  void writeHeader(int, server::CallSite) override {}
  Result<size_t> write(std::string_view bytes) override {
    ++writes;
    if (writes == failAt) return Error{0, "the client went away"};
    if (writes == 1 && duringFirstWrite) duringFirstWrite();
    body.append(bytes);
    return bytes.size();
  }
  Result<int64_t> copyFrom(server::ByteSource&, int64_t) override {
    return Error{EINVAL, "not used"};
  }

  int writes = 0;
  int failAt = 0;  // 0: never
  std::function<void()> duringFirstWrite;
  std::string body;

 private:
  http::HeaderMap header_;
};

// handleRoot on this thread, which then is the worker; returns the replays it made (those
// of the requests it ran from inside a write included).
int serve(ScriptedWriter& w) {
  uint64_t before = workerPageMemo().replays();
  server::Request request;
  handleRoot(w, request);
  return static_cast<int>(workerPageMemo().replays() - before);
}

TEST(PageMemoRecordingTest, AnExecutionCutShortByAFailedWriteIsNotKept) {
  TempSite site;
  writePage("{{range 2000}}{{.}},{{end}}");
  ScriptedWriter cut;
  cut.failAt = 10;
  EXPECT_EQ(serve(cut), 0);
  EXPECT_EQ(cut.writes, 10) << "the execution stops at the failed write";
  ScriptedWriter whole, again, cutReplay;
  EXPECT_EQ(serve(whole), 0);
  EXPECT_EQ(whole.writes, 4000);
  EXPECT_EQ(serve(again), 1);
  EXPECT_EQ(again.body, whole.body);
  // Small writes fill the response buffer: the replay writes each 2,048 bytes it sent, then
  // the rest, in one write each.
  EXPECT_EQ(static_cast<size_t>(again.writes), (whole.body.size() + 2047) / 2048);
  cutReplay.failAt = 2;
  EXPECT_EQ(serve(cutReplay), 1);
  EXPECT_EQ(cutReplay.writes, 2) << "the replay stops at the failed write too";
}

TEST(PageMemoRecordingTest, AnotherRequestMayReplaceTheMemoDuringARenderingOrReplay) {
  TempSite site;
  const std::string first(5000, 'a'), second(5000, 'b');
  writePage(first + "{{1}}");
  // The page changes and another request renders and replays it while this one runs.
  auto otherRequests = [](std::string_view page, std::string_view output) {
    return [page = std::string(page), output = std::string(output)] {
      writePage(page);
      ScriptedWriter render, replay;
      EXPECT_EQ(serve(render), 0);
      EXPECT_EQ(serve(replay), 1);
      EXPECT_EQ(replay.body, output);
    };
  };
  ScriptedWriter rendering;
  rendering.duringFirstWrite = otherRequests(second + "{{2}}", second + "2");
  EXPECT_EQ(serve(rendering), 1) << "only the other request replayed";
  EXPECT_EQ(rendering.body, first + "1");
  // The first page's rendering was kept after the second's: it is replayed whole, while the
  // memo changes under it again.
  writePage(first + "{{1}}");
  ScriptedWriter replay;
  replay.duringFirstWrite = otherRequests(second + "{{3}}", second + "3");
  EXPECT_EQ(serve(replay), 2) << "this request and the other one replayed";
  EXPECT_EQ(replay.body, first + "1");
}

TEST(PageMemoRecordingTest, KeepsOnlyRenderingsThatEndedByThemselves) {
  ScriptedWriter w;
  auto recorded = [&](Status executed) {
    RenderingRecorder recorder(w, "page");
    EXPECT_TRUE(recorder.write("out"));
    return std::move(recorder).finish(executed) != nullptr;
  };
  EXPECT_TRUE(recorded(Status()));
  EXPECT_TRUE(recorded(Error{0, "template: home.html:1:2: executing \"home.html\" at <x>: y"}));
  EXPECT_FALSE(recorded(Error{ENOMEM, "cannot allocate memory"}));
}

}  // namespace
}  // namespace sitesrv::content
