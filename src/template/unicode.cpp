#include "template/unicode.h"

#include <algorithm>

namespace sitesrv::tmpl {
namespace {

bool inTable(const CodePointTable& table, char32_t rune) {
  const CodePointRange* end = table.ranges + table.size;
  const CodePointRange* it = std::lower_bound(
      table.ranges, end, rune, [](const CodePointRange& r, char32_t c) { return r.last < c; });
  return it != end && it->first <= rune;
}

unsigned char byteAt(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

DecodedRune decodeRune(std::string_view bytes) {
  if (bytes.empty()) return {kReplacementChar, 0};
  unsigned char b0 = byteAt(bytes, 0);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kInvalid{kReplacementChar, 1};
  size_t size;
  char32_t rune;
  char32_t minimum;  // the smallest code point that needs this many bytes
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, rune = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, rune = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, rune = b0 & 0x07, minimum = 0x10000;
  } else {
    return kInvalid;
  }
  if (bytes.size() < size) return kInvalid;
  for (size_t i = 1; i < size; ++i) {
    unsigned char b = byteAt(bytes, i);
    if (!isContinuation(b)) return kInvalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < minimum || rune > kMaxCodePoint || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalid;
  return {rune, size};
}

void appendUtf8(std::string& out, char32_t rune) {
  if (rune > kMaxCodePoint || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacementChar;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

size_t runeCount(std::string_view bytes) {
  size_t count = 0;
  while (!bytes.empty()) {
    bytes.remove_prefix(decodeRune(bytes).size);
    ++count;
  }
  return count;
}

bool isLetter(char32_t rune) {
  if (rune < 0x80) return (rune >= 'a' && rune <= 'z') || (rune >= 'A' && rune <= 'Z');
  return inTable(unicode_tables::kLetterTable, rune);
}

bool isDecimalDigit(char32_t rune) {
  if (rune < 0x80) return rune >= '0' && rune <= '9';
  return inTable(unicode_tables::kDecimalDigitTable, rune);
}

bool isGraphic(char32_t rune) {
  if (rune < 0x80) return rune > 0x20 && rune < 0x7F;
  return inTable(unicode_tables::kGraphicTable, rune);
}

bool isPrintable(char32_t rune) {
  return rune == ' ' || isGraphic(rune);
}

bool isSpace(char32_t rune) {
  switch (rune) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

}  // namespace sitesrv::tmpl
