#include "http/header_map.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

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

// The store of a common head stays with the map between requests; a larger one is given back.
constexpr size_t kKeptStoreBytes = 16 * 1024;
constexpr size_t kFirstStoreBytes = 512;
// Stores from this size on are mappings of their own (see reserve).
constexpr size_t kMappedStoreBytes = 64 * 1024;
constexpr size_t kPageBytes = 4096;

// Lengths are written in 7-bit groups, low group first, the high bit set on all but the last:
// one byte for a length below 128.
size_t lengthBytes(size_t n) {
  size_t bytes = 1;
  for (; n >= 0x80; n >>= 7)
    ++bytes;
  return bytes;
}

char* writeLength(char* out, size_t n) {
  for (; n >= 0x80; n >>= 7)
    *out++ = static_cast<char>((n & 0x7f) | 0x80);
  *out++ = static_cast<char>(n);
  return out;
}

const char* readLength(const char* in, size_t& n) {
  n = 0;
  for (int shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(*in++);
    n |= static_cast<size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return in;
  }
}

// One entry from its first byte; returns where the next begins.
const char* readEntry(const char* at, HeaderMap::Entry& entry) {
  size_t n = 0;
  at = readLength(at, n);
  entry.name = std::string_view(at, n);
  at = readLength(at + n, n);
  entry.value = std::string_view(at, n);
  return at + n;
}

bool overlaps(std::string_view bytes, const char* store, size_t capacity) {
  return store != nullptr && bytes.data() >= store && bytes.data() < store + capacity;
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
  if (a.empty()) return true;
  // Names are mostly asked for as they are stored, in canonical form.
  if (std::memcmp(a.data(), b.data(), a.size()) == 0) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLowerAscii(static_cast<unsigned char>(a[i])) !=
        toLowerAscii(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

namespace {

// The names HeaderMap tracks, one bit each in this order. All are letters and hyphens.
constexpr std::array<std::string_view, 17> kTrackedNames = {"Host",
                                                            "Connection",
                                                            "Content-Length",
                                                            "Transfer-Encoding",
                                                            "Expect",
                                                            "Content-Type",
                                                            "Content-Encoding",
                                                            "Date",
                                                            "Upgrade",
                                                            "Location",
                                                            "Range",
                                                            "If-Range",
                                                            "If-Match",
                                                            "If-None-Match",
                                                            "If-Modified-Since",
                                                            "If-Unmodified-Since",
                                                            "Last-Modified"};
static_assert(kTrackedNames.size() <= 32);
constexpr size_t kTrackedWords = 3;  // the longest name fits in three 8-byte words

// A tracked name is compared as up to three words that may overlap: at its start, at byte 8
// for a name of 16 bytes or more, and at its end; of 8 bytes each, or of 4 for a name shorter
// than 8. Each word is held in lower case with, per byte, the bit that folds a letter of
// either case onto it: (byte | fold) == lower holds exactly for the two cases of a letter and
// for a hyphen itself, so a name compares as sameName compares.
struct TrackedWord {
  size_t offset = 0;
  uint64_t lower = 0;
  uint64_t fold = 0;
};
struct TrackedName {
  std::array<TrackedWord, kTrackedWords> words{};
  size_t count = 0;
  size_t wordBytes = 8;
};

constexpr TrackedWord makeWord(std::string_view name, size_t offset, size_t bytes) {
  TrackedWord word;
  word.offset = offset;
  for (size_t i = 0; i < bytes; ++i) {
    auto c = static_cast<unsigned char>(name[offset + i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    word.lower |= uint64_t{letter ? (c | 0x20u) : c} << (8 * i);
    word.fold |= uint64_t{letter ? 0x20u : 0u} << (8 * i);
  }
  return word;
}

constexpr std::array<TrackedName, kTrackedNames.size()> makeTrackedNames() {
  std::array<TrackedName, kTrackedNames.size()> out{};
  for (size_t n = 0; n < kTrackedNames.size(); ++n) {
    std::string_view name = kTrackedNames[n];
    TrackedName& t = out[n];
    t.wordBytes = name.size() >= 8 ? 8 : 4;
    t.words[t.count++] = makeWord(name, 0, t.wordBytes);
    if (name.size() >= 16) t.words[t.count++] = makeWord(name, 8, 8);
    t.words[t.count++] = makeWord(name, name.size() - t.wordBytes, t.wordBytes);
  }
  return out;
}
constexpr std::array<TrackedName, kTrackedNames.size()> kTracked = makeTrackedNames();

constexpr bool trackedNamesAreLettersAndHyphens() {
  for (std::string_view name : kTrackedNames) {
    if (name.size() < 4 || name.size() > 8 * kTrackedWords) return false;
    for (char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
  }
  return true;
}
static_assert(trackedNamesAreLettersAndHyphens());

// Whether name equals tracked name n without regard to letter case; the length is equal.
bool isTracked(std::string_view name, size_t n) {
  const TrackedName& t = kTracked[n];
  for (size_t w = 0; w < t.count; ++w) {
    uint64_t word = 0;
    if (t.wordBytes == 8) {
      std::memcpy(&word, name.data() + t.words[w].offset, 8);
    } else {
      uint32_t half;
      std::memcpy(&half, name.data() + t.words[w].offset, 4);
      word = half;
    }
    if ((word | t.words[w].fold) != t.words[w].lower) return false;
  }
  return true;
}

// By length, the tracked names of that length (at most three), so that a name is compared
// with the few it may be.
constexpr size_t kMaxSameLength = 3;
struct SameLength {
  std::array<uint8_t, kMaxSameLength> names{};
  size_t count = 0;
};
constexpr size_t kLongestTracked = 8 * kTrackedWords;

constexpr std::array<SameLength, kLongestTracked + 1> makeByLength() {
  std::array<SameLength, kLongestTracked + 1> out{};
  for (size_t n = 0; n < kTrackedNames.size(); ++n) {
    SameLength& group = out[kTrackedNames[n].size()];
    if (group.count == kMaxSameLength) throw "too many tracked names of one length";
    group.names[group.count++] = static_cast<uint8_t>(n);
  }
  return out;
}
constexpr std::array<SameLength, kLongestTracked + 1> kByLength = makeByLength();

}  // namespace

uint32_t HeaderMap::trackedNameBit(std::string_view name) {
  if (name.size() > kLongestTracked) return 0;
  const SameLength& group = kByLength[name.size()];
  for (size_t i = 0; i < group.count; ++i) {
    if (isTracked(name, group.names[i])) return uint32_t{1} << group.names[i];
  }
  return 0;
}

// ---- the store ------------------------------------------------------------------------------

HeaderMap::Iterator::Iterator(const char* at, const char* end) : at_(at), end_(end) {
  if (at_ != end_) next_ = readEntry(at_, entry_);
}

HeaderMap::Iterator& HeaderMap::Iterator::operator++() {
  at_ = next_;
  if (at_ != end_) next_ = readEntry(at_, entry_);
  return *this;
}

HeaderMap::HeaderMap(const HeaderMap& other) {
  *this = other;
}

HeaderMap& HeaderMap::operator=(const HeaderMap& other) {
  if (this == &other) return *this;
  clear();
  reserve(other.size_);
  if (other.size_ > 0) std::memcpy(bytes_, other.bytes_, other.size_);
  size_ = other.size_;
  count_ = other.count_;
  last_ = other.last_;
  tracked_ = other.tracked_;
  return *this;
}

HeaderMap::HeaderMap(HeaderMap&& other) noexcept {
  *this = std::move(other);
}

HeaderMap& HeaderMap::operator=(HeaderMap&& other) noexcept {
  if (this == &other) return *this;
  freeStorage();
  bytes_ = std::exchange(other.bytes_, nullptr);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  count_ = std::exchange(other.count_, 0);
  last_ = std::exchange(other.last_, 0);
  tracked_ = std::exchange(other.tracked_, 0);
  mapped_ = std::exchange(other.mapped_, false);
  return *this;
}

HeaderMap::~HeaderMap() {
  freeStorage();
}

void HeaderMap::freeStorage() {
  if (mapped_) {
    ::munmap(bytes_, capacity_);
  } else {
    std::free(bytes_);
  }
  bytes_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

void HeaderMap::releaseLargeStorage() {
  clear();
  if (capacity_ > kKeptStoreBytes) freeStorage();
}

void HeaderMap::reserve(size_t more) {
  size_t need = size_ + more;
  if (need <= capacity_) return;
  size_t capacity = std::max({need, capacity_ * 2, kFirstStoreBytes});
  if (capacity < kMappedStoreBytes) {
    auto* grown = static_cast<char*>(std::malloc(capacity));
    if (grown == nullptr) throw std::bad_alloc();
    if (size_ > 0) std::memcpy(grown, bytes_, size_);
    std::free(bytes_);
    bytes_ = grown;
    capacity_ = capacity;
    return;
  }
  // A large store is a mapping of its own: it grows without copying, its pages are taken only
  // as they are written, and releasing it gives them back to the system at once.
  capacity = (capacity + kPageBytes - 1) / kPageBytes * kPageBytes;
  void* grown = mapped_ ? ::mremap(bytes_, capacity_, capacity, MREMAP_MAYMOVE)
                        : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  if (!mapped_) {
    if (size_ > 0) std::memcpy(grown, bytes_, size_);
    std::free(bytes_);
  }
  bytes_ = static_cast<char*>(grown);
  capacity_ = capacity;
  mapped_ = true;
}

HeaderMap::Record HeaderMap::recordAt(size_t offset) const {
  Record r;
  r.start = offset;
  size_t n = 0;
  const char* p = readLength(bytes_ + offset, n);
  r.entry.name = std::string_view(p, n);
  r.valueStart = static_cast<size_t>(p + n - bytes_);
  p = readLength(p + n, n);
  r.entry.value = std::string_view(p, n);
  r.end = static_cast<size_t>(p + n - bytes_);
  return r;
}

char* HeaderMap::append(std::string_view name, std::string_view value) {
  // Bytes of this very map would move as the store grows: take a copy of them first.
  std::string nameCopy, valueCopy;
  if (overlaps(name, bytes_, capacity_)) name = nameCopy.assign(name);
  if (overlaps(value, bytes_, capacity_)) value = valueCopy.assign(value);
  reserve(lengthBytes(name.size()) + name.size() + lengthBytes(value.size()) + value.size());
  char* at = bytes_ + size_;
  char* p = writeLength(at, name.size());
  char* namePos = p;
  std::memcpy(p, name.data(), name.size());
  p = writeLength(p + name.size(), value.size());
  std::memcpy(p, value.data(), value.size());
  last_ = size_;
  size_ = static_cast<size_t>(p + value.size() - bytes_);
  ++count_;
  tracked_ |= trackedNameBit(name);
  return namePos;
}

// The name is put into canonical form where it is stored (see canonicalName).
void HeaderMap::add(std::string_view name, std::string_view value) {
  char* stored = append(name, value);
  size_t length = name.size();
  if (!std::all_of(stored, stored + length,
                   [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    return;
  }
  bool startOfWord = true;
  for (size_t i = 0; i < length; ++i) {
    auto u = static_cast<unsigned char>(stored[i]);
    stored[i] = static_cast<char>(startOfWord ? toUpperAscii(u) : toLowerAscii(u));
    startOfWord = stored[i] == '-';
  }
}

void HeaderMap::addCanonical(std::string_view name, std::string_view value) {
  (void)append(name, value);
}

size_t HeaderMap::find(std::string_view name) const {
  if (!mayHave(name)) return size_;
  size_t at = 0;
  while (at < size_) {
    Record r = recordAt(at);
    if (sameName(r.entry.name, name)) return at;
    at = r.end;
  }
  return size_;
}

void HeaderMap::set(std::string_view name, std::string_view value) {
  size_t at = find(name);
  if (at == size_) {
    add(name, value);
    return;
  }
  std::string valueCopy;
  if (overlaps(value, bytes_, capacity_)) value = valueCopy.assign(value);
  Record first = recordAt(at);
  // Later values of the name go; the first keeps its place so the order of others holds.
  removeFrom(first.end, name, first.start);
  size_t oldBytes = first.end - first.valueStart;
  size_t newBytes = lengthBytes(value.size()) + value.size();
  if (newBytes > oldBytes) reserve(newBytes - oldBytes);
  std::memmove(bytes_ + first.valueStart + newBytes, bytes_ + first.end, size_ - first.end);
  char* p = writeLength(bytes_ + first.valueStart, value.size());
  std::memcpy(p, value.data(), value.size());
  size_ = size_ - oldBytes + newBytes;
  if (last_ > first.start) last_ = last_ - oldBytes + newBytes;
}

void HeaderMap::remove(std::string_view name) {
  if (!mayHave(name)) return;
  removeFrom(0, name, 0);
  tracked_ &= ~trackedNameBit(name);
}

void HeaderMap::removeFrom(size_t from, std::string_view name, size_t lastBefore) {
  size_t write = from;
  size_t lastKept = lastBefore;
  for (size_t read = from; read < size_;) {
    Record r = recordAt(read);
    read = r.end;
    if (sameName(r.entry.name, name)) {
      --count_;
      continue;
    }
    size_t length = r.end - r.start;
    if (write != r.start) std::memmove(bytes_ + write, bytes_ + r.start, length);
    lastKept = write;
    write += length;
  }
  size_ = write;
  last_ = count_ == 0 ? 0 : lastKept;
}

void HeaderMap::replaceLastValue(std::string_view value) {
  std::string valueCopy;
  if (overlaps(value, bytes_, capacity_)) value = valueCopy.assign(value);
  Record last = recordAt(last_);
  size_ = last.valueStart;
  reserve(lengthBytes(value.size()) + value.size());
  char* p = writeLength(bytes_ + size_, value.size());
  std::memcpy(p, value.data(), value.size());
  size_ = static_cast<size_t>(p + value.size() - bytes_);
}

std::string_view HeaderMap::lastValue() const {
  return recordAt(last_).entry.value;
}

bool HeaderMap::hasEntry(std::string_view name) const {
  return std::any_of(begin(), end(), [&](Entry e) { return sameName(e.name, name); });
}

std::string_view HeaderMap::firstValue(std::string_view name) const {
  for (Entry e : *this) {
    if (sameName(e.name, name)) return e.value;
  }
  return {};
}

size_t HeaderMap::countEntries(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(begin(), end(), [&](Entry e) { return sameName(e.name, name); }));
}

}  // namespace sitesrv::http
