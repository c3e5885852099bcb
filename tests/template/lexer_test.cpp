// The left delimiters of a text are found and counted in blocks of bytes; a delimiter across
// the edge of a block, in the last bytes of the text or in a run of braces is found like any
// other.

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

void expectSameDelims(const std::string& text) {
  EXPECT_EQ(countLeftDelims(text), naiveCount(text)) << text;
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
  for (size_t length = 0; length <= 70; ++length) {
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
    for (size_t before = 0; before < 20; ++before) {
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

}  // namespace
}  // namespace sitesrv::tmpl
