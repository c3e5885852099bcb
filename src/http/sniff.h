#pragma once
// Content sniffing: a media type guessed from the first bytes of a body, after the WHATWG
// MIME Sniffing Standard with a fixed table of signatures.

#include <cstddef>
#include <string_view>

namespace sitesrv::http {

// Sniffing never looks further than this into a body.
inline constexpr size_t kSniffLength = 512;

// The media type of a body that begins with `data`: "text/html; charset=utf-8",
// "image/png" and so on, "application/octet-stream" when nothing matches. Looks at no more
// than kSniffLength bytes; allocates nothing. The view refers to static storage.
std::string_view sniffContentType(std::string_view data);

// The same answer found the plain way, every tag and signature tried in order and the text
// rule byte by byte: what sniffContentType's short cuts are tested against.
std::string_view sniffContentTypeSlowly(std::string_view data);

}  // namespace sitesrv::http
