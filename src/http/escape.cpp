/*
 * Escapes in one pass, copying the bytes between special characters as whole runs.
 */
#include "http/escape.h"

namespace sitesrv::http {

void appendHtmlEscaped(std::string& out, std::string_view text) {
  size_t plainFrom = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      // Numeric forms: "&quot;" and "&apos;" are longer, and "&apos;" is not HTML 4.
      case '"':
        entity = "&#34;";
        break;
      case '\'':
        entity = "&#39;";
        break;
      default:
        continue;
    }
    // For "a<b", "a" goes out at i = 1 and the next run starts at 2.
    out.append(text.substr(plainFrom, i - plainFrom));
    out.append(entity);
    plainFrom = i + 1;
  }
  // After a final escaped character plainFrom equals text.size(), which substr accepts as empty.
  out.append(text.substr(plainFrom));
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  // Enough only when nothing is escaped; entities make it grow.
  out.reserve(text.size());
  appendHtmlEscaped(out, text);
  return out;
}

}  // namespace sitesrv::http
