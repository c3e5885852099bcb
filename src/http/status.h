#pragma once
// Status codes: reason phrases and which statuses carry a body (RFC 9110 15).

#include <string_view>

namespace sitesrv::http {

// The reason phrase written in a status line for this code ("Not Found" for 404), or empty
// for a code that has none.
std::string_view reasonPhrase(int code);

// False for 1xx, 204 and 304, whose responses never carry content (RFC 9110 6.4.1).
// Inline: the response path asks it several times per response.
inline bool statusAllowsBody(int code) {
  constexpr int kNoContent = 204;
  constexpr int kNotModified = 304;
  if (code >= 100 && code <= 199) return false;
  return code != kNoContent && code != kNotModified;
}

}  // namespace sitesrv::http
