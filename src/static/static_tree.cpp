#include "static/static_tree.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "http/date.h"
#include "http/sniff.h"
#include "server/replies.h"
#include "static/byte_ranges.h"
#include "static/byte_sources.h"
#include "static/directory_listing.h"
#include "static/file_replies.h"
#include "static/media_types.h"
#include "static/multipart.h"
#include "static/open_file.h"
#include "static/path_mapping.h"
#include "static/preconditions.h"

namespace sitesrv::staticfiles {
namespace {

constexpr int kOk = 200;
constexpr int kPartialContent = 206;
constexpr int kRangeNotSatisfiable = 416;
constexpr int kInternalError = 500;
// Content sniffing never looks further (WHATWG MIME Sniffing).
constexpr size_t kSniffBytes = 512;
constexpr std::string_view kIndexSuffix = "/index.html";
constexpr std::string_view kIndexBaseName = "index.html";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool isHead(const server::Request& r) {
  return r.method == "HEAD";
}

void setLastModified(server::ResponseWriter& w, ModTime modTime) {
  if (!modTime.isKnown()) return;
  std::string date;
  http::appendHttpDate(date, modTime.seconds);
  w.header().set("Last-Modified", date);
}

std::string decimal(int64_t value) {
  return std::to_string(value);
}

// The answer for one regular file (or a directory's index.html), RFC 9110 13 and 14.
class FileAnswer {
 public:
  FileAnswer(server::ResponseWriter& w, const server::Request& r, const File& file,
             const FileInfo& info, std::string_view baseName)
      : w_(w), r_(r), file_(file), info_(info), baseName_(baseName) {}

  void run() {
    setLastModified(w_, info_.modTime);
    PreconditionResult pre = evaluatePreconditions(w_, r_, info_.modTime);
    if (pre.done) return;
    if (!setMediaType()) return;
    if (info_.size < 0) {
      fileServerErrorReply(w_, kInternalError, "negative content size computed");
      return;
    }
    std::optional<std::vector<ByteRange>> ranges = rangesToSend(pre.rangeText);
    if (!ranges) return;
    if (ranges->empty()) return sendWhole();
    if (ranges->size() == 1) return sendSingle(ranges->front());
    sendMultipart(*ranges);
  }

 private:
  // By extension (exact, then lower case), else sniffed from the first bytes. False when the
  // answer has ended with an error reply.
  bool setMediaType() {
    if (w_.header().has("Content-Type")) {
      type_ = w_.header().get("Content-Type");
      return true;
    }
    type_ = mediaTypeByExtension(extensionOf(baseName_));
    if (type_.empty()) {
      std::array<char, kSniffBytes> head;
      size_t got = readUpTo(head.data(), head.size());
      type_ = http::sniffContentType(std::string_view(head.data(), got));
      // A regular file is read at offsets and needs no setting back. Anything else (a named
      // pipe, a device) is set back to its start, and one that cannot seek is refused.
      if (!info_.isRegular && ::lseek(file_.get(), 0, SEEK_SET) < 0) {
        fileServerErrorReply(w_, kInternalError, "seeker can't seek");
        return false;
      }
    }
    w_.header().set("Content-Type", type_);
    return true;
  }

  // Reads until n bytes, end of file or an error; the bytes read so far count.
  size_t readUpTo(char* buf, size_t n) {
    FileSource source(file_);
    size_t got = 0;
    while (got < n) {
      Result<size_t> step = source.read(buf + got, n - got);
      if (!step || *step == 0) break;
      got += *step;
    }
    return got;
  }

  // The ranges to send (none: the whole file), or nothing when a 416 has been written.
  std::optional<std::vector<ByteRange>> rangesToSend(std::string_view rangeText) {
    Result<std::vector<ByteRange>> parsed = parseRanges(rangeText, info_.size);
    if (!parsed) {
      const Error& e = parsed.error();
      // RFC 9110 14.1.1: an empty file has no bytes to be unsatisfiable; send it whole.
      if (e.code == kNoOverlap && info_.size == 0) return std::vector<ByteRange>{};
      if (e.code == kNoOverlap) w_.header().set("Content-Range", "bytes */" + decimal(info_.size));
      fileServerErrorReply(w_, kRangeNotSatisfiable, e.text);
      return std::nullopt;
    }
    // Asking for more bytes than the file holds (overlaps, repeats) is answered in one piece.
    int64_t total = 0;
    for (const ByteRange& range : *parsed) {
      if (range.length > info_.size - total) return std::vector<ByteRange>{};
      total += range.length;
    }
    return std::move(*parsed);
  }

  void sendWhole() {
    w_.header().set("Accept-Ranges", "bytes");
    w_.header().set("Content-Length", decimal(info_.size));
    w_.writeHeader(kOk);
    copyFile(0, info_.size);
  }

  void sendSingle(ByteRange range) {
    std::string contentRange;
    appendContentRange(contentRange, range, info_.size);
    http::HeaderMap& h = w_.header();
    h.set("Content-Range", contentRange);
    h.set("Accept-Ranges", "bytes");
    h.set("Content-Length", decimal(range.length));
    w_.writeHeader(kPartialContent);
    copyFile(range.start, range.length);
  }

  void sendMultipart(const std::vector<ByteRange>& ranges) {
    Result<std::string> boundary = randomBoundary();
    // Without a boundary no one could be sure the body does not contain it; RFC 9110 14.2
    // lets a server ignore Range, so the file goes whole.
    if (!boundary) return sendWhole();
    // The type goes into every part; the response's own field is about to be replaced.
    std::string partType(type_);
    int64_t length = multipartLength(ranges, info_.size, partType, boundary->size());
    http::HeaderMap& h = w_.header();
    h.set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
    h.set("Accept-Ranges", "bytes");
    h.set("Content-Length", decimal(length));
    w_.writeHeader(kPartialContent);
    if (isHead(r_)) return;
    MultipartSource body(file_, ranges, info_.size, partType, *boundary);
    // A failure (the client went away, the file shrank) leaves the body short; the server
    // closes the connection after it.
    (void)w_.copyFrom(body, length);
  }

  void copyFile(int64_t start, int64_t count) {
    if (isHead(r_)) return;
    FileSource source(file_, start);
    // A client that went away, or a file that shrank, stops the copy; the server sees the
    // short body and does not reuse the connection.
    (void)w_.copyFrom(source, count);
  }

  server::ResponseWriter& w_;
  const server::Request& r_;
  const File& file_;
  const FileInfo& info_;
  std::string_view baseName_;
  std::string_view type_;
};

// The redirects to a directory URL with its slash and a file URL without one. True when the
// answer is done.
bool redirectToCanonicalSlash(server::ResponseWriter& w, const server::Request& r,
                              std::string_view u, bool isDirectory) {
  bool endsInSlash = !u.empty() && u.back() == '/';
  if (isDirectory && !endsInSlash) {
    redirectReply(w, r, std::string(lastElement(u)) + "/");
    return true;
  }
  if (!isDirectory && endsInSlash) {
    std::string_view base = lastElement(u);
    if (base == "/" || base == ".") {
      fileServerErrorReply(w, kInternalError, "http: attempting to traverse a non-directory");
      return true;
    }
    redirectReply(w, r, "../" + std::string(base));
    return true;
  }
  return false;
}

// A listing is revalidated by its modification time only: it has no entity tag and no
// ranges. Its 304 carries no Last-Modified, which is set only for a listing that is sent.
void answerListing(server::ResponseWriter& w, const server::Request& r, const File& directory,
                   const FileInfo& info) {
  if (checkIfModifiedSince(r, info.modTime) == Condition::kFalse) {
    notModifiedReply(w);
    return;
  }
  setLastModified(w, info.modTime);
  writeListing(w, directory);
}

// A directory answers with its index.html when one opens, else with its listing.
void answerDirectory(server::ResponseWriter& w, const server::Request& r, std::string_view name,
                     const File& directory, const FileInfo& info) {
  std::string indexName(name);
  if (!indexName.empty() && indexName.back() == '/') indexName.pop_back();
  indexName.append(kIndexSuffix);
  Result<OpenedName> index = tryOpenName(indexName, r.arrivedBy);
  if (index && !index->info.isDirectory) {
    FileAnswer(w, r, index->file, index->info, kIndexBaseName).run();
    return;
  }
  if (index) {  // an index.html that is itself a directory is listed in its place
    answerListing(w, r, index->file, index->info);
    return;
  }
  answerListing(w, r, directory, info);
}

}  // namespace

void StaticTree::serve(server::ResponseWriter& w, server::Request& r) {
  std::optional<std::string_view> u = stripPrefix(r.url);
  if (!u) {
    server::notFoundReply(w);
    return;
  }
  if (endsWith(*u, kIndexSuffix)) {
    redirectReply(w, r, "./");
    return;
  }
  std::string name = cleanFileName(*u);
  Result<OpenedName> opened = openName(name, r.arrivedBy);
  if (!opened) {
    failureReply(w, static_cast<FailureClass>(opened.error().code));
    return;
  }
  const FileInfo& info = opened->info;
  if (redirectToCanonicalSlash(w, r, *u, info.isDirectory)) return;
  if (info.isDirectory) {
    answerDirectory(w, r, name, opened->file, info);
    return;
  }
  FileAnswer(w, r, opened->file, info, lastElement(name)).run();
}

}  // namespace sitesrv::staticfiles
