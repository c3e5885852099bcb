#pragma once
// Comma-separated token lists in field values (RFC 9110 5.6.1), such as "Connection" and
// "Expect".

#include <string_view>

#include "http/header_map.h"

namespace sitesrv::http {

// The value without optional white space (space and tab, RFC 9110 5.6.3) at both ends.
std::string_view trimOws(std::string_view value);

// True when one element of the comma-separated list, with its white space trimmed, equals
// the token without regard to ASCII letter case.
bool valueHasToken(std::string_view value, std::string_view token);
// The same over every value of the field `name`, in every line it arrived in.
bool headerValuesHaveToken(const HeaderMap& header, std::string_view name, std::string_view token);

// ASCII-only case-insensitive equality; bytes above 0x7F compare exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace sitesrv::http
