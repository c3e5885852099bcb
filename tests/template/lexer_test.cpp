// The scanner looks at text, names and quoted literals in blocks of bytes: a delimiter, the
// end of a name or of a literal across the edge of a block, in the last bytes of the text or
// after a long run is found like any other.

#include <gtest/gtest.h>

#include <string>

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

// The tokens of `text` up to the end or the first error, as "kind:offset:size" each, and the
// error's message.
std::string scan(const std::string& text) {
  Lexer lexer(text);
  std::string out;
  Token t;
  do {
    lexer.next(t);
    out += std::to_string(static_cast<int>(t.kind)) + ":" + std::to_string(t.pos) + ":" +
           std::to_string(t.size) + (t.unescaped ? "u " : " ");
  } while (t.kind != TokenKind::kError && t.kind != TokenKind::kEof);
  return t.kind == TokenKind::kError ? out + std::string(lexer.text(t)) : out;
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

}  // namespace
}  // namespace sitesrv::tmpl
