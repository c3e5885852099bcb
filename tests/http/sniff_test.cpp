/*
 * Checks the content type guessed from the first bytes of a body. A table of named samples gives
 * the expected type for each signature and its near misses. The samples are then reused, with
 * generated text, tags and random bodies, to compare sniffContentType with sniffContentTypeSlowly,
 * so a change to the fast path shows up even where no expected type is written down. The last
 * tests cover MP4 boxes, whose size field must agree with the data, and the limit of 512 examined
 * bytes.
 */
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <cctype>

#include <random>
#include <string>
#include <vector>

#include "guarded_bytes.h"

namespace sitesrv::http {
namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;

// The name only labels a failure. The views point into string literals, which live as long as the
// program, so the table owns nothing.
struct Case {
  std::string_view name;
  std::string_view data;
  std::string_view type;
};

// Rows that contain NUL bytes need the sv suffix, or the view would end at the first one. Some
// literals are split because a hex escape takes in all hex digits that follow: written in one
// piece, \x00asm would read the a as part of the number. In the eot row LP stands at offsets 34
// and 35, so 36 bytes are the least that can match; the next row has it one place earlier.
const Case kCases[] = {
    // HTML tags: any letter case, after white space, followed by a space or ">".
    {"doctype", "<!DOCTYPE HTML>", "text/html; charset=utf-8"},
    {"lower-case doctype after white space", " \t\n\f\r<!doctype html>",
     "text/html; charset=utf-8"},
    {"html", "<HTML>", "text/html; charset=utf-8"},
    {"html with attribute", "<html lang=en>", "text/html; charset=utf-8"},
    {"head", "<head>", "text/html; charset=utf-8"},
    {"script", "<script>", "text/html; charset=utf-8"},
    {"iframe", "<iframe src=x>", "text/html; charset=utf-8"},
    {"h1", "<h1>Title", "text/html; charset=utf-8"},
    {"div", "<DiV>", "text/html; charset=utf-8"},
    {"font", "<font ", "text/html; charset=utf-8"},
    {"table", "<table>", "text/html; charset=utf-8"},
    {"a", "<a href=x>", "text/html; charset=utf-8"},
    {"style", "<style>", "text/html; charset=utf-8"},
    {"title", "<title>", "text/html; charset=utf-8"},
    {"b", "<b>", "text/html; charset=utf-8"},
    {"body", "<body>", "text/html; charset=utf-8"},
    {"br", "<br>", "text/html; charset=utf-8"},
    {"p", "<p>", "text/html; charset=utf-8"},
    {"comment", "<!-- x -->", "text/html; charset=utf-8"},
    {"comment needs a following space", "<!---->", "text/plain; charset=utf-8"},
    {"html followed by a letter", "<htmlx>", "text/plain; charset=utf-8"},
    {"tag at the very end", "<html", "text/plain; charset=utf-8"},
    {"tag followed by a tab", "<html\t>", "text/plain; charset=utf-8"},
    {"tag letters do not fold other bytes", "<\xC8TML>", "text/plain; charset=utf-8"},
    // Masked and exact signatures, one row each.
    {"xml after white space", "\r\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"xml is case-sensitive", "<?XML", "text/plain; charset=utf-8"},
    {"pdf", "%PDF-1.7", "application/pdf"},
    {"pdf not after white space", " %PDF-1.7", "text/plain; charset=utf-8"},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"utf-16be bom", "\xFE\xFF\x00h"sv, "text/plain; charset=utf-16be"},
    {"utf-16le bom", "\xFF\xFEh\x00"sv, "text/plain; charset=utf-16le"},
    {"utf-8 bom then text", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
    {"utf-8 bom then binary", "\xEF\xBB\xBF\x01"sv, "text/plain; charset=utf-8"},
    {"icon", "\x00\x00\x01\x00\x01"sv, "image/x-icon"},
    {"cursor", "\x00\x00\x02\x00"sv, "image/x-icon"},
    {"bmp", "BM\x00\x01"sv, "image/bmp"},
    {"gif87a", "GIF87a", "image/gif"},
    {"gif89a", "GIF89a\x01"sv, "image/gif"},
    {"webp", "RIFF\x01\x02\x03\x04WEBPVP8 "sv, "image/webp"},
    {"png", "\x89PNG\x0D\x0A\x1A\x0A\x00"sv, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0"sv, "image/jpeg"},
    {"aiff",
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "audio/aiff"},
    {"mp3", "ID3\x03"sv, "audio/mpeg"},
    {"ogg", "OggS\x00\x02"sv, "application/ogg"},
    {"midi", "MThd\x00\x00\x00\x06\x00"sv, "audio/midi"},
    {"avi",
     "RIFF\xFF\xFF\xFF\xFF"
     "AVI LIST"sv,
     "video/avi"},
    {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "sv, "audio/wave"},
    {"webm", "\x1A\x45\xDF\xA3\x01"sv, "video/webm"},
    {"eot", "0123456789012345678901234567890123LP"sv, "application/vnd.ms-fontobject"},
    {"eot needs 36 bytes", "012345678901234567890123456789012LP"sv, "text/plain; charset=utf-8"},
    {"ttf", "\x00\x01\x00\x00\x00"sv, "font/ttf"},
    {"otf", "OTTO\x00"sv, "font/otf"},
    {"ttc", "ttcf\x00"sv, "font/collection"},
    {"woff", "wOFF\x00"sv, "font/woff"},
    {"woff2", "wOF2\x00"sv, "font/woff2"},
    {"gzip", "\x1F\x8B\x08\x00"sv, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14"sv, "application/zip"},
    {"rar 4", "Rar!\x1A\x07\x00\xCF"sv, "application/x-rar-compressed"},
    {"rar 5", "Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"wasm",
     "\x00"
     "asm\x01\x00\x00\x00"sv,
     "application/wasm"},
    // The text rule and the fallback.
    {"plain text", "Hello, world!\n", "text/plain; charset=utf-8"},
    {"escape is text", "\x1B[0m", "text/plain; charset=utf-8"},
    {"empty", "", "text/plain; charset=utf-8"},
    {"white space only", " \n", "text/plain; charset=utf-8"},
    {"nul in text", "hello\x00world"sv, "application/octet-stream"},
    {"vertical tab", "a\vb", "application/octet-stream"},
    {"byte 1f", "a\x1F", "application/octet-stream"},
    {"the two bytes fe ff", "\xFE\xFF", "text/plain; charset=utf-8"},
    {"three bytes of a utf-8 bom", "\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"high bytes are text", "\x80\xFF", "text/plain; charset=utf-8"},
};

TEST(SniffContentType, MatchesEverySignatureAndItsEdges) {
  for (const Case& c : kCases) {
    GuardedBytes input(c.data);
    EXPECT_EQ(sniffContentType(input.view()), c.type) << c.name;
  }
}

// The short cuts (candidates by the first byte, the word-wise text scan) give the answer of
// the plain walk for every input: each case above cut at every length and with every first
// byte, text with each control byte at each place across the 512 bytes, and random bodies
// made of signature bytes, white space, controls and text.
TEST(SniffContentType, ShortCutsAgreeWithThePlainWalk) {
  std::vector<std::string> inputs;
  for (const Case& c : kCases) {
    // The upper bound is included, so each sample is tried empty, at every cut and whole.
    for (size_t n = 0; n <= c.data.size(); ++n)
      inputs.emplace_back(c.data.substr(0, n));
    for (int first = 0; first < 256; ++first) {
      std::string changed(c.data);
      // The empty sample gets one byte so that there is a first byte to replace.
      if (changed.empty()) changed.push_back('x');
      changed[0] = static_cast<char>(first);
      inputs.push_back(changed);
      // Leading white space is allowed before tags and XML but not before a signature such as that
      // of PDF, so both paths need every first byte.
      inputs.push_back(" \n" + changed);
    }
  }
  // Steps of 1 cover the start and the area around byte 512. Between them a step of 7 suffices: it
  // shares no factor with 8, so the positions still pass through every place in a block of eight.
  for (size_t at = 0; at < 530; at += (at < 40 || at > 500) ? 1 : 7) {
    for (int control = 0; control <= 0x20; ++control) {
      // At least 520 bytes, so there is text after the control byte in most rows and the body
      // reaches beyond the 512 that count. A control byte at 512 or later must not change the
      // answer.
      std::string text(std::max<size_t>(at + 1, 520), 'a');
      text[at] = static_cast<char>(control);
      inputs.push_back(text);
      // The same text cut right after the control byte, which makes it the last byte of the input.
      inputs.push_back(text.substr(0, at + 1));
    }
  }
  // Text bytes below 0x20 (and a space, which a borrow may mark) before a binary byte in the
  // same block of eight.
  for (size_t at = 0; at < 24; ++at) {
    for (char before : {'\n', '\t', '\r', '\x1b', ' '}) {
      // The gap stays below 8, the size of a block. Counted from the start of the text, some pairs
      // also straddle two blocks: at 6 with gap 5 puts the binary byte at 11.
      for (size_t gap = 1; gap < 8 && at + gap < 24; ++gap) {
        std::string text(24, 'a');
        text[at] = before;
        text[at + gap] = '\x01';
        inputs.push_back(text);
      }
    }
  }
  // Every HTML tag in both cases, with each byte and the byte after it changed.
  const std::string tags[] = {"<!DOCTYPE HTML",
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
  for (const std::string& tag : tags) {
    // A space or > completes a tag, while x or the end of the data does not, so both outcomes
    // occur for each tag.
    for (std::string_view after : {" ", ">", "x", "", " rest of the page", ">\n<p>"}) {
      std::string lower = tag;
      for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const std::string& spelled : {tag, lower}) {
        const std::string whole = spelled + std::string(after);
        inputs.push_back(whole);
        for (size_t i = 0; i < whole.size(); ++i) {
          // Adding 0x20 turns a capital into its small letter, which must still match, but turns
          // other bytes into something else: 1 becomes Q. The steps of 1 give the neighbouring
          // bytes, and 0x80 flips the top bit.
          for (int delta : {0x20, 1, -1, 0x80}) {
            std::string changed = whole;
            changed[i] = static_cast<char>(changed[i] + delta);
            inputs.push_back(changed);
          }
        }
      }
    }
  }
  // The fixed seed makes every run try the same bodies. The generator's raw output is reduced with
  // % because its sequence is laid down by the standard, unlike the results of the library's
  // distributions.
  std::mt19937 random(7);
  // The s suffix is needed for the NUL in the middle, which would otherwise end the alphabet
  // there.
  const std::string alphabet =
      "<>?!-%PDFBMGIRWEOTXLfmp4typ\x89\xFF\xFE\xEF\xBB\x1A\x1F\x1B\x7F\x80"
      " \t\n\f\r\v\x00\x01\x02\x0B\x0E\x1Chtmlbody"s;
  for (int i = 0; i < 30000; ++i) {
    std::string body;
    // A third of the bodies begin with a complete sample, since random bytes alone would seldom
    // form a long signature.
    if (i % 3 == 0) body = std::string(kCases[random() % std::size(kCases)].data);
    // One body in ten may grow to 599 bytes and so pass the 512 limit. A sample already longer
    // than the drawn length is kept whole.
    size_t length = random() % (i % 10 == 0 ? 600 : 40);
    while (body.size() < length)
      body.push_back(alphabet[random() % alphabet.size()]);
    inputs.push_back(body);
  }
  for (const std::string& input : inputs) {
    GuardedBytes guarded(input);
    // The assertion ends the test at the first difference, so a broken short cut does not print
    // thousands of bodies.
    ASSERT_EQ(sniffContentType(guarded.view()), sniffContentTypeSlowly(input)) << input;
  }
}

// Builds the start of an MP4 file: the size with its highest byte first, ftyp, then the given
// bytes from offset 8 on. For 516, which is 0x204, the size bytes are 00 00 02 04. The size is not
// checked against the data, so that tests can make the two disagree.
std::string mp4Box(uint32_t size, std::string_view brandsFrom8) {
  std::string box;
  box.push_back(static_cast<char>(size >> 24));
  box.push_back(static_cast<char>(size >> 16));
  box.push_back(static_cast<char>(size >> 8));
  box.push_back(static_cast<char>(size));
  box += "ftyp";
  box += brandsFrom8;
  return box;
}

TEST(SniffContentType, FindsMp4BrandsInsideTheFtypBox) {
  // Offset 8 holds the major brand, 12 the minor version, and compatible brands follow from 16. In
  // the compatible row mp41 lies at 20 to 23, inside the 24 bytes declared; in the row beyond the
  // box it starts at 16, where a box of 16 has ended. Refused rows come out as binary because the
  // size field has NUL bytes.
  struct Mp4Case {
    std::string_view name;
    // Owns its bytes, unlike the view in Case, because mp4Box returns a temporary.
    std::string data;
    std::string_view type;
  } cases[] = {
      {"major brand", mp4Box(16, "mp42\0\0\0\0"sv), "video/mp4"},
      {"compatible brand", mp4Box(24, "isom\0\0\0\0XXXXmp41"sv), "video/mp4"},
      {"minor version is skipped", mp4Box(16, "isommp4 "sv), "application/octet-stream"},
      {"brand beyond the box", mp4Box(16, "isom\0\0\0\0mp41"sv), "application/octet-stream"},
      {"box larger than the data", mp4Box(20, "mp42\0\0\0\0"sv), "application/octet-stream"},
      {"size not a multiple of 4", mp4Box(14, "mp42\0\0\0\0"sv), "application/octet-stream"},
      {"not ftyp",
       "\0\0\0\x10"
       "ftyq"
       "mp42\0\0\0\0"s,
       "application/octet-stream"},
      {"shorter than 12 bytes", mp4Box(8, "mp4"sv), "application/octet-stream"},
  };
  for (const Mp4Case& c : cases) {
    GuardedBytes input(c.data);
    EXPECT_EQ(sniffContentType(input.view()), c.type) << c.name;
  }
}

TEST(SniffContentType, LooksAtNoMoreThan512Bytes) {
  std::string data(512, 'a');
  data.push_back('\0');
  GuardedBytes text(data);
  EXPECT_EQ(sniffContentType(text.view()), "text/plain; charset=utf-8");
  // Index 511 is the last byte examined, and the NUL there changes the answer, while the one at
  // 512 did not. The earlier GuardedBytes has its own copy and is unaffected.
  data[511] = '\0';
  GuardedBytes binary(data);
  EXPECT_EQ(sniffContentType(binary.view()), "application/octet-stream");
  // A tag that only completes after byte 512 is not seen.
  std::string late(507, ' ');
  // The tag takes 507 to 512, so its > falls just outside. Erasing one space below moves it to
  // 511, and the tag is complete.
  late += "<html>";
  GuardedBytes cut(late);
  EXPECT_EQ(sniffContentType(cut.view()), "text/plain; charset=utf-8");
  late.erase(0, 1);
  GuardedBytes whole(late);
  EXPECT_EQ(sniffContentType(whole.view()), "text/html; charset=utf-8");
}

TEST(SniffContentType, ChecksTheMp4BoxAgainstTheExaminedBytesOnly) {
  // The box declares 516 bytes and the data has exactly 516, with mp41 at 512 to 515. Measured
  // against the whole input it would be a valid box with a known brand; against the 512 examined
  // bytes it is too large.
  std::string data = mp4Box(516, "isom\0\0\0\0"sv);
  data.resize(512, '\0');
  data += "mp41";
  GuardedBytes input(data);
  EXPECT_EQ(sniffContentType(input.view()), "application/octet-stream");
}

}  // namespace
}  // namespace sitesrv::http
