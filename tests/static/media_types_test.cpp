/*
 * Checks how a table from file extension to media type comes together from built-in entries and
 * host files, and how a file name yields its extension. Tests of host files write small ones into
 * a temporary directory of their own and hand the paths to MediaTypeTable::build, then judge the
 * result through lookup alone. Empty sources leave just the built-in entries. The final two tests
 * read the real host list and the process-wide table, so they assert only what holds on differing
 * machines.
 */
#include "static/media_types.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace sitesrv::staticfiles {
namespace {

namespace fs = std::filesystem;

class MediaTypeTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern is a writable array and dir_
    // copies it only after the call.
    char pattern[] = "/tmp/sitesrv-mime-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& text) {
    fs::path path = dir_ / name;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before build reads it.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // The directory is new for each test, so a name never given to file() cannot be opened.
  std::string missing(const std::string& name) { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST(BuiltInMediaTypes, CoverTheTableWithoutHostFiles) {
  MediaTypeTable table = MediaTypeTable::build({});
  const std::pair<const char*, const char*> cases[] = {
      {".gz", "application/gzip"},
      {".exe", "application/octet-stream"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".webm", "audio/webm"},
      {".pjpeg", "image/jpeg"},
      {".ico", "image/vnd.microsoft.icon"},
      {".css", "text/css; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".xsl", "text/xml; charset=utf-8"},
      {".ogv", "video/ogg"},
  };
  for (const auto& [extension, type] : cases)
    EXPECT_EQ(table.lookup(extension), type) << extension;
  // An empty string is the answer for an unknown extension.
  EXPECT_EQ(table.lookup(".py"), "");
  EXPECT_EQ(table.lookup(""), "");
}

TEST(BuiltInMediaTypes, FallBackToTheLowerCaseExtension) {
  MediaTypeTable table = MediaTypeTable::build({});
  EXPECT_EQ(table.lookup(".CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(table.lookup(".Html"), "text/html; charset=utf-8");
}

TEST(ExtensionOf, TakesTheTextFromTheLastDot) {
  EXPECT_EQ(extensionOf("archive.tar.gz"), ".gz");
  // A leading dot counts like any other, so the whole name is the extension; "name." gives "."
  // while a name without a dot gives nothing.
  EXPECT_EQ(extensionOf(".profile"), ".profile");
  EXPECT_EQ(extensionOf("name."), ".");
  EXPECT_EQ(extensionOf("README"), "");
}

TEST_F(MediaTypeTableTest, FirstGlobFileThatOpensWinsAndKeepsExistingTypes) {
  // Fields are weight, type and pattern. The first *.py line wins over the second, a further
  // wildcard as in *.W? yields no extension, the trailing cs field stays out of ".C", and a
  // charset already present is not added again.
  std::string globs = file("globs2",
                           "# comment\n"
                           "50:text/x-python:*.py\n"
                           "50:text/x-other-python:*.py\n"
                           "50:application/x-not-gzip:*.gz\n"
                           "50:image/x-weird:*.W?\n"
                           "50:application/x-core:core\n"
                           "50:text/x-c++src:*.C:cs\n"
                           "50:text/x-marked; charset=latin1:*.mk\n");
  std::string later = file("later-globs2", "50:text/x-later:*.later\n");
  std::string mimeTypes = file("mime.types", "text/x-mimetypes mt\n");
  MediaTypeTable table = MediaTypeTable::build({{missing("none"), globs, later}, {mimeTypes}});
  EXPECT_EQ(table.lookup(".py"), "text/x-python; charset=utf-8");
  EXPECT_EQ(table.lookup(".gz"), "application/gzip");
  EXPECT_EQ(table.lookup(".W?"), "");
  EXPECT_EQ(table.lookup(".C"), "text/x-c++src; charset=utf-8");
  EXPECT_EQ(table.lookup(".mk"), "text/x-marked; charset=latin1");
  EXPECT_EQ(table.lookup(".later"), "");  // only the first glob file that opens is read
  EXPECT_EQ(table.lookup(".mt"), "");     // mime.types only when no glob file opens
}

TEST_F(MediaTypeTableTest, MimeTypesFilesReplaceEarlierEntriesInOrder) {
  // The type comes first, then its extensions without dots. Text after # is ignored, and a type
  // alone adds no entry.
  std::string first = file("first.types",
                           "# type extensions\n"
                           "application/x-first   gz  One\n"
                           "text/x-shared shared # trailing comment\n"
                           "text/only-type\n");
  std::string second = file("second.types", "text/x-second\tshared\n");
  // No glob file opens, so these files are read; the absent one is passed over and second.types
  // still counts.
  MediaTypeTable table =
      MediaTypeTable::build({{missing("globs2")}, {first, missing("absent.types"), second}});
  EXPECT_EQ(table.lookup(".gz"), "application/x-first");  // a built-in one replaced
  EXPECT_EQ(table.lookup(".One"), "application/x-first");
  EXPECT_EQ(table.lookup(".one"), "application/x-first");  // also stored in lower case
  EXPECT_EQ(table.lookup(".shared"), "text/x-second; charset=utf-8");
  EXPECT_EQ(table.lookup(".css"), "text/css; charset=utf-8");
}

TEST(HostMediaTypeSources, NameTheSystemFilesInOrder) {
  const MediaTypeSources& s = hostMediaTypeSources();
  // Order matters: the first glob file that opens wins, whereas a later mime.types file overrides
  // an earlier one.
  EXPECT_EQ(s.globFiles,
            (std::vector<std::string>{"/usr/local/share/mime/globs2", "/usr/share/mime/globs2"}));
  EXPECT_EQ(s.mimeTypesFiles,
            (std::vector<std::string>{"/etc/mime.types", "/etc/apache2/mime.types",
                                      "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"}));
}

TEST(MediaTypeByExtension, AnswersFromTheProcessTable) {
  // Whatever the host files say about css, a text type carries the UTF-8 charset.
  EXPECT_EQ(mediaTypeByExtension(".CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(mediaTypeByExtension(".no-such-extension"), "");
}

}  // namespace
}  // namespace sitesrv::staticfiles
