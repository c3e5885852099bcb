#pragma once
// From a URL path under "/static/" to a file path under the tree root "static".

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/url.h"

namespace sitesrv::staticfiles {

// The tree root, relative to the working directory (the site root), resolved at every open.
inline constexpr std::string_view kTreeRoot = "static";
// The URL prefix the tree is mounted at.
inline constexpr std::string_view kUrlPrefix = "/static/";

// The request path the file responder works on: the decoded path without the prefix, with a
// leading "/" (so the tree root is "/"). A view into url.path. Nothing when the decoded path
// lacks the prefix or the client escaped a letter of it in the raw path.
std::optional<std::string_view> stripPrefix(const http::Url& url);

// Lexical cleaning of a slash-separated path: runs of "/" become one, "." elements go, ".."
// removes itself and the element before it (at the root it just goes), no trailing "/"
// except for the root. An empty path gives ".". A path that begins with "/" never climbs
// above it.
std::string cleanFileName(std::string_view path);

// The file path to open for a cleaned request name ("/" is the tree root): "static" joined
// with the name. Refused (code kUnsafePath, text "http: invalid or unsafe file path") when the
// name is not valid UTF-8, holds a NUL byte, or has an empty, "." or ".." element.
Result<std::string> mapToFilePath(std::string_view name);

// Error code of mapToFilePath's refusal.
inline constexpr int kUnsafePath = 1;

// The last element of a path: trailing "/" removed, then what follows the last "/"; "/" when
// nothing remains.
std::string_view lastElement(std::string_view path);

}  // namespace sitesrv::staticfiles
