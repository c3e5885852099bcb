#include "server/route_table.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/ascii.h"
#include "http/escape.h"
#include "http/url.h"
#include "server/replies.h"

namespace sitesrv::server {
namespace {

bool hasValidEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // The length test comes first and guards both reads: in "a%4" the "%" is at 1, and 1 + 2
    // reaches the size 3.
    if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
      return false;
    }
    i += 2;
  }
  return true;
}

// A request segment equals a literal after its percent-escapes are decoded; one that cannot
// be decoded is compared as it stands. Decodes on the fly: matching allocates nothing.
bool segmentEquals(std::string_view segment, std::string_view literal) {
  if (segment.find('%') == std::string_view::npos || !hasValidEscapes(segment)) {
    return segment == literal;
  }
  // `i` walks the escaped text and `at` the decoded one: "%61b" against "ab" compares "a" at 0 and
  // "b" at 1, and ends with `at` = 2. A decoded "/" equals no literal byte, since literals are
  // split at slashes.
  size_t at = 0;
  for (size_t i = 0; i < segment.size(); ++i, ++at) {
    char c = segment[i];
    if (c == '%') {
      c = static_cast<char>(hexDigitValue(segment[i + 1]) * 16 + hexDigitValue(segment[i + 2]));
      i += 2;
    }
    if (at >= literal.size() || literal[at] != c) return false;
  }
  // A segment that is only a prefix of the literal fails here.
  return at == literal.size();
}

// The escaped path. For an origin-form target whose path text needs no re-encoding it is a
// view of the target, which spares the common request an allocation.
std::string_view escapedPathOf(const Request& r, std::string& storage) {
  // The result points into r.target or `storage`, so both must outlive it and stay unchanged.
  std::string_view target = r.target;
  if (!target.empty() && target[0] == '/') {
    std::string_view path = target.substr(0, target.find('?'));
    if (http::isKeptEscapedPath(path)) return path;
  }
  storage = http::escapedPath(r.url);
  return storage;
}

std::string withQuery(std::string path, const Request& r) {
  if (!r.url.rawQuery.empty()) path.append("?").append(r.url.rawQuery);
  return path;
}

// Needs a pattern that begins with "/". "/a/b/" as a subtree gives "a" and "b"; "/a//b" keeps its
// empty middle segment, for addRoute to refuse.
std::vector<std::string> splitLiterals(std::string_view pattern, bool subtree) {
  std::vector<std::string> literals;
  std::string_view rest = pattern.substr(1);
  if (subtree && !rest.empty()) rest.remove_suffix(1);  // "/" has no literal at all
  if (rest.empty()) return literals;
  for (;;) {
    size_t slash = rest.find('/');
    literals.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return literals;
}

std::atomic<uint64_t> nextGeneration{1};

// The worker's last dispatched route: the path of an origin-form target that needed neither
// re-encoding, cleaning nor a redirect, and the route it matched in the table of that
// generation. Matching is a function of the path and the routes alone, so a request for the
// same path in the same table meets the same route; a worker serves the same few paths again
// and again.
struct RouteMemo {
  uint64_t generation = 0;  // none yet
  std::string path;
  RouteTable::Match match;
};
thread_local RouteMemo lastRoute;
constexpr size_t kMaxRememberedPath = 1024;

// The path of an origin-form target as the memo keys it, or empty for any other form.
std::string_view originPath(std::string_view target) {
  if (target.empty() || target[0] != '/') return {};
  return target.substr(0, target.find('?'));
}

}  // namespace

// ---- cleaning -------------------------------------------------------------------------------

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  // `out` carries no trailing slash inside the loop, except as the root itself. "/a/./b/../c/"
  // grows to "/a", "/a/b", back to "/a", then "/a/c", and gets its final slash at the end.
  std::string out = "/";
  size_t i = path[0] == '/' ? 1 : 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      size_t slash = out.rfind('/');
      out.resize(slash == 0 ? 1 : slash);  // ".." at the root stays at the root
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(segment);
  }
  // The loop skips the empty text after a final slash, so the slash is put back here; the root
  // already has its own.
  if (path.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

bool isCleanRequestPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t i = 1;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    bool last = end == path.size();
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && !last) return false;  // "//"
    // After the last segment of "/a/" this is 3, the path's size, so a single final slash ends the
    // loop and is accepted.
    i = end + 1;
  }
  return true;
}

// ---- registration ---------------------------------------------------------------------------

RouteTable::RouteTable() : generation_(nextGeneration.fetch_add(1, std::memory_order_relaxed)) {}

Status RouteTable::addRoute(std::string_view pattern, std::shared_ptr<Handler> handler) {
  if (pattern.empty() || pattern[0] != '/') {
    return Error{EINVAL, "route pattern must begin with \"/\": \"" + std::string(pattern) + "\""};
  }
  if (!handler) return Error{EINVAL, "route \"" + std::string(pattern) + "\" has no handler"};
  Route route;
  route.text.assign(pattern);
  route.subtree = pattern.back() == '/';
  route.literals = splitLiterals(pattern, route.subtree);
  for (const std::string& literal : route.literals) {
    if (literal.empty()) {
      return Error{EINVAL, "route pattern has an empty segment: \"" + route.text + "\""};
    }
  }
  for (const Route& other : routes_) {
    if (other.subtree == route.subtree && other.literals == route.literals) {
      return Error{EEXIST,
                   "route pattern \"" + route.text + "\" conflicts with \"" + other.text + "\""};
    }
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  generation_ = nextGeneration.fetch_add(1, std::memory_order_relaxed);
  return {};
}

Status RouteTable::addRoute(std::string_view pattern, FunctionHandler::Fn fn) {
  // A null function has to be caught before wrapping: the FunctionHandler around it would be a
  // non-null handler and pass the other overload's check.
  if (fn == nullptr) return addRoute(pattern, std::shared_ptr<Handler>());
  return addRoute(pattern, std::make_shared<FunctionHandler>(fn));
}

// ---- matching -------------------------------------------------------------------------------

bool RouteTable::routeMatches(const Route& route, std::string_view path, bool appendSlash,
                              bool& exact) const {
  if (path.empty() || path[0] != '/') return false;
  // The path as matched: with appendSlash, one more "/" after its last byte.
  size_t length = path.size() + (appendSlash ? 1 : 0);
  // Gives the position of the next slash, counting the imagined one at path.size(), or `length`
  // when none is left.
  auto nextSlash = [&](size_t pos) {
    if (pos < path.size()) {
      size_t found = path.find('/', pos);
      if (found != std::string_view::npos) return found;
    }
    return appendSlash && pos <= path.size() ? path.size() : length;
  };
  // For "/docs/" and the path "/docs", `next` is 5. Without appendSlash that is the length, and
  // the subtree does not match; with it the length is 6, `pos` becomes 6 and the match is exact.
  size_t pos = 1;
  for (size_t k = 0; k < route.literals.size(); ++k) {
    size_t next = nextSlash(pos);
    // Past the imagined slash `pos` is one more than path.size(), where substr would throw;
    // clamped, the segment is empty.
    size_t begin = std::min(pos, path.size());
    std::string_view segment = path.substr(begin, std::min(next, path.size()) - begin);
    if (!segmentEquals(segment, route.literals[k])) return false;
    if (next >= length) {
      // The path ends with this segment: only an exact pattern ends here too.
      exact = !route.subtree && k + 1 == route.literals.size();
      return exact;
    }
    pos = next + 1;
  }
  if (!route.subtree) return false;  // an exact pattern's path may not go on
  // For the pattern "/", `pos` is still 1: the path "/" is exact, while "/x" matches as something
  // below it.
  exact = pos == length;
  return true;
}

RouteTable::Match RouteTable::matchRoute(std::string_view path, bool appendSlash) const {
  Match best;
  size_t bestLiterals = 0;
  for (size_t i = 0; i < routes_.size(); ++i) {
    bool exact = false;
    if (!routeMatches(routes_[i], path, appendSlash, exact)) continue;
    // The test for no route yet is needed for "/", whose zero literals never exceed bestLiterals.
    if (best.route < 0 || routes_[i].literals.size() > bestLiterals) {
      best.route = static_cast<int>(i);
      best.exact = exact;
      bestLiterals = routes_[i].literals.size();
    }
  }
  return best;
}

// A subtree's own path written without its final slash goes to the subtree.
bool RouteTable::trailingSlashRedirects(std::string_view cleaned, const Match& match) const {
  // An exact "/docs" route keeps its requests. If "/docs" is matched only by a wider subtree such
  // as "/", a registered "/docs/" still gets the redirect.
  if (match.exact || cleaned.empty() || cleaned.back() == '/') return false;
  Match withSlash = matchRoute(cleaned, true);
  return withSlash.route >= 0 && withSlash.exact && routes_[withSlash.route].subtree;
}

// ---- serving --------------------------------------------------------------------------------

void RouteTable::serve(ResponseWriter& w, Request& r) {
  if (r.target == "*") {
    if (r.protoAtLeast(1, 1)) w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  bool isConnect = r.method == "CONNECT";
  std::string_view origin = isConnect ? std::string_view() : originPath(r.target);
  RouteMemo& memo = lastRoute;
  if (!origin.empty() && memo.generation == generation_ && memo.path == origin) {
    dispatch(w, r, memo.match);
    return;
  }
  std::string escapedStorage;
  std::string_view escaped = escapedPathOf(r, escapedStorage);
  std::string cleanedStorage;
  std::string_view cleaned = escaped;
  if (!isConnect && !isCleanRequestPath(escaped)) {
    cleanedStorage = cleanRequestPath(escaped);
    cleaned = cleanedStorage;
  }
  Match match = matchRoute(cleaned);
  if (trailingSlashRedirects(cleaned, match)) {
    std::string target = http::escapePath(cleanRequestPath(r.url.path) + "/");
    routeRedirect(w, r, withQuery(std::move(target), r));
    return;
  }
  if (cleaned != escaped) {
    routeRedirect(w, r, withQuery(std::string(cleaned), r));
    return;
  }
  // The escaped path is the target's own path text: the memo's key. A path longer than the
  // site's paths are is not kept, so that one long request leaves no large string behind.
  if (!origin.empty() && origin.size() <= kMaxRememberedPath && escaped.data() == origin.data() &&
      escaped.size() == origin.size()) {
    memo.generation = generation_;
    memo.path.assign(origin);
    memo.match = match;
  }
  dispatch(w, r, match);
}

void RouteTable::dispatch(ResponseWriter& w, Request& r, const Match& match) {
  if (match.route < 0) {
    notFoundReply(w);
    return;
  }
  const Route& route = routes_[match.route];
  // Set before the handler runs, so that it can read which pattern was chosen.
  r.pattern = route.text;
  route.handler->serve(w, r);
}

void routeRedirect(ResponseWriter& w, const Request& r, std::string_view target) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string location;
  location.reserve(target.size());
  for (char c : target) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      location.push_back(c);
      continue;
    }
    // Byte 0xC3 becomes "%c3". ASCII bytes pass unchanged, so escapes already in the target are
    // not escaped twice.
    location.push_back('%');
    location.push_back(kHex[b >> 4]);
    location.push_back(kHex[b & 0xf]);
  }
  bool isGet = r.method == "GET";
  http::HeaderMap& h = w.header();
  h.set("Location", location);
  if (isGet || r.method == "HEAD") h.set("Content-Type", "text/html; charset=utf-8");
  // Status 307 has the client repeat the same method and body at the new location. HEAD gets the
  // same fields as GET but returns before the body is built.
  w.writeHeader(307);
  if (!isGet) return;
  std::string body = "<a href=\"";
  http::appendHtmlEscaped(body, target);
  body.append("\">Temporary Redirect</a>.\n\n");
  (void)w.write(body);
}

}  // namespace sitesrv::server
