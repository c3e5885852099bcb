#pragma once
// Escaping text for HTML (redirect bodies, directory listings).

#include <string>
#include <string_view>

namespace sitesrv::http {

// Appends the text with & < > " ' written as "&amp;" "&lt;" "&gt;" "&#34;" "&#39;"; every
// other byte is copied unchanged.
void appendHtmlEscaped(std::string& out, std::string_view text);
std::string htmlEscape(std::string_view text);

}  // namespace sitesrv::http
