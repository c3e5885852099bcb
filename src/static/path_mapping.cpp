/*
 * Turns a request URL into a file path by working on text alone, without touching the disk.
 * stripPrefix cuts off the mount prefix and yields a view with a leading "/", cleanFileName
 * resolves "." and ".." in it, and mapToFilePath cleans once more from a root, checks what is left
 * and joins it to the tree root. Symbolic links are not looked at here.
 */
#include "static/path_mapping.h"

#include "base/utf8.h"

namespace sitesrv::staticfiles {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Every element non-empty and neither "." nor ".." (a lone "." is the root itself).
bool hasOnlyNamedElements(std::string_view rel) {
  if (rel == ".") return true;
  while (true) {
    size_t slash = rel.find('/');
    std::string_view element = rel.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace

std::optional<std::string_view> stripPrefix(const http::Url& url) {
  std::string_view path = url.path;
  if (!startsWith(path, kUrlPrefix)) return std::nullopt;
  // A letter of the prefix percent-escaped by the client decodes to the prefix, but the
  // client did not name this tree.
  if (!url.rawPath.empty() && !startsWith(url.rawPath, kUrlPrefix)) return std::nullopt;
  std::string_view rest = path.substr(kUrlPrefix.size());
  // For "/static//x" the rest is already "/x". For "/static/x" the view starts at index 7, the
  // last "/" of the prefix, and is "/x" as well.
  if (startsWith(rest, "/")) return rest;
  return path.substr(kUrlPrefix.size() - 1);  // keeps the prefix's own final "/"
}

std::string cleanFileName(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  const size_t floor = out.size();  // ".." never removes below this
  size_t dotdotFloor = floor;       // leading ".." of a relative path stay
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (out.size() > dotdotFloor) {
        // "/a/b" followed by ".." is cut at index 2 and leaves "/a". In "/a" the slash is at 0,
        // below the floor of 1, so the root "/" stays.
        size_t cut = out.rfind('/');
        out.resize(cut == std::string::npos || cut < floor ? floor : cut);
      } else if (!rooted) {
        if (out.size() > floor) out.push_back('/');
        out += "..";
        // A later ".." must not remove this one: "../.." stays whole, while "../a/.." shrinks to
        // "..".
        dotdotFloor = out.size();
      }
      continue;
    }
    if (out.size() > floor) out.push_back('/');
    out.append(element);
  }
  if (out.empty()) return ".";
  return out;
}

Result<std::string> mapToFilePath(std::string_view name) {
  // The added "/" makes the path rooted, so a leading ".." vanishes instead of climbing: "../x"
  // becomes "/x" and then "static/x".
  std::string rooted = cleanFileName(std::string("/").append(name));
  std::string_view rel = std::string_view(rooted).substr(1);
  if (rel.empty()) rel = ".";
  if (!utf8::isValid(rel) || rel.find('\0') != std::string_view::npos ||
      !hasOnlyNamedElements(rel)) {
    return Error{kUnsafePath, "http: invalid or unsafe file path"};
  }
  if (rel == ".") return std::string(kTreeRoot);
  std::string full;
  full.reserve(kTreeRoot.size() + 1 + rel.size());
  full.append(kTreeRoot).push_back('/');
  full.append(rel);
  return full;
}

std::string_view lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace sitesrv::staticfiles
