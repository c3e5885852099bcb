#include "template/escape.h"

#include <cstdio>

#include "template/unicode.h"

namespace sitesrv::tmpl {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// What HTML escaping writes for a byte; empty for a byte that stays as it is.
std::string_view htmlReplacement(char c) {
  switch (c) {
    case '\'':
      return "&#39;";
    case '"':
      return "&#34;";
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '\0':
      return "\xEF\xBF\xBD";  // U+FFFD
    default:
      return {};
  }
}

}  // namespace

std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Bytes that stay are appended a run at a time.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    std::string_view replacement = htmlReplacement(s[i]);
    if (replacement.empty()) continue;
    out.append(s.data() + run, i - run);
    out += replacement;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
  return out;
}

std::string escapeJs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      DecodedRune d = decodeRune(s.substr(i));
      bool invalid = d.rune == kReplacementChar && d.size == 1;
      if (invalid || isPrintable(d.rune)) {
        out += s.substr(i, d.size);
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(d.rune));
        out += buf;
      }
      i += d.size;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '"':
        out += "\\\"";
        break;
      case '<':
        out += "\\u003C";
        break;
      case '>':
        out += "\\u003E";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '=':
        out += "\\u003D";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kUpperHex[c >> 4];
          out += kUpperHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

std::string escapeUrlQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    if (keep) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace sitesrv::tmpl
