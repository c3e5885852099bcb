#pragma once
// The few Unicode facts the template language needs: decoding UTF-8 without trusting it, and
// the classes of code points that make names, printable characters and white space.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace sitesrv::tmpl {

// The project's one UTF-8 codec: an invalid sequence decodes to U+FFFD and takes one byte, so
// every byte of the input is accounted for; an invalid code point is written as U+FFFD.
using utf8::DecodedRune;
using utf8::decodeRune;
using utf8::kMaxCodePoint;
using utf8::kReplacementChar;
inline void appendUtf8(std::string& out, char32_t rune) {
  utf8::append(out, rune);
}

// Number of characters in `bytes`, an invalid byte counting as one.
size_t runeCount(std::string_view bytes);

bool isLetter(char32_t rune);        // general category L
bool isDecimalDigit(char32_t rune);  // general category Nd
// Letters, marks, numbers, punctuation and symbols (categories L, M, N, P, S).
bool isGraphic(char32_t rune);
// isGraphic or the ASCII space: what a quoted string may show as it is.
bool isPrintable(char32_t rune);
// Unicode white space (the property White_Space).
bool isSpace(char32_t rune);

struct CodePointRange {
  char32_t first;
  char32_t last;
};

struct CodePointTable {
  const CodePointRange* ranges;
  size_t size;
};

namespace unicode_tables {
extern const CodePointTable kLetterTable;
extern const CodePointTable kDecimalDigitTable;
extern const CodePointTable kGraphicTable;
}  // namespace unicode_tables

}  // namespace sitesrv::tmpl
