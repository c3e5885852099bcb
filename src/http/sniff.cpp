#include "http/sniff.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace sitesrv::http {
namespace {

using namespace std::string_view_literals;  // patterns hold NUL bytes

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// White space as the MIME Sniffing Standard defines it: tab, LF, FF, CR, space.
constexpr bool isSniffSpace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view skipSpace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && isSniffSpace(static_cast<unsigned char>(data[i])))
    ++i;
  return data.substr(i);
}

// The tags that start an HTML document, in the order they are tried.
constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

// The tag, letters compared without case, then a space or ">" so that "<HTMLX" is no tag.
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    auto want = static_cast<unsigned char>(tag[i]);
    auto have = static_cast<unsigned char>(data[i]);
    if (want >= 'A' && want <= 'Z') have &= 0xDF;  // folds a-z onto A-Z, nothing else onto them
    if (have != want) return false;
  }
  char after = data[tag.size()];
  return after == ' ' || after == '>';
}

// The HTML tags as two eight-byte words each, for a compare of the first sixteen bytes without
// a loop per byte: each word holds the tag's bytes with letters in lower case, `fold` has 0x20
// on the letters, `keep` is 0xFF on the tag's bytes. (byte | 0x20) equals a lower-case letter
// for exactly its two cases, as matchesHtmlTag's fold does.
struct TagWords {
  uint64_t lower[2] = {};
  uint64_t fold[2] = {};
  uint64_t keep[2] = {};
  size_t length = 0;
};
constexpr size_t kTagWordBytes = 16;
// The words are read with memcpy: byte i of the data is bits 8i to 8i+7 of its word.
static_assert(std::endian::native == std::endian::little);

constexpr std::array<TagWords, kHtmlTags.size()> makeTagWords() {
  std::array<TagWords, kHtmlTags.size()> out{};
  for (size_t t = 0; t < kHtmlTags.size(); ++t) {
    std::string_view tag = kHtmlTags[t];
    if (tag.size() + 1 > kTagWordBytes) throw "an HTML tag and the byte after it exceed the words";
    TagWords& w = out[t];
    w.length = tag.size();
    for (size_t i = 0; i < tag.size(); ++i) {
      auto c = static_cast<unsigned char>(tag[i]);
      bool letter = c >= 'A' && c <= 'Z';
      int shift = static_cast<int>(8 * (i % 8));
      w.lower[i / 8] |= uint64_t{letter ? (c | 0x20u) : c} << shift;
      w.fold[i / 8] |= uint64_t{letter ? 0x20u : 0u} << shift;
      w.keep[i / 8] |= uint64_t{0xFF} << shift;
    }
  }
  return out;
}
constexpr std::array<TagWords, kHtmlTags.size()> kTagWords = makeTagWords();

// The first HTML tag of the list that the data begins with, compared as matchesHtmlTag does.
bool beginsWithHtmlTag(std::string_view data) {
  char bytes[kTagWordBytes] = {};
  std::memcpy(bytes, data.data(), std::min(data.size(), kTagWordBytes));
  uint64_t words[2];
  std::memcpy(words, bytes, sizeof words);
  for (const TagWords& tag : kTagWords) {
    if (data.size() < tag.length + 1) continue;
    if (((words[0] | tag.fold[0]) & tag.keep[0]) != tag.lower[0]) continue;
    if (((words[1] | tag.fold[1]) & tag.keep[1]) != tag.lower[1]) continue;
    char after = bytes[tag.length];
    if (after == ' ' || after == '>') return true;
  }
  return false;
}

enum class SigKind { kExact, kMasked, kMaskedAfterSpace, kMp4, kText };

struct Signature {
  SigKind kind;
  std::string_view pattern;
  std::string_view mask;  // masked kinds: one byte per pattern byte, 0x00 for "any byte"
  std::string_view type;
};

constexpr Signature exact(std::string_view pattern, std::string_view type) {
  return {SigKind::kExact, pattern, {}, type};
}
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type) {
  return {SigKind::kMasked, pattern, mask, type};
}

// Everything after the HTML tags, in order; the first match wins.
constexpr std::array<Signature, 34> kSignatures = {{
    {SigKind::kMaskedAfterSpace, "<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8"},
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    masked("\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, "text/plain; charset=utf-8"),
    exact("\0\0\1\0"sv, "image/x-icon"),
    exact("\0\0\2\0"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),
    masked("FORM\0\0\0\0AIFF"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    masked("ID3", "\xFF\xFF\xFF", "audio/mpeg"),
    masked("OggS\0"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"),
    masked("MThd\0\0\0\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"),
    masked("RIFF\0\0\0\0AVI "sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\0\0\0\0WAVE"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    {SigKind::kMp4, {}, {}, "video/mp4"},
    exact("\x1A\x45\xDF\xA3", "video/webm"),
    masked("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
           "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    exact("\0\1\0\0"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\x03\x04", "application/zip"),
    exact("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\0"sv, "application/x-rar-compressed"),
    exact("\0asm"sv, "application/wasm"),
    {SigKind::kText, {}, {}, kText},
}};

constexpr bool masksFitPatterns() {
  for (const Signature& sig : kSignatures) {
    bool isMasked = sig.kind == SigKind::kMasked || sig.kind == SigKind::kMaskedAfterSpace;
    if (isMasked && sig.mask.size() != sig.pattern.size()) return false;
  }
  return true;
}
static_assert(masksFitPatterns());

// From the last byte back: the signatures that get here without their first byte compared
// (see kCandidates) begin with bytes of any value and end with the ones that tell them apart.
bool matchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = pattern.size(); i-- > 0;) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

uint32_t readBigEndian32(std::string_view data) {
  return static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
}

// An ISO base media file: an "ftyp" box whose brands (at 8, then from 16 on; 12 holds the
// minor version) name "mp4".
bool matchesMp4(std::string_view data) {
  constexpr size_t kMinimumBox = 12;
  if (data.size() < kMinimumBox) return false;
  const uint32_t boxSize = readBigEndian32(data);
  if (boxSize > data.size() || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t offset = 8; offset < boxSize; offset += 4) {
    if (offset == 12) continue;
    if (data.substr(offset, 3) == "mp4") return true;
  }
  return false;
}

// Bytes that no text holds: C0 controls other than tab, LF, FF, CR and ESC.
constexpr bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

constexpr std::array<bool, 256> makeBinaryTable() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = isBinaryByte(static_cast<unsigned char>(c));
  return table;
}
constexpr std::array<bool, 256> kBinaryBytes = makeBinaryTable();

// Eight bytes at a time: a block without a byte below 0x20 (the word trick below is exact
// about whether there is one) holds no binary byte. In a block with one, the marked bytes are
// looked up one by one: the lowest mark is always a byte below 0x20, a mark above it may be
// a byte that is not (a borrow), and no byte below 0x20 goes unmarked.
bool matchesText(std::string_view fromFirstNonSpace) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighBits = 0x8080808080808080;
  const char* p = fromFirstNonSpace.data();
  size_t n = fromFirstNonSpace.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    for (uint64_t marks = (word - kOnes * 0x20) & ~word & kHighBits; marks != 0;
         marks &= marks - 1) {
      size_t j = i + static_cast<size_t>(std::countr_zero(marks)) / 8;
      if (kBinaryBytes[static_cast<unsigned char>(p[j])]) return false;
    }
  }
  for (; i < n; ++i) {
    if (kBinaryBytes[static_cast<unsigned char>(p[i])]) return false;
  }
  return true;
}

bool matches(const Signature& sig, std::string_view data, std::string_view afterSpace) {
  switch (sig.kind) {
    case SigKind::kExact:
      return data.starts_with(sig.pattern);
    case SigKind::kMasked:
      return matchesMasked(data, sig.pattern, sig.mask);
    case SigKind::kMaskedAfterSpace:
      return matchesMasked(afterSpace, sig.pattern, sig.mask);
    case SigKind::kMp4:
      return matchesMp4(data);
    case SigKind::kText:
      return matchesText(afterSpace);
  }
  return false;
}

static_assert(kSignatures.size() <= 64);

constexpr bool tagsBeginWithAngle() {
  for (std::string_view tag : kHtmlTags) {
    if (tag.empty() || tag[0] != '<') return false;
  }
  return true;
}
static_assert(tagsBeginWithAngle());

// Whether a signature can only match a body whose first byte is its pattern's first byte.
constexpr bool anchoredAtFirstByte(const Signature& sig) {
  return !sig.pattern.empty() &&
         (sig.kind == SigKind::kExact ||
          (sig.kind == SigKind::kMasked && static_cast<unsigned char>(sig.mask[0]) == 0xFF));
}

// For each first byte, the signatures a body that begins with it may match, one bit each in
// table order: one look-up instead of comparing a text body with every binary format's
// pattern. The others (matched after white space, by a rule of their own, or with the first
// byte masked out) are candidates for every first byte.
constexpr std::array<uint64_t, 256> makeCandidates() {
  std::array<uint64_t, 256> table{};
  for (size_t i = 0; i < kSignatures.size(); ++i) {
    const Signature& sig = kSignatures[i];
    for (int c = 0; c < 256; ++c) {
      if (!anchoredAtFirstByte(sig) || static_cast<unsigned char>(sig.pattern[0]) == c) {
        table[c] |= uint64_t{1} << i;
      }
    }
  }
  return table;
}
constexpr std::array<uint64_t, 256> kCandidates = makeCandidates();

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  const std::string_view afterSpace = skipSpace(data);
  // Every HTML tag begins with "<".
  if (!afterSpace.empty() && afterSpace[0] == '<' && beginsWithHtmlTag(afterSpace)) {
    return kHtml;
  }
  // An empty body has no first byte: it is checked against every signature.
  uint64_t candidates =
      data.empty() ? ~uint64_t{0} : kCandidates[static_cast<unsigned char>(data[0])];
  for (; candidates != 0; candidates &= candidates - 1) {
    size_t i = static_cast<size_t>(std::countr_zero(candidates));
    if (i >= kSignatures.size()) break;
    if (matches(kSignatures[i], data, afterSpace)) return kSignatures[i].type;
  }
  return kOctetStream;
}

std::string_view sniffContentTypeSlowly(std::string_view data) {
  data = data.substr(0, kSniffLength);
  const std::string_view afterSpace = skipSpace(data);
  for (std::string_view tag : kHtmlTags) {
    if (matchesHtmlTag(afterSpace, tag)) return kHtml;
  }
  for (const Signature& sig : kSignatures) {
    if (sig.kind == SigKind::kText) {
      bool text = true;
      for (char c : afterSpace)
        text = text && !isBinaryByte(static_cast<unsigned char>(c));
      if (text) return sig.type;
    } else if (matches(sig, data, afterSpace)) {
      return sig.type;
    }
  }
  return kOctetStream;
}

}  // namespace sitesrv::http
