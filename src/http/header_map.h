#pragma once
// Header fields: (name, value) entries in arrival order, several entries per name where a
// field repeats. Names are kept in canonical form ("content-type" -> "Content-Type"); lookups
// take any letter case.
//
// The entries live one after another in a single byte store, each as its name's length, the
// name, its value's length and the value: a field costs its bytes and two or three more, so a
// head of many tiny fields takes about the memory of the head itself. The store is reused
// across requests by clear(); releaseLargeStorage() gives back what a large head grew.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace sitesrv::http {

// True for the tchar characters of RFC 9110: letters, digits and !#$%&'*+-.^_`|~
bool isTokenChar(unsigned char c);

// The canonical form of a field name: made only of token characters, it gets an upper-case
// first letter and an upper-case letter after each hyphen, all others lower case. A name with
// any other byte (a space, say) is returned unchanged.
std::string canonicalName(std::string_view name);

class HeaderMap {
 public:
  // One entry; the views stay valid until the map is next changed.
  struct Entry {
    std::string_view name;  // canonical (or exactly as received when not canonicalizable)
    std::string_view value;
  };

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;

    Entry operator*() const { return entry_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class HeaderMap;
    Iterator(const char* at, const char* end);
    const char* at_;
    const char* end_;
    const char* next_ = nullptr;
    Entry entry_;
  };

  HeaderMap() = default;
  HeaderMap(const HeaderMap& other);
  HeaderMap& operator=(const HeaderMap& other);
  HeaderMap(HeaderMap&& other) noexcept;
  HeaderMap& operator=(HeaderMap&& other) noexcept;
  ~HeaderMap();

  // Appends a value; the name is put into canonical form. Throws std::bad_alloc when the store
  // cannot grow; the map is then unchanged.
  void add(std::string_view name, std::string_view value);
  // Appends with the name exactly as given.
  void addCanonical(std::string_view name, std::string_view value);
  // Replaces every value of the name with this one; the first keeps its place.
  void set(std::string_view name, std::string_view value);
  // Removes every value of the name.
  void remove(std::string_view name);
  // Replaces the value of the last entry (the request reader joins a folded line into it).
  // The map must not be empty.
  void replaceLastValue(std::string_view value);

  bool has(std::string_view name) const { return mayHave(name) && hasEntry(name); }
  // The first value of the name, or empty when absent.
  std::string_view get(std::string_view name) const {
    return mayHave(name) ? firstValue(name) : std::string_view();
  }
  // Number of values the name has.
  size_t count(std::string_view name) const { return mayHave(name) ? countEntries(name) : 0; }
  // Calls fn(std::string_view value) for each value of the name, in order.
  template <typename Fn>
  void forEachValue(std::string_view name, Fn&& fn) const {
    if (!mayHave(name)) return;
    for (Entry e : *this) {
      if (sameName(e.name, name)) fn(e.value);
    }
  }
  // False only when no entry has the name: a look-up of a tracked name (those the server
  // asks for on every message, see trackedNameBit) that the map never got costs no walk.
  bool mayHave(std::string_view name) const {
    if (count_ == 0) return false;
    uint32_t bit = trackedNameBit(name);
    return bit == 0 || (tracked_ & bit) != 0;
  }
  // The value of the last entry; the map must not be empty.
  std::string_view lastValue() const;

  Iterator begin() const { return Iterator(bytes_, bytes_ + size_); }
  Iterator end() const { return Iterator(bytes_ + size_, bytes_ + size_); }
  // The entries in arrival order (the map itself, as a range).
  const HeaderMap& entries() const { return *this; }
  // Number of entries.
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Drops every entry, keeping the store for the next request.
  void clear() {
    size_ = 0;
    count_ = 0;
    last_ = 0;
    tracked_ = 0;
  }
  // Bytes the store holds for entries, used or not.
  size_t storageBytes() const { return capacity_; }
  // Drops every entry and gives back a store grown beyond what a common head needs.
  void releaseLargeStorage();

  // Canonical names compare equal without regard to ASCII letter case.
  static bool sameName(std::string_view a, std::string_view b);

  // The bit of a name the map tracks (compared as sameName does), or 0: Host, Connection,
  // Content-Length, Transfer-Encoding, Expect, Content-Type, Content-Encoding, Date, Upgrade,
  // Location and the fields of conditional and range requests.
  static uint32_t trackedNameBit(std::string_view name);

 private:
  // Where one entry lies in the store.
  struct Record {
    size_t start;       // offset of the entry
    size_t valueStart;  // offset of the value's length
    size_t end;         // offset after the value
    Entry entry;
  };
  Record recordAt(size_t offset) const;
  // Makes room for `more` bytes after the used ones; throws std::bad_alloc.
  void reserve(size_t more);
  char* append(std::string_view name, std::string_view value);
  // Drops the entries of the name that start at or after `from`; `lastBefore` is the offset
  // of the last entry before `from`, if any.
  void removeFrom(size_t from, std::string_view name, size_t lastBefore);
  // The offset of the first entry of the name, or size_.
  size_t find(std::string_view name) const;
  void freeStorage();
  bool hasEntry(std::string_view name) const;
  std::string_view firstValue(std::string_view name) const;
  size_t countEntries(std::string_view name) const;

  char* bytes_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t count_ = 0;
  size_t last_ = 0;  // offset of the last entry
  // trackedNameBit of every name added since the map was last empty, less those removed.
  uint32_t tracked_ = 0;
  bool mapped_ = false;
};

}  // namespace sitesrv::http
