#pragma once
// UTF-8 as RFC 3629 defines it, and nothing laxer: no overlong forms, no surrogates
// (U+D800 to U+DFFF), nothing above U+10FFFF, no bytes C0, C1 or F5 to FF. Every part of the
// project that decodes, checks or writes UTF-8 uses these, so that a byte string is valid in
// one place exactly when it is valid in every other.

#include <cstddef>
#include <string>
#include <string_view>

namespace sitesrv::utf8 {

// U+FFFD, which stands for every byte that does not begin a valid sequence.
inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr char32_t kMaxCodePoint = 0x10FFFF;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid sequence
  size_t size;    // bytes taken: 1 for an invalid sequence, 0 only for empty input
};

// Decodes the first character of `bytes`. An invalid or cut-short sequence takes one byte, so
// every byte of the input is accounted for. (A valid U+FFFD takes three.)
constexpr DecodedRune decodeRune(std::string_view bytes) {
  if (bytes.empty()) return {kReplacementChar, 0};
  auto b0 = static_cast<unsigned char>(bytes[0]);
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
    auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < minimum || rune > kMaxCodePoint || (rune >= 0xD800 && rune <= 0xDFFF)) return kInvalid;
  return {rune, size};
}

// The length of the valid sequence that begins `bytes`, or 0 when it does not begin with one.
constexpr size_t validSequenceLength(std::string_view bytes) {
  DecodedRune d = decodeRune(bytes);
  return d.size > 1 || (d.size == 1 && static_cast<unsigned char>(bytes[0]) < 0x80) ? d.size : 0;
}

constexpr bool isValid(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = validSequenceLength(bytes);
    if (n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// Appends the UTF-8 form of `rune`; a surrogate or a value above U+10FFFF is written as U+FFFD.
inline void append(std::string& out, char32_t rune) {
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

}  // namespace sitesrv::utf8
