#include "template/escape.h"

#include <array>
#include <cstdio>

#include "template/unicode.h"

namespace sitesrv::tmpl {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Each escaper looks every byte up in a table of 256 entries and copies the runs of bytes that
// stay as they are in one append each: text to escape is mostly letters and spaces, and a
// byte-by-byte append costs several times a table lookup.
using ByteTable = std::array<uint8_t, 256>;

uint8_t tableEntry(const ByteTable& table, char c) {
  return table[static_cast<unsigned char>(c)];
}

// HTML: the index of the byte's replacement in kHtmlReplacements, 0 for a byte that stays.
constexpr std::string_view kHtmlReplacements[] = {
    {}, "&#39;", "&#34;", "&amp;", "&lt;", "&gt;", "\xEF\xBF\xBD",  // the last: U+FFFD for NUL
};

constexpr ByteTable kHtmlTable = [] {
  ByteTable t{};
  t['\''] = 1;
  t['"'] = 2;
  t['&'] = 3;
  t['<'] = 4;
  t['>'] = 5;
  t['\0'] = 6;
  return t;
}();

// JavaScript: bytes that stay are 0; 1 for the bytes with a replacement of their own, 2 for
// the other control bytes, 3 for the first byte of a non-ASCII character.
constexpr ByteTable kJsTable = [] {
  ByteTable t{};
  for (int c = 0; c < 0x20; ++c)
    t[c] = 2;
  for (unsigned char c : {'\\', '\'', '"', '<', '>', '&', '='})
    t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c)
    t[c] = 3;
  return t;
}();

std::string_view jsReplacement(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\'':
      return "\\'";
    case '"':
      return "\\\"";
    case '<':
      return "\\u003C";
    case '>':
      return "\\u003E";
    case '&':
      return "\\u0026";
    default:  // '='
      return "\\u003D";
  }
}

// URL query: 0 for the unreserved bytes that stay, 1 for the space, 2 for the rest.
constexpr ByteTable kUrlQueryTable = [] {
  ByteTable t{};
  for (int c = 0; c < 0x100; ++c) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    t[c] = keep ? 0 : 2;
  }
  t[' '] = 1;
  return t;
}();

}  // namespace

void appendEscapedHtml(std::string& out, std::string_view s) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    uint8_t r = tableEntry(kHtmlTable, s[i]);
    if (r == 0) continue;
    out.append(s.data() + run, i - run);
    out += kHtmlReplacements[r];
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

void appendEscapedJs(std::string& out, std::string_view s) {
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint8_t kind = tableEntry(kJsTable, s[i]);
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == 3) {
      // Printable characters and bytes that are not valid UTF-8 stay as they are.
      DecodedRune d = decodeRune(s.substr(i));
      bool invalid = d.rune == kReplacementChar && d.size == 1;
      if (invalid || isPrintable(d.rune)) {
        i += d.size;
        continue;
      }
      out.append(s.data() + run, i - run);
      char buf[16];
      int n = std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(d.rune));
      out.append(buf, static_cast<size_t>(n));
      i += d.size;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (kind == 1) {
      out += jsReplacement(s[i]);
    } else {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\u00";
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
    ++i;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
}

void appendEscapedUrlQuery(std::string& out, std::string_view s) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    uint8_t kind = tableEntry(kUrlQueryTable, s[i]);
    if (kind == 0) continue;
    out.append(s.data() + run, i - run);
    if (kind == 1) {
      out += '+';
    } else {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 0xF];
    }
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace sitesrv::tmpl
