// Path mapping: whatever a decoded request path holds, the file path opened never leaves
// "static": no ".." element, no empty element, no leading "/".

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/url.h"
#include "static/path_mapping.h"

namespace {

void checkInsideTree(std::string_view full) {
  if (full == "static") return;
  if (full.substr(0, 7) != "static/") std::abort();
  std::string_view rel = full.substr(7);
  while (true) {
    size_t slash = rel.find('/');
    // With no slash left, substr takes the whole rest, so the last element is checked before the
    // return. A trailing slash leaves an empty last element: "static/a/" yields "a", then "", and
    // aborts.
    std::string_view element = rel.substr(0, slash);
    if (element.empty() || element == "." || element == "..") std::abort();
    if (slash == std::string_view::npos) return;
    rel.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sitesrv::http::Url url;
  // The prefix is fixed and the input follows it raw, without percent-decoding, so stripPrefix
  // must succeed and keep the slash: input "a" has to give "/a".
  url.path = "/static/";
  url.path.append(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> u = sitesrv::staticfiles::stripPrefix(url);
  if (!u || u->empty() || u->front() != '/') std::abort();
  std::string name = sitesrv::staticfiles::cleanFileName(*u);
  if (name.empty() || name.front() != '/') std::abort();
  if (sitesrv::staticfiles::cleanFileName(name) != name) std::abort();
  sitesrv::Result<std::string> full = sitesrv::staticfiles::mapToFilePath(name);
  // A refused name is a valid outcome; only a path that would be opened is checked.
  if (full) checkInsideTree(*full);
  return 0;
}
