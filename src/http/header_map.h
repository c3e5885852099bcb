#pragma once
// Header fields: a list of (name, value) entries in arrival order, several entries per name
// where a field repeats. Names are kept in canonical form ("content-type" -> "Content-Type");
// lookups take any letter case. The storage is reused across requests by clear(), so a
// keep-alive connection does not reallocate it.

#include <string>
#include <string_view>
#include <vector>

namespace sitesrv::http {

// True for the tchar characters of RFC 9110: letters, digits and !#$%&'*+-.^_`|~
bool isTokenChar(unsigned char c);

// The canonical form of a field name: made only of token characters, it gets an upper-case
// first letter and an upper-case letter after each hyphen, all others lower case. A name with
// any other byte (a space, say) is returned unchanged.
std::string canonicalName(std::string_view name);

class HeaderMap {
 public:
  struct Entry {
    std::string name;  // canonical (or exactly as received when not canonicalizable)
    std::string value;
  };

  // Appends a value; the name is put into canonical form.
  void add(std::string_view name, std::string_view value);
  // Appends with a name the caller has already canonicalized (the request reader).
  void addCanonical(std::string name, std::string value);
  // Replaces every value of the name with this one.
  void set(std::string_view name, std::string_view value);
  // Removes every value of the name.
  void remove(std::string_view name);

  bool has(std::string_view name) const;
  // The first value of the name, or empty when absent.
  std::string_view get(std::string_view name) const;
  // Number of values the name has.
  size_t count(std::string_view name) const;
  // Calls fn(std::string_view value) for each value of the name, in order.
  template <typename Fn>
  void forEachValue(std::string_view name, Fn&& fn) const {
    for (const Entry& e : entries_) {
      if (sameName(e.name, name)) fn(std::string_view(e.value));
    }
  }

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  // Drops every entry, keeping the allocated storage.
  void clear() { entries_.clear(); }

  // Canonical names compare equal without regard to ASCII letter case.
  static bool sameName(std::string_view a, std::string_view b);

 private:
  std::vector<Entry> entries_;
};

}  // namespace sitesrv::http
