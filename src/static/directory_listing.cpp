/*
 * Answers a request for a directory with an HTML page of links, one per entry, sorted by name. The
 * entries are read straight from the kernel's records into one shared string of names plus small
 * records that point into it; sorting then moves only the records. The page is built completely in
 * memory and written once. Names pass through two different escapes, one for the link target and
 * one for the visible text.
 */
#include "static/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "http/escape.h"
#include "server/replies.h"
#include "server/server_log.h"

namespace sitesrv::staticfiles {
namespace {

// One getdents64(2) call's worth of records; enough for a few hundred short names.
constexpr size_t kDirentBufferBytes = 8192;
// Offsets of the fields of struct linux_dirent64 (d_ino, d_off: 8 bytes each).
constexpr size_t kRecordLengthOffset = 16;
// The record length before it takes two bytes (16 and 17), and the type takes one, so the name
// starts at 19.
constexpr size_t kTypeOffset = 18;
constexpr size_t kNameOffset = 19;

constexpr std::string_view kPageStart =
    "<!doctype html>\n"
    "<meta name=\"viewport\" content=\"width=device-width\">\n"
    "<pre>\n";
constexpr std::string_view kPageEnd = "</pre>\n";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// RFC 3986 path bytes that a listing link keeps as they are.
constexpr bool keepsInLink(unsigned char c) {
  // Quotes, angle brackets, '?', '#' and '%' are not kept, so a name can neither end the quoted
  // link attribute nor start a query or fragment.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

bool isDirectoryKind(int dirFd, unsigned char type, const char* name) {
  if (type != DT_UNKNOWN) return type == DT_DIR;
  // Some file systems do not report kinds in the directory itself; ask without following.
  struct stat st;
  // An entry that cannot be examined, for example because it was just removed, is listed as a
  // plain file. A symbolic link to a directory is also listed without a slash, whichever way its
  // kind is found.
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

Result<DirectoryEntries> DirectoryEntries::read(const File& directory) {
  DirectoryEntries entries;
  alignas(8) std::array<char, kDirentBufferBytes> buffer;
  while (true) {
    // Continues from the descriptor's own position and advances it, so the descriptor must stand
    // at the start of the directory to give a full list.
    ssize_t n = ::getdents64(directory.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno);
    }
    if (n == 0) break;
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      const char* record = buffer.data() + at;
      unsigned short length;
      std::memcpy(&length, record + kRecordLengthOffset, sizeof length);
      unsigned char type = static_cast<unsigned char>(record[kTypeOffset]);
      const char* name = record + kNameOffset;
      // The name ends at its NUL; the record may have padding after that, which is why the step to
      // the next record uses the stored length.
      std::string_view nameView(name);
      if (nameView != "." && nameView != "..") {
        entries.add(nameView, isDirectoryKind(directory.get(), type, name));
      }
      at += length;
    }
  }
  return entries;
}

void DirectoryEntries::add(std::string_view name, bool isDirectory) {
  // Offsets are stored rather than views, because appending may move the string's bytes. The
  // offset must be taken before the append: "a.txt" and then "img" get offsets 0 and 5.
  entries_.push_back(Stored{names_.size(), name.size(), isDirectory});
  names_.append(name);
}

DirectoryEntries::Entry DirectoryEntries::operator[](size_t i) const {
  // The returned name is a view into the shared string, valid only until the next add or the end
  // of this object.
  const Stored& s = entries_[i];
  return Entry{std::string_view(names_).substr(s.offset, s.length), s.isDirectory};
}

void DirectoryEntries::sortByName() {
  std::string_view names = names_;
  // The order is by unsigned byte value, so "B" comes before "a", and directories are mixed with
  // files.
  std::sort(entries_.begin(), entries_.end(), [names](const Stored& a, const Stored& b) {
    return names.substr(a.offset, a.length) < names.substr(b.offset, b.length);
  });
}

void appendListingLink(std::string& out, std::string_view text) {
  if (text == "*") {
    out.push_back('*');
    return;
  }
  size_t slash = text.find('/');
  // A colon in the first path segment would make a browser read what precedes it as a scheme, so
  // "a:b" becomes "./a:b". A colon after the first slash needs no such prefix.
  if (text.substr(0, slash).find(':') != std::string_view::npos) out.append("./");
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (keepsInLink(c)) {
      out.push_back(ch);
    } else {
      // Works byte by byte: a space becomes %20, and a two-byte UTF-8 character becomes two
      // escapes.
      out.push_back('%');
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
    }
  }
}

void appendListingText(std::string& out, std::string_view text) {
  http::appendHtmlEscaped(out, text);
}

void appendListingLine(std::string& out, std::string_view name, bool isDirectory) {
  out.append("<a href=\"");
  if (isDirectory) {
    std::string text(name);
    // The slash goes into the target as well as the text, so that relative links on the
    // directory's own page resolve inside it.
    text.push_back('/');
    appendListingLink(out, text);
    out.append("\">");
    appendListingText(out, text);
  } else {
    appendListingLink(out, name);
    out.append("\">");
    appendListingText(out, name);
  }
  out.append("</a>\n");
}

void writeListing(server::ResponseWriter& w, const File& directory) {
  // Reads all entries before touching the answer, so a failure halfway can still be reported as a
  // 500 instead of a cut-off list.
  Result<DirectoryEntries> entries = DirectoryEntries::read(directory);
  if (!entries) {
    server::logLine("http: error reading directory: " + entries.error().text);
    server::errorReply(w, "Error reading directory", 500);
    return;
  }
  entries->sortByName();
  w.header().set("Content-Type", kHtmlType);
  std::string page;
  // Escapes make a link at most three times its name, a text at most six times.
  page.reserve(kPageStart.size() + kPageEnd.size() + entries->size() * 24 +
               entries->nameBytes() * 3);
  page.append(kPageStart);
  for (size_t i = 0; i < entries->size(); ++i) {
    DirectoryEntries::Entry e = (*entries)[i];
    appendListingLine(page, e.name, e.isDirectory);
  }
  page.append(kPageEnd);
  // A client that went away ends the answer; nothing is left to do about it.
  (void)w.write(page);
}

}  // namespace sitesrv::staticfiles
