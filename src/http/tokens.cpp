/*
 * Searches comma-separated field values for a token by narrowing views over the stored text, so no
 * element is copied.
 */
#include "http/tokens.h"

namespace sitesrv::http {
namespace {

bool isOws(char c) {
  return c == ' ' || c == '\t';
}

char toLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

}  // namespace

std::string_view trimOws(std::string_view value) {
  while (!value.empty() && isOws(value.front()))
    value.remove_prefix(1);
  while (!value.empty() && isOws(value.back()))
    value.remove_suffix(1);
  return value;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
  }
  return true;
}

bool valueHasToken(std::string_view value, std::string_view token) {
  while (true) {
    size_t comma = value.find(',');
    // With no comma left, npos makes substr take the whole remainder, so the last element is
    // tested before the loop gives up.
    if (equalsIgnoreCase(trimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    // For "a," this leaves an empty view, which gets one more pass as an empty element.
    value.remove_prefix(comma + 1);
  }
}

bool headerValuesHaveToken(const HeaderMap& header, std::string_view name, std::string_view token) {
  // Only a false answer is conclusive, so the walk below still compares names.
  if (!header.mayHave(name)) return false;
  for (const HeaderMap::Entry& e : header.entries()) {
    if (HeaderMap::sameName(e.name, name) && valueHasToken(e.value, token)) return true;
  }
  return false;
}

}  // namespace sitesrv::http
