#pragma once
// Byte classes shared by every parser of the project. Bytes are compared as ASCII only:
// protocol text and template syntax never depend on the locale.

namespace sitesrv {

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit in either case, or -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool isHexDigit(char c) {
  return hexDigitValue(c) >= 0;
}

}  // namespace sitesrv
