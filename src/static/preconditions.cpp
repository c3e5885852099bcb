/*
 * Decides whether a conditional request ends at once with 304 or 412 or goes on to a body, and
 * whether its Range still counts. evaluatePreconditions asks the single checks in a fixed order;
 * kNone from a tag check is what lets the date check behind it be asked. The entity tag is read
 * from the response header, so a caller that has one must set it before the call. notModifiedReply
 * writes the 304 and can also be used on its own.
 */
#include "static/preconditions.h"

#include <optional>

#include "http/date.h"
#include "static/entity_tag.h"

namespace sitesrv::staticfiles {
namespace {

constexpr int kPreconditionFailed = 412;
constexpr int kNotModified = 304;

bool isGetOrHead(const server::Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// A date in any of the three forms of RFC 9110 5.6.7, as seconds since the epoch.
std::optional<int64_t> parseFieldDate(std::string_view value) {
  auto date = http::parseHttpDate(value);
  if (!date) return std::nullopt;
  return static_cast<int64_t>(*date);
}

}  // namespace

Condition checkIfMatch(const http::HeaderMap& request, std::string_view currentTag) {
  std::string_view list = request.get("If-Match");
  if (list.empty()) return Condition::kNone;
  // Empty list members are skipped. A malformed member ends the walk as false, but a matching tag
  // in front of it has already won.
  while (true) {
    list = trimFieldSpace(list);
    if (list.empty()) return Condition::kFalse;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    // "*" holds whatever currentTag is, even an empty one.
    if (list.front() == '*') return Condition::kTrue;
    std::optional<ScannedTag> scanned = scanEntityTag(list);
    if (!scanned) return Condition::kFalse;
    if (strongMatch(scanned->tag, currentTag)) return Condition::kTrue;
    list = scanned->rest;
  }
}

Condition checkIfUnmodifiedSince(const http::HeaderMap& request, ModTime modTime) {
  std::string_view value = request.get("If-Unmodified-Since");
  if (value.empty() || !modTime.isKnown()) return Condition::kNone;
  std::optional<int64_t> date = parseFieldDate(value);
  if (!date) return Condition::kNone;
  // With a file time of 100, a field date of 100 holds and one of 99 fails.
  return modTime.seconds <= *date ? Condition::kTrue : Condition::kFalse;
}

// The mirror of checkIfMatch: kTrue means that no listed tag matched and the body may be sent. A
// malformed list also gives kTrue, so bad input leads to a full answer rather than a 304.
Condition checkIfNoneMatch(const http::HeaderMap& request, std::string_view currentTag) {
  std::string_view list = request.get("If-None-Match");
  if (list.empty()) return Condition::kNone;
  while (true) {
    list = trimFieldSpace(list);
    if (list.empty()) return Condition::kTrue;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return Condition::kFalse;
    std::optional<ScannedTag> scanned = scanEntityTag(list);
    if (!scanned) return Condition::kTrue;
    if (weakMatch(scanned->tag, currentTag)) return Condition::kFalse;
    list = scanned->rest;
  }
}

Condition checkIfModifiedSince(const server::Request& r, ModTime modTime) {
  if (!isGetOrHead(r)) return Condition::kNone;
  std::string_view value = r.header.get("If-Modified-Since");
  if (value.empty() || !modTime.isKnown()) return Condition::kNone;
  std::optional<int64_t> date = parseFieldDate(value);
  if (!date) return Condition::kNone;
  // A date later than the file, even one in the future, means "not modified".
  return modTime.seconds <= *date ? Condition::kFalse : Condition::kTrue;
}

Condition checkIfRange(const server::Request& r, std::string_view currentTag, ModTime modTime) {
  if (!isGetOrHead(r)) return Condition::kNone;
  std::string_view value = r.header.get("If-Range");
  if (value.empty()) return Condition::kNone;
  // A value that does not scan as an entity tag falls through and is tried as a date.
  if (std::optional<ScannedTag> scanned = scanEntityTag(value)) {
    return strongMatch(scanned->tag, currentTag) ? Condition::kTrue : Condition::kFalse;
  }
  // RFC 9110 13.1.5: a date validator must match exactly; the epoch is a real time here.
  if (modTime.isZeroTime()) return Condition::kFalse;
  std::optional<int64_t> date = parseFieldDate(value);
  if (!date) return Condition::kFalse;
  return *date == modTime.seconds ? Condition::kTrue : Condition::kFalse;
}

PreconditionResult evaluatePreconditions(server::ResponseWriter& w, const server::Request& r,
                                         ModTime modTime) {
  std::string_view currentTag = w.header().get("Etag");
  Condition first = checkIfMatch(r.header, currentTag);
  // A true If-Match settles the matter: the date is asked only when that field is absent or empty.
  if (first == Condition::kNone) first = checkIfUnmodifiedSince(r.header, modTime);
  if (first == Condition::kFalse) {
    w.writeHeader(kPreconditionFailed);
    return {true, {}};
  }
  switch (checkIfNoneMatch(r.header, currentTag)) {
    case Condition::kFalse:
      // 304 tells a reader to use its stored copy, which makes no sense for a method that would
      // change something; such a request gets 412.
      if (isGetOrHead(r)) {
        notModifiedReply(w);
      } else {
        w.writeHeader(kPreconditionFailed);
      }
      return {true, {}};
    case Condition::kNone:
      // Reached only without an If-None-Match. When that field is present and no tag matched, the
      // kTrue case skips the date, so an equal date cannot turn a changed tag into a 304.
      if (checkIfModifiedSince(r, modTime) == Condition::kFalse) {
        notModifiedReply(w);
        return {true, {}};
      }
      break;
    case Condition::kTrue:
      break;
  }
  std::string_view rangeText = r.header.get("Range");
  // A failed If-Range is no error: dropping the range text makes the caller send the whole file.
  if (!rangeText.empty() && checkIfRange(r, currentTag, modTime) == Condition::kFalse) {
    rangeText = {};
  }
  return {false, rangeText};
}

void notModifiedReply(server::ResponseWriter& w) {
  http::HeaderMap& h = w.header();
  // The fields are removed before the status is written, since the header must be final by then.
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  // RFC 9110 15.4.5: with an entity tag the date validator is redundant.
  if (!h.get("Etag").empty()) h.remove("Last-Modified");
  w.writeHeader(kNotModified);
}

}  // namespace sitesrv::staticfiles
