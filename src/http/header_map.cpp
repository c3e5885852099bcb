#include "http/header_map.h"

#include <algorithm>
#include <array>

namespace sitesrv::http {
namespace {

// RFC 9110 5.6.2: tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" /
// "_" / "`" / "|" / "~" / DIGIT / ALPHA.
constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c)
    table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c)
    table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c)
    table[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~"))
    table[c] = true;
  return table;
}

constexpr std::array<bool, 256> kTokenChars = makeTokenTable();

constexpr unsigned char toLowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

constexpr unsigned char toUpperAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

}  // namespace

bool isTokenChar(unsigned char c) {
  return kTokenChars[c];
}

std::string canonicalName(std::string_view name) {
  std::string out(name);
  if (!std::all_of(name.begin(), name.end(),
                   [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    return out;
  }
  bool startOfWord = true;
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(startOfWord ? toUpperAscii(u) : toLowerAscii(u));
    startOfWord = (c == '-');
  }
  return out;
}

bool HeaderMap::sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(static_cast<unsigned char>(a[i])) !=
        toLowerAscii(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

void HeaderMap::add(std::string_view name, std::string_view value) {
  entries_.push_back(Entry{canonicalName(name), std::string(value)});
}

void HeaderMap::addCanonical(std::string name, std::string value) {
  entries_.push_back(Entry{std::move(name), std::move(value)});
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return sameName(e.name, name); });
  if (first == entries_.end()) {
    add(name, value);
    return;
  }
  first->value.assign(value);
  // Later values of the name go; the first keeps its place so the order of others holds.
  auto rest = std::remove_if(first + 1, entries_.end(),
                             [&](const Entry& e) { return sameName(e.name, name); });
  entries_.erase(rest, entries_.end());
}

void HeaderMap::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return sameName(e.name, name); });
}

bool HeaderMap::has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return sameName(e.name, name); });
}

std::string_view HeaderMap::get(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (sameName(e.name, name)) return e.value;
  }
  return {};
}

size_t HeaderMap::count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [&](const Entry& e) { return sameName(e.name, name); }));
}

}  // namespace sitesrv::http
