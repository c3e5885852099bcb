// Entity tags and the If-Match / If-None-Match walks: any bytes are scanned without fault; a
// scanned tag is well formed and, with the rest, makes up the trimmed text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/header_map.h"
#include "static/entity_tag.h"
#include "static/preconditions.h"

namespace {

using sitesrv::staticfiles::Condition;

void checkScan(std::string_view text) {
  std::optional<sitesrv::staticfiles::ScannedTag> scanned =
      sitesrv::staticfiles::scanEntityTag(text);
  if (!scanned) return;
  std::string_view trimmed = sitesrv::staticfiles::trimFieldSpace(text);
  if (std::string(scanned->tag) + std::string(scanned->rest) != trimmed) std::abort();
  std::string_view tag = scanned->tag;
  if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') std::abort();
  for (char c : tag.substr(1, tag.size() - 2)) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b == '"' || b < 0x21 || b == 0x7F) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the current tag, the rest the field value.
  size_t newline = input.find('\n');
  std::string_view current = newline == std::string_view::npos ? "" : input.substr(0, newline);
  std::string_view value = newline == std::string_view::npos ? input : input.substr(newline + 1);
  checkScan(value);
  sitesrv::http::HeaderMap header;
  header.add("If-Match", value);
  header.add("If-None-Match", value);
  Condition match = sitesrv::staticfiles::checkIfMatch(header, current);
  Condition noneMatch = sitesrv::staticfiles::checkIfNoneMatch(header, current);
  if (value.empty() != (match == Condition::kNone)) std::abort();
  if (value.empty() != (noneMatch == Condition::kNone)) std::abort();
  return 0;
}
