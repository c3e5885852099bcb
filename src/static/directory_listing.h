#pragma once
// The HTML listing of a directory.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/response_writer.h"
#include "static/open_file.h"

namespace sitesrv::staticfiles {

// All entries of a directory ("." and ".." left out), names as the file system stores them,
// each with its kind as the directory read reports it: a symbolic link is never a directory.
class DirectoryEntries {
 public:
  struct Entry {
    std::string_view name;
    bool isDirectory;
  };

  // Reads every entry of the open directory at once, without a limit.
  static Result<DirectoryEntries> read(const File& directory);

  // Plain byte order of the names (upper-case letters before lower-case ones).
  void sortByName();
  size_t size() const { return entries_.size(); }
  Entry operator[](size_t i) const;
  // Bytes of all names together, to size the page before it is built.
  size_t nameBytes() const { return names_.size(); }

 private:
  struct Stored {
    size_t offset;
    size_t length;
    bool isDirectory;
  };
  void add(std::string_view name, bool isDirectory);

  std::string names_;  // every name, back to back
  std::vector<Stored> entries_;
};

// The link of an entry text: percent-encoded as a URL path, "*" left alone, and "./" in front
// when a ":" comes before the first "/" (so that "a:b" is not read as a scheme).
void appendListingLink(std::string& out, std::string_view text);
// The display text: &, <, >, " and ' as character references, every other byte as it is.
void appendListingText(std::string& out, std::string_view text);
// One line of the page: <a href="link">text</a>, the text with "/" after a directory.
void appendListingLine(std::string& out, std::string_view name, bool isDirectory);

// Writes the listing page of the open directory: Content-Type, the sorted entries, the page.
// When the entries cannot be read, logs "http: error reading directory: <error>" and answers
// the plain error reply 500 "Error reading directory" (Last-Modified stays).
void writeListing(server::ResponseWriter& w, const File& directory);

}  // namespace sitesrv::staticfiles
