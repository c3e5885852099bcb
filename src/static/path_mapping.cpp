#include "static/path_mapping.h"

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
        size_t cut = out.rfind('/');
        out.resize(cut == std::string::npos || cut < floor ? floor : cut);
      } else if (!rooted) {
        if (out.size() > floor) out.push_back('/');
        out += "..";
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
  std::string rooted = cleanFileName(std::string("/").append(name));
  std::string_view rel = std::string_view(rooted).substr(1);
  if (rel.empty()) rel = ".";
  if (!isValidUtf8(rel) || rel.find('\0') != std::string_view::npos || !hasOnlyNamedElements(rel)) {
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

bool isValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (bytes.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
      if (next < lo || next > hi) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace sitesrv::staticfiles
