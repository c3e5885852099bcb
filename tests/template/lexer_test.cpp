// The left delimiters of a text are found in blocks of bytes; a delimiter across the edge of a
// block, in the last bytes of the text or in a run of braces is found like any other.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "template/lexer.h"

namespace sitesrv::tmpl {
namespace {

// Byte by byte: every "{{", and the actions they begin, "{{{" being one action.
LeftDelims naiveLeftDelims(std::string_view text) {
  LeftDelims found;
  size_t counted = 0;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '{' || text[i + 1] != '{') continue;
    found.offsets.push_back(i);
    if (i >= counted) {
      ++found.actions;
      counted = i + 2;
    }
  }
  return found;
}

void expectSameDelims(const std::string& text) {
  LeftDelims want = naiveLeftDelims(text);
  LeftDelims got = findLeftDelims(text);
  EXPECT_EQ(got.offsets, want.offsets) << text;
  EXPECT_EQ(got.actions, want.actions) << text;
}

TEST(LeftDelims, FoundAtEveryOffsetAndLength) {
  for (size_t length = 0; length <= 70; ++length) {
    for (size_t at = 0; at + 2 <= length; ++at) {
      std::string text(length, 'x');
      text[at] = text[at + 1] = '{';
      expectSameDelims(text);
    }
  }
}

TEST(LeftDelims, RunsOfBracesAndLoneBraces) {
  for (size_t run = 1; run <= 40; ++run) {
    for (size_t before = 0; before < 20; ++before)
      expectSameDelims(std::string(before, 'a') + std::string(run, '{') + "}x{");
  }
  expectSameDelims(std::string(100, '{'));
  expectSameDelims("{x{x{x{x{x{x{x{x{x{x{x{x{x{x{x{x{x{x{{");
}

}  // namespace
}  // namespace sitesrv::tmpl
