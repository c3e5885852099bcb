/*
 * Counts the characters of a byte string by stepping from one decoded sequence to the next, and
 * tests which class a code point belongs to. Letters, digits and graphic characters below 0x80 are
 * settled by plain comparisons, the rest by binary search in a range table; white space is a fixed
 * list.
 */
#include "template/unicode.h"

#include <algorithm>

namespace sitesrv::tmpl {
namespace {

// The ranges must be sorted and must not overlap. The search stops at the first range whose last
// is not below rune: with ranges 10-20 and 30-40, 25 lands on 30-40 and fails the check against
// first.
bool inTable(const CodePointTable& table, char32_t rune) {
  const CodePointRange* end = table.ranges + table.size;
  const CodePointRange* it = std::lower_bound(
      table.ranges, end, rune, [](const CodePointRange& r, char32_t c) { return r.last < c; });
  return it != end && it->first <= rune;
}

}  // namespace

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
