/*
 * Parses and compares entity tags as views into the caller's text, copying nothing. scanEntityTag
 * takes one tag off the front and hands back what follows it, so the text after a tag can be
 * scanned in turn; strongMatch and weakMatch then compare a tag with the current one.
 */
#include "static/entity_tag.h"

namespace sitesrv::staticfiles {
namespace {

constexpr std::string_view kWeakPrefix = "W/";

bool isFieldSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// RFC 9110 8.8.3: etagc = %x21 / %x23-7E / obs-text
bool isTagByte(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80;
}

std::string_view withoutWeakPrefix(std::string_view tag) {
  if (tag.substr(0, kWeakPrefix.size()) == kWeakPrefix) tag.remove_prefix(kWeakPrefix.size());
  return tag;
}

}  // namespace

std::string_view trimFieldSpace(std::string_view s) {
  while (!s.empty() && isFieldSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && isFieldSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

std::optional<ScannedTag> scanEntityTag(std::string_view text) {
  text = trimFieldSpace(text);
  size_t start = 0;
  if (text.substr(0, kWeakPrefix.size()) == kWeakPrefix) start = kWeakPrefix.size();
  // The start never exceeds the size, so the subtraction cannot wrap. Two bytes, an empty pair of
  // quotes, is the shortest tag.
  if (text.size() - start < 2 || text[start] != '"') return std::nullopt;
  for (size_t i = start + 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"') return ScannedTag{text.substr(0, i + 1), text.substr(i + 1)};
    if (!isTagByte(c)) return std::nullopt;
  }
  return std::nullopt;
}

bool strongMatch(std::string_view tag, std::string_view current) {
  // Equality alone would let W/"a" match itself; requiring a leading quote rules out weak tags.
  return tag == current && !current.empty() && current.front() == '"';
}

bool weakMatch(std::string_view tag, std::string_view current) {
  return withoutWeakPrefix(tag) == withoutWeakPrefix(current);
}

}  // namespace sitesrv::staticfiles
