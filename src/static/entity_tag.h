#pragma once
// Entity tags (RFC 9110 8.8.3) as they appear in If-Match, If-None-Match and If-Range.

#include <optional>
#include <string_view>

namespace sitesrv::staticfiles {

struct ScannedTag {
  std::string_view tag;   // with its "W/" and quotes
  std::string_view rest;  // the text after the closing quote
};

// Scans one entity tag at the start of the text (after trimming white space); nothing when the
// text does not begin with a well-formed tag.
std::optional<ScannedTag> scanEntityTag(std::string_view text);

// RFC 9110 8.8.3.2: strong comparison, for If-Match and If-Range. The current tag must be a
// strong one (non-empty, beginning with a quote) and equal byte for byte.
bool strongMatch(std::string_view tag, std::string_view current);
// Weak comparison, for If-None-Match: equal once a leading "W/" is removed from both.
bool weakMatch(std::string_view tag, std::string_view current);

// Header values are trimmed of spaces, tabs, carriage returns and line feeds at both ends.
std::string_view trimFieldSpace(std::string_view s);

}  // namespace sitesrv::staticfiles
