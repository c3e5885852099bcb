// The scanner looks at text, names and quoted literals in blocks of bytes: a delimiter, the
// end of a name or of a literal across the edge of a block, in the last bytes of the text or
// after a long run is found like any other.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "template/lexer.h"

namespace sitesrv::tmpl {
namespace {

// Byte by byte: the runs of two or more braces, each of which can begin an action.
size_t naiveCount(std::string_view text) {
  size_t runs = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '{' && text[i + 1] == '{' && (i == 0 || text[i - 1] != '{')) ++runs;
  }
  return runs;
}

// Every token of `text` as "kind:offset:size", up to kEof or kError, from a lexer that was
// asked to count the delimiters first or not.
std::string allTokens(const std::string& text, bool counted) {
  Lexer lexer(text);
  std::string out = counted ? std::to_string(lexer.countLeftDelims()) + " " : "";
  Token t;
  do {
    lexer.next(t);
    out += std::to_string(static_cast<int>(t.kind)) + ":" + std::to_string(t.pos) + ":" +
           std::to_string(t.size) + " ";
  } while (t.kind != TokenKind::kError && t.kind != TokenKind::kEof);
  return out;
}

// The lexer's count is the free function's, and having counted, it finds the same tokens.
void expectSameDelims(const std::string& text) {
  EXPECT_EQ(countLeftDelims(text), naiveCount(text)) << text;
  EXPECT_EQ(allTokens(text, true), std::to_string(naiveCount(text)) + " " + allTokens(text, false))
      << text;
}

// The scanner's text tokens end exactly at the first "{{": the token after them is the
// delimiter, found at that offset.
void expectTextEndsAtDelim(const std::string& text) {
  size_t first = text.find("{{");
  Lexer lexer(text);
  Token t;
  lexer.next(t);
  if (first == std::string::npos) {
    if (text.empty()) {
      EXPECT_EQ(t.kind, TokenKind::kEof);
      return;
    }
    EXPECT_EQ(t.kind, TokenKind::kText);
    EXPECT_EQ(t.size, text.size());
    return;
  }
  if (first > 0) {
    EXPECT_EQ(t.kind, TokenKind::kText) << text;
    EXPECT_EQ(t.size, first) << text;
    lexer.next(t);
  }
  EXPECT_EQ(t.kind, TokenKind::kLeftDelim) << text;
  EXPECT_EQ(t.pos, first) << text;
}

TEST(LeftDelims, FoundAtEveryOffsetAndLength) {
  for (size_t length = 0; length <= 140; ++length) {
    for (size_t at = 0; at + 2 <= length; ++at) {
      std::string text(length, 'x');
      text[at] = text[at + 1] = '{';
      expectSameDelims(text);
      expectTextEndsAtDelim(text);
      // A lone brace just before, and one at each edge of a block.
      if (at >= 2) {
        text[at - 2] = '{';
        expectSameDelims(text);
        expectTextEndsAtDelim(text);
      }
    }
    expectTextEndsAtDelim(std::string(length, 'x'));
  }
}

TEST(LeftDelims, RunsOfBracesAndLoneBraces) {
  for (size_t run = 1; run <= 40; ++run) {
    for (size_t before = 0; before < 70; ++before) {
      expectSameDelims(std::string(before, 'a') + std::string(run, '{') + "}x{");
      expectTextEndsAtDelim(std::string(before, 'a') + std::string(run, '{') + "}x{");
    }
  }
  expectSameDelims(std::string(100, '{'));
  expectSameDelims("{x{x{x{x{x{x{x{x{x{x{x{x{x{x{x{x{x{x{{");
  expectTextEndsAtDelim("{x{x{x{x{x{x{x{x{x{x{x{x{x{x{x{x{x{x{{");
  std::string spaced;
  for (int i = 0; i < 40; ++i)
    spaced += "{{1}}{x{{{" + std::string(static_cast<size_t>(i), ' ');
  expectSameDelims(spaced);
}

// The lexer keeps the offsets of a page's first delimiters when it counts them; the ones
// after those are searched for, within texts of every length, with trim markers and comments
// at the edge.
TEST(LeftDelims, PagesWithMoreDelimitersThanTheLexerKeeps) {
  for (size_t actions : {511, 512, 513, 1100}) {
    std::string page;
    for (size_t i = 0; i < actions; ++i) {
      page += std::string(i % 37, i % 5 == 0 ? ' ' : 'x');
      page += i % 7 == 0 ? "{{- 1 -}}" : i % 11 == 0 ? "{{/* c */}}" : "{{\"{{\" }}";
    }
    expectSameDelims(page);
  }
}

// The tokens of `text` up to the end or the first error, as "kind:offset:size" each with the
// "u" flag (unescaped), or with `allFlags` also "s" (white space before it) and "d" (plain
// decimal); then the error's message.
std::string scanTokens(const std::string& text, bool allFlags) {
  Lexer lexer(text);
  std::string out;
  Token t;
  do {
    lexer.next(t);
    out += std::to_string(static_cast<int>(t.kind)) + ":" + std::to_string(t.pos) + ":" +
           std::to_string(t.size);
    if (allFlags && t.spaceBefore) out += "s";
    if (allFlags && t.plainDecimal) out += "d";
    out += t.unescaped ? "u " : " ";
  } while (t.kind != TokenKind::kError && t.kind != TokenKind::kEof);
  return t.kind == TokenKind::kError ? out + std::string(lexer.text(t)) : out;
}

std::string scan(const std::string& text) {
  return scanTokens(text, false);
}

std::string tok(TokenKind kind, size_t pos, size_t size, bool unescaped = false) {
  return std::to_string(static_cast<int>(kind)) + ":" + std::to_string(pos) + ":" +
         std::to_string(size) + (unescaped ? "u " : " ");
}

TEST(ActionTokens, NamesOfEveryLengthEndWhereTheyEnd) {
  for (size_t length = 1; length <= 40; ++length) {
    std::string name(length, 'a');
    name.back() = length % 3 == 0 ? '_' : length % 3 == 1 ? 'Z' : '7';
    std::string open = tok(TokenKind::kLeftDelim, 0, 2);
    EXPECT_EQ(scan("{{" + name + "}}"), open + tok(TokenKind::kIdentifier, 2, length) +
                                            tok(TokenKind::kRightDelim, 2 + length, 2) +
                                            tok(TokenKind::kEof, 4 + length, 0))
        << length;
    // A letter of another script goes on with the name; a byte that may not follow a name,
    // or the end of the text inside the action, is an error where it stands.
    EXPECT_EQ(scan("{{$" + name + "\u00e9|"), open + tok(TokenKind::kVariable, 2, length + 3) +
                                                  tok(TokenKind::kPipe, length + 5, 1) +
                                                  tok(TokenKind::kError, length + 6, 0) +
                                                  "unclosed action")
        << length;
    EXPECT_EQ(scan("{{." + name + "!}}"),
              open + tok(TokenKind::kError, length + 3, 0) + "bad character U+0021")
        << length;
    EXPECT_EQ(scan("{{" + name), open + tok(TokenKind::kIdentifier, 2, length) +
                                     tok(TokenKind::kError, 2 + length, 0) + "unclosed action")
        << length;
  }
}

TEST(ActionTokens, QuotedLiteralsOfEveryLengthWithAnEscapeAnywhere) {
  std::string open = tok(TokenKind::kLeftDelim, 0, 2);
  for (size_t length = 0; length <= 40; ++length) {
    std::string body(length, 'x');
    EXPECT_EQ(scan("{{\"" + body + "\"}}"), open + tok(TokenKind::kString, 2, length + 2, true) +
                                                tok(TokenKind::kRightDelim, length + 4, 2) +
                                                tok(TokenKind::kEof, length + 6, 0))
        << length;
    // Unterminated: at the end of the text, and at a line feed.
    EXPECT_EQ(scan("{{\"" + body),
              open + tok(TokenKind::kError, length + 3, 0) + "unterminated quoted string")
        << length;
    EXPECT_EQ(scan("{{\"" + body + "\n\"}}"),
              open + tok(TokenKind::kError, length + 3, 0) + "unterminated quoted string")
        << length;
    for (size_t at = 0; at < length; ++at) {
      std::string escaped = body;
      escaped[at] = '\\';
      std::string text = "{{\"" + escaped + "\"}}";
      if (at + 1 < length) {
        EXPECT_EQ(scan(text), open + tok(TokenKind::kString, 2, length + 2) +
                                  tok(TokenKind::kRightDelim, length + 4, 2) +
                                  tok(TokenKind::kEof, length + 6, 0))
            << length << " " << at;
      } else {
        // The backslash takes the closing quote, and the literal runs to the end.
        EXPECT_EQ(scan(text),
                  open + tok(TokenKind::kError, text.size(), 0) + "unterminated quoted string")
            << length;
      }
    }
  }
}

std::string scanWithFlags(const std::string& text) {
  return scanTokens(text, true);
}

struct Expected {
  TokenKind kind;
  size_t pos;
  size_t size;
  std::string_view flags = "";
};

std::string render(const std::vector<Expected>& tokens, std::string_view error = {}) {
  std::string out;
  for (const Expected& e : tokens)
    out += std::to_string(static_cast<int>(e.kind)) + ":" + std::to_string(e.pos) + ":" +
           std::to_string(e.size) + std::string(e.flags) + " ";
  return out + std::string(error);
}

// White space before a token, which is mostly one space, and the right trim marker, whose
// space belongs to the marker and not to the white space before it; numbers of digits alone
// and by the grammar; names and literals with enough bytes after them for the scans that
// look at sixteen at once; and the text and comments around actions, with and without trim
// markers.
TEST(ActionTokens, ExactTokensAndFlags) {
  using K = TokenKind;
  const Expected open{K::kLeftDelim, 0, 2};
  struct Case {
    std::string text;
    std::vector<Expected> tokens;
    std::string_view error = {};
  };
  const Case cases[] = {
      {"{{x  y\t\nz}}",
       {open,
        {K::kIdentifier, 2, 1},
        {K::kIdentifier, 5, 1, "s"},
        {K::kIdentifier, 8, 1, "s"},
        {K::kRightDelim, 9, 2},
        {K::kEof, 11, 0}}},
      {"{{x -}}  after",
       {open, {K::kIdentifier, 2, 1}, {K::kRightDelim, 3, 4}, {K::kText, 9, 5}, {K::kEof, 14, 0}}},
      {"{{x   -}}", {open, {K::kIdentifier, 2, 1}, {K::kRightDelim, 5, 4, "s"}, {K::kEof, 9, 0}}},
      {"{{x\t-}}", {open, {K::kIdentifier, 2, 1}, {K::kRightDelim, 3, 4}, {K::kEof, 7, 0}}},
      {"{{ -}}", {open, {K::kRightDelim, 2, 4}, {K::kEof, 6, 0}}},
      {"{{x -3}}",
       {open,
        {K::kIdentifier, 2, 1},
        {K::kNumber, 4, 2, "s"},
        {K::kRightDelim, 6, 2},
        {K::kEof, 8, 0}}},
      {"{{x -}",
       {open, {K::kIdentifier, 2, 1}, {K::kNumber, 4, 1, "s"}, {K::kChar, 5, 1}, {K::kError, 6, 0}},
       "unclosed action"},
      {"{{(x -}}",
       {open, {K::kLeftParen, 2, 1}, {K::kIdentifier, 3, 1}, {K::kError, 4, 0}},
       "unclosed left paren"},
      {"{{(x   -}}",
       {open, {K::kLeftParen, 2, 1}, {K::kIdentifier, 3, 1}, {K::kError, 6, 0, "s"}},
       "unclosed left paren"},
      {"{{x ", {open, {K::kIdentifier, 2, 1}, {K::kError, 4, 0, "s"}}, "unclosed action"},
      {"{{12 3}}",
       {open,
        {K::kNumber, 2, 2, "d"},
        {K::kNumber, 5, 1, "sd"},
        {K::kRightDelim, 6, 2},
        {K::kEof, 8, 0}}},
      {"{{12.5}}", {open, {K::kNumber, 2, 4}, {K::kRightDelim, 6, 2}, {K::kEof, 8, 0}}},
      {"{{12x}}", {open, {K::kError, 5, 0}}, "bad number syntax: 12x"},
      {"{{12", {open, {K::kNumber, 2, 2, "d"}, {K::kError, 4, 0}}, "unclosed action"},
      {"{{1)}}", {open, {K::kNumber, 2, 1, "d"}, {K::kError, 4, 0}}, "unexpected right paren"},
      {"{{abc\u00e9 x}}",
       {open,
        {K::kIdentifier, 2, 5},
        {K::kIdentifier, 8, 1, "s"},
        {K::kRightDelim, 9, 2},
        {K::kEof, 11, 0}}},
      {"{{ab#}} and more text", {open, {K::kError, 4, 0}}, "bad character U+0023"},
      {"{{$ .}}",
       {open, {K::kVariable, 2, 1}, {K::kDot, 4, 1, "s"}, {K::kRightDelim, 5, 2}, {K::kEof, 7, 0}}},
      {"{{.5}}", {open, {K::kNumber, 2, 2}, {K::kRightDelim, 4, 2}, {K::kEof, 6, 0}}},
      {"{{\"it's\" \"a\\\"b\"}} and more text",
       {open,
        {K::kString, 2, 6, "u"},
        {K::kString, 9, 6, "s"},
        {K::kRightDelim, 15, 2},
        {K::kText, 17, 14},
        {K::kEof, 31, 0}}},
      {"{{'x' \"abc\ndef\"}} more text here",
       {open, {K::kCharConstant, 2, 3, "u"}, {K::kError, 10, 0, "s"}},
       "unterminated quoted string"},
      {"text before it{{/* a comment */}}after{{1}}",
       {{K::kText, 0, 14},
        {K::kText, 33, 5},
        {K::kLeftDelim, 38, 2},
        {K::kNumber, 40, 1, "d"},
        {K::kRightDelim, 41, 2},
        {K::kEof, 43, 0}}},
      {"text before it {{- /* c */ -}} after",
       {{K::kText, 0, 14}, {K::kText, 31, 5}, {K::kEof, 36, 0}}},
      {"long text before it {{- 1}}",
       {{K::kText, 0, 19},
        {K::kLeftDelim, 20, 4},
        {K::kNumber, 24, 1, "d"},
        {K::kRightDelim, 25, 2},
        {K::kEof, 27, 0}}},
      {"some text here{{x}}",
       {{K::kText, 0, 14},
        {K::kLeftDelim, 14, 2},
        {K::kIdentifier, 16, 1},
        {K::kRightDelim, 17, 2},
        {K::kEof, 19, 0}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scanWithFlags(c.text), render(c.tokens, c.error)) << c.text;
}

// The scans that look at sixteen bytes at once take a name or a literal of every length,
// closed anywhere in the sixteen or past them, with more of the page after it.
TEST(ActionTokens, NamesAndStringsOfEveryLengthBeforeMoreText) {
  const std::string after(40, 't');
  for (size_t length = 1; length <= 40; ++length) {
    std::string name(length, 'n');
    std::string body(length - 1, 'b');
    std::string text = "{{" + name + " \"" + body + "\"}}" + after;
    size_t string = 2 + length + 1;
    size_t close = string + length + 1;
    EXPECT_EQ(scanWithFlags(text), render({{TokenKind::kLeftDelim, 0, 2},
                                           {TokenKind::kIdentifier, 2, length},
                                           {TokenKind::kString, string, length + 1, "su"},
                                           {TokenKind::kRightDelim, close, 2},
                                           {TokenKind::kText, close + 2, after.size()},
                                           {TokenKind::kEof, text.size(), 0}}))
        << length;
  }
}

}  // namespace
}  // namespace sitesrv::tmpl
