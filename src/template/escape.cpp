#include "template/escape.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "template/unicode.h"

namespace sitesrv::tmpl {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Each escaper looks every byte up in a table of 256 entries and gathers its output in a buffer
// on the stack, which goes to the caller's string in one append when nearly full and at the
// end: text to escape is short and full of characters to replace, and one append per run and
// per replacement cost several times what the bytes themselves do.
using ByteTable = std::array<uint8_t, 256>;

uint8_t tableEntry(const ByteTable& table, char c) {
  return table[static_cast<unsigned char>(c)];
}

// A replacement of up to eight bytes, copied as one eight-byte word.
struct Replacement {
  char bytes[8];
  size_t size;
};

class EscapeBuffer {
 public:
  // The longest output of one input character, with room for an eight-byte copy.
  static constexpr size_t kMaxItem = 16;

  explicit EscapeBuffer(std::string& out) : out_(out) {}
  EscapeBuffer(const EscapeBuffer&) = delete;
  EscapeBuffer& operator=(const EscapeBuffer&) = delete;

  // Called before each input character: makes room for kMaxItem bytes.
  void makeRoom() {
    if (p_ > buf_ + sizeof buf_ - kMaxItem) {
      out_.append(buf_, static_cast<size_t>(p_ - buf_));
      p_ = buf_;
    }
  }
  // Where the next byte goes, for a loop that keeps it meanwhile; setCursor takes it back.
  char* cursor() const { return p_; }
  void setCursor(char* p) { p_ = p; }
  // How many input characters fit the room left, each at its longest output.
  size_t itemsThatFit() const { return static_cast<size_t>(buf_ + sizeof buf_ - p_) / kMaxItem; }
  // Appends what is gathered. Not left to a destructor: the append allocates, and an
  // allocation that fails there would end the process instead of the page.
  void finish() { out_.append(buf_, static_cast<size_t>(p_ - buf_)); }
  void put(char c) { *p_++ = c; }
  void put(const Replacement& r) {
    std::memcpy(p_, r.bytes, sizeof r.bytes);
    p_ += r.size;
  }
  void putBytes(std::string_view bytes) {  // at most kMaxItem bytes
    std::memcpy(p_, bytes.data(), bytes.size());
    p_ += bytes.size();
  }
  void putHex(char c) {  // two uppercase digits
    auto b = static_cast<unsigned char>(c);
    put(kUpperHex[b >> 4]);
    put(kUpperHex[b & 0xF]);
  }

 private:
  std::string& out_;
  char buf_[512];
  char* p_ = buf_;
};

// HTML: the index of the byte's replacement in kHtmlReplacements, 0 for a byte that stays.
constexpr Replacement kHtmlReplacements[] = {
    {{}, 0},
    {{'&', '#', '3', '9', ';'}, 5},
    {{'&', '#', '3', '4', ';'}, 5},
    {{'&', 'a', 'm', 'p', ';'}, 5},
    {{'&', 'l', 't', ';'}, 4},
    {{'&', 'g', 't', ';'}, 4},
    {{'\xEF', '\xBF', '\xBD'}, 3},  // U+FFFD, for NUL
};

constexpr ByteTable kHtmlTable = [] {
  ByteTable t{};
  t['\''] = 1;
  t['"'] = 2;
  t['&'] = 3;
  t['<'] = 4;
  t['>'] = 5;
  t['\0'] = 6;
  return t;
}();

// JavaScript: 0 for a byte that stays, else the index of its replacement in kJsReplacements;
// kJsControl for the other control bytes, kJsNonAscii for the first byte of a non-ASCII
// character.
constexpr uint8_t kJsControl = 8;
constexpr uint8_t kJsNonAscii = 9;
constexpr Replacement kJsReplacements[] = {
    {{}, 0},
    {{'\\', '\\'}, 2},
    {{'\\', '\''}, 2},
    {{'\\', '"'}, 2},
    {{'\\', 'u', '0', '0', '3', 'C'}, 6},
    {{'\\', 'u', '0', '0', '3', 'E'}, 6},
    {{'\\', 'u', '0', '0', '2', '6'}, 6},
    {{'\\', 'u', '0', '0', '3', 'D'}, 6},
};

constexpr ByteTable kJsTable = [] {
  ByteTable t{};
  for (int c = 0; c < 0x20; ++c)
    t[c] = kJsControl;
  t['\\'] = 1;
  t['\''] = 2;
  t['"'] = 3;
  t['<'] = 4;
  t['>'] = 5;
  t['&'] = 6;
  t['='] = 7;
  for (int c = 0x80; c < 0x100; ++c)
    t[c] = kJsNonAscii;
  return t;
}();

// URL query: 0 for the unreserved bytes that stay, 1 for the space, 2 for the rest.
constexpr ByteTable kUrlQueryTable = [] {
  ByteTable t{};
  for (int c = 0; c < 0x100; ++c) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~';
    t[c] = keep ? 0 : 2;
  }
  t[' '] = 1;
  return t;
}();

}  // namespace

void appendEscapedHtml(std::string& out, std::string_view s) {
  EscapeBuffer buf(out);
  const char* in = s.data();
  const char* end = in + s.size();
  while (in != end) {
    // As many characters as the buffer has room for at their longest, without a look at the
    // room before each. The output goes through a cursor of the loop's own: a byte stored
    // through the buffer's member might be that member itself, for all the compiler knows,
    // and it would read the member back after every byte.
    buf.makeRoom();
    const char* stop = in + std::min(static_cast<size_t>(end - in), buf.itemsThatFit());
    char* to = buf.cursor();
    for (; in != stop; ++in) {
      uint8_t r = tableEntry(kHtmlTable, *in);
      if (r == 0) {
        *to++ = *in;
      } else {
        std::memcpy(to, kHtmlReplacements[r].bytes, sizeof kHtmlReplacements[r].bytes);
        to += kHtmlReplacements[r].size;
      }
    }
    buf.setCursor(to);
  }
  buf.finish();
}

void appendEscapedJs(std::string& out, std::string_view s) {
  EscapeBuffer buf(out);
  size_t i = 0;
  while (i < s.size()) {
    buf.makeRoom();
    uint8_t kind = tableEntry(kJsTable, s[i]);
    if (kind == 0) {
      buf.put(s[i++]);
    } else if (kind == kJsNonAscii) {
      // Printable characters and bytes that are not valid UTF-8 stay as they are.
      DecodedRune d = decodeRune(s.substr(i));
      bool invalid = d.rune == kReplacementChar && d.size == 1;
      if (invalid || isPrintable(d.rune)) {
        buf.putBytes(s.substr(i, d.size));
      } else {
        char hex[16];
        int n = std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(d.rune));
        buf.putBytes(std::string_view(hex, static_cast<size_t>(n)));
      }
      i += d.size;
    } else if (kind == kJsControl) {
      buf.putBytes("\\u00");
      buf.putHex(s[i++]);
    } else {
      buf.put(kJsReplacements[kind]);
      ++i;
    }
  }
  buf.finish();
}

void appendEscapedUrlQuery(std::string& out, std::string_view s) {
  EscapeBuffer buf(out);
  for (char c : s) {
    buf.makeRoom();
    uint8_t kind = tableEntry(kUrlQueryTable, c);
    if (kind == 0) {
      buf.put(c);
    } else if (kind == 1) {
      buf.put('+');
    } else {
      buf.put('%');
      buf.putHex(c);
    }
  }
  buf.finish();
}

}  // namespace sitesrv::tmpl
