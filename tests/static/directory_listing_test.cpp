/*
 * Checks the HTML listing of a directory from its parts up to the whole page: the link, the
 * visible text, one line, then pages built from real directories. The page tests hand an opened
 * descriptor to the listing code and inspect what a recording writer received, so no server runs.
 * Their fixture gives each test its own temporary directory and removes it afterwards.
 */
#include "static/directory_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/server_log.h"
#include "static/recording_writer.h"

namespace sitesrv::staticfiles {
namespace {

namespace fs = std::filesystem;
using testing::RecordingWriter;

struct LinkCase {
  std::string text;
  std::string link;
};

TEST(AppendListingLink, PercentEncodesAllButTheKeptBytes) {
  // A colon before any slash would make the link read as a URL scheme, hence ./a:b; where a slash
  // comes first no prefix is needed. A star is kept only when it is the whole text.
  const LinkCase cases[] = {
      {"a b.txt", "a%20b.txt"},
      {"x&y", "x&y"},
      {"100%.txt", "100%25.txt"},
      {"q?.txt", "q%3F.txt"},
      {"AZaz09-._~$&+,/:;=@", "AZaz09-._~$&+,/:;=@"},
      {"x:;=@", "./x:;=@"},
      {"!\"#%'()*<>?[\\]^`{|}", "%21%22%23%25%27%28%29%2A%3C%3E%3F%5B%5C%5D%5E%60%7B%7C%7D"},
      {std::string("\x00\x1F\x7F\x80\xFF", 5), "%00%1F%7F%80%FF"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"*", "*"},
      {"*/", "%2A/"},
      {"**", "%2A%2A"},
      {"a:b", "./a:b"},
      {"a:b/", "./a:b/"},
      {"ab/", "ab/"},
  };
  for (const LinkCase& c : cases) {
    std::string out;
    appendListingLink(out, c.text);
    EXPECT_EQ(out, c.link) << c.text;
  }
}

TEST(AppendListingText, EscapesFiveCharactersAndKeepsOtherBytes) {
  std::string out;
  // The byte 0xFF is not valid UTF-8 and 0x01 is a control character, yet both must pass through
  // unchanged.
  appendListingText(out, std::string("a&b<c>d\"e'f\xFF") + '\x01' + ' ');
  EXPECT_EQ(out, std::string("a&amp;b&lt;c&gt;d&#34;e&#39;f\xFF") + '\x01' + ' ');
}

TEST(AppendListingLine, AddsTheSlashOfADirectoryToLinkAndText) {
  std::string out;
  appendListingLine(out, "x&y", false);
  // Appends to the same string, so the first line must survive the second call.
  appendListingLine(out, "a b", true);
  EXPECT_EQ(out,
            "<a href=\"x&y\">x&amp;y</a>\n"
            "<a href=\"a%20b/\">a b/</a>\n");
}

class ListingDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/sitesrv-listing-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The sink a test sets refers to a vector local to that test, so it must not stay in place for
    // the next one.
    server::setLogSink(nullptr);
    fs::remove_all(dir_);
  }
  // Without O_DIRECTORY this opens regular files too, which the failure test relies on.
  File openDir(const fs::path& path) { return File(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  fs::path dir_;
};

TEST_F(ListingDirectoryTest, ListsEntriesInByteOrderWithSlashesForDirectoriesOnly) {
  touch("b");
  touch("A");
  touch("a");
  touch(".hidden");
  fs::create_directory(dir_ / "c");
  // The link points to a directory but is listed without a slash: the type of the entry itself
  // counts, not that of its target.
  fs::create_symlink(dir_ / "c", dir_ / "link-to-c");
  File dir = openDir(dir_);
  RecordingWriter w;
  writeListing(w, dir);
  EXPECT_EQ(w.header().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"A\">A</a>\n"
            "<a href=\"a\">a</a>\n"
            "<a href=\"b\">b</a>\n"
            "<a href=\"c/\">c/</a>\n"
            "<a href=\"link-to-c\">link-to-c</a>\n"
            "</pre>\n");
}

TEST_F(ListingDirectoryTest, ReadsDirectoriesLargerThanOneBuffer) {
  constexpr int kEntries = 600;  // several getdents64 calls
  // The names alone take 10 * 27 + 90 * 28 + 500 * 29 = 17,290 bytes.
  for (int i = 0; i < kEntries; ++i)
    touch("entry-with-a-longish-name-" + std::to_string(i));
  File dir = openDir(dir_);
  Result<DirectoryEntries> entries = DirectoryEntries::read(dir);
  ASSERT_TRUE(entries.ok());
  // An exact count also proves that the entries "." and ".." are left out.
  EXPECT_EQ(entries->size(), static_cast<size_t>(kEntries));
}

TEST_F(ListingDirectoryTest, UnreadableEntriesLogAndAnswerPlain500) {
  touch("plain");
  std::vector<std::string> lines;
  server::setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  // Opening a plain file succeeds; only reading entries from it fails, which brings the error out
  // inside writeListing.
  File notADirectory = openDir(dir_ / "plain");
  RecordingWriter w;
  w.header().set("Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT");
  writeListing(w, notADirectory);
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "Error reading directory\n");
  // A date set before the call stays on the error reply.
  EXPECT_EQ(w.header().get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("http: error reading directory: Not a directory"), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace sitesrv::staticfiles
