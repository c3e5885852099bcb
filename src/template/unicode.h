#pragma once
// The few Unicode facts the template language needs: decoding UTF-8 without trusting it, and
// the classes of code points that make names, printable characters and white space.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sitesrv::tmpl {

// U+FFFD, which stands for every byte that does not begin a valid UTF-8 sequence.
constexpr char32_t kReplacementChar = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid sequence
  size_t size;    // bytes taken: 1 for an invalid sequence, 0 only for empty input
};

// Decodes the first character of `bytes`. Overlong forms, surrogates and code points above
// U+10FFFF are invalid and take one byte, so every byte of the input is accounted for.
DecodedRune decodeRune(std::string_view bytes);

// Appends the UTF-8 form of `rune`; an invalid code point is written as U+FFFD.
void appendUtf8(std::string& out, char32_t rune);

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
