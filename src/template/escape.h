#pragma once
// The escaping functions of the template language. They work on bytes: anything that is not
// one of the characters they replace passes through unchanged. Each appends the escaped form of
// `s` to `out`, so that a caller's buffer takes it without a string of its own.

#include <string>
#include <string_view>

namespace sitesrv::tmpl {

// HTML text and attribute values: ' " & < > become &#39; &#34; &amp; &lt; &gt;, and NUL
// becomes U+FFFD.
void appendEscapedHtml(std::string& out, std::string_view s);

// JavaScript string contents: \ ' " get a backslash; < > & = become \u003C \u003E \u0026
// \u003D; other bytes below 0x20 become \u00XX; non-ASCII characters that are not printable
// become \uXXXX (at least four uppercase digits). Bytes that are not valid UTF-8 pass as they are.
void appendEscapedJs(std::string& out, std::string_view s);

// A URL query component: letters, digits and - _ . ~ stay, space becomes +, every other byte
// %XX in uppercase hexadecimal.
void appendEscapedUrlQuery(std::string& out, std::string_view s);

}  // namespace sitesrv::tmpl
