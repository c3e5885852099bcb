// Deep input: the call depth limit, parentheses, nested constructs, and the stack they cost.
// These run on a thread with the production task stack, since the main thread has 8 MiB.

#include <gtest/gtest.h>

#include <string>

#include "big_stack.h"
#include "render.h"

namespace sitesrv::tmpl::testing {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

Outcome renderOnTaskStack(const std::string& text, size_t* stackBytes = nullptr) {
  Outcome o;
  size_t used = runOnBigStack([&] { o = render(text); });
  if (stackBytes != nullptr) *stackBytes = used;
  return o;
}

// Stack bytes one nested template call may cost; the production stack then holds the whole
// call depth with room to spare, even in the sanitizer build.
constexpr size_t kStackBudgetPerCall = 4096;

TEST(Depth, HundredThousandNestedCallsEndInTheDepthError) {
  size_t stack = 0;
  Outcome o =
      renderOnTaskStack("{{define \"r\"}}{{template \"r\"}}{{end}}{{template \"r\"}}", &stack);
  ASSERT_TRUE(o.parsed);
  EXPECT_EQ(o.output, "");
  EXPECT_EQ(o.error,
            "template: home.html:1:14: executing \"r\" at <{{template \"r\"}}>: exceeded maximum "
            "template "
            "depth (100000)");
  size_t perCall = stack / kMaxTemplateDepth;
  RecordProperty("stack_bytes_per_nested_call", static_cast<int>(perCall));
  std::printf("stack per nested template call: %zu bytes\n", perCall);
  EXPECT_GT(perCall, 0u);
  EXPECT_LT(perCall, kStackBudgetPerCall);
}

TEST(Depth, EveryCallBelowTheLimitRuns) {
  Outcome o = renderOnTaskStack("{{define \"r\"}}x{{template \"r\"}}{{end}}{{template \"r\"}}");
  EXPECT_EQ(o.output, std::string(kMaxTemplateDepth, 'x'));
  EXPECT_NE(o.error.find("exceeded maximum template depth (100000)"), std::string::npos);
}

// A recursion with up to ten constructs around each call ends in the call depth error, with
// every call's output written; more constructs than that end in the nesting error.
TEST(Depth, RecursionInsideConstructsEndsInTheErrorOfTheLimitItReachesFirst) {
  struct Row {
    std::string_view open;
    int count;
    bool depthErrorFirst;
  } const rows[] = {
      {"{{if 1}}", 3, true},     {"{{if 1}}", 4, true},     {"{{with 1}}", 1, true},
      {"{{range 1}}", 10, true}, {"{{with 1}}", 11, false},
  };
  for (const Row& row : rows) {
    std::string text = "{{define \"r\"}}" + repeat(row.open, row.count) + "x{{template \"r\"}}" +
                       repeat("{{end}}", row.count) + "{{end}}{{template \"r\"}}";
    Outcome o = renderOnTaskStack(text);
    ASSERT_TRUE(o.parsed) << o.error;
    EXPECT_EQ(o.output.find_first_not_of('x'), std::string::npos);
    if (row.depthErrorFirst) {
      EXPECT_EQ(o.output.size(), size_t{kMaxTemplateDepth}) << text;
      EXPECT_NE(o.error.find("exceeded maximum template depth (100000)"), std::string::npos)
          << o.error;
    } else {
      EXPECT_EQ(o.output.size(), static_cast<size_t>(kMaxOpenConstructs / row.count)) << text;
      EXPECT_NE(o.error.find("exceeded maximum nesting of if, with and range (1000000)"),
                std::string::npos)
          << o.error;
    }
  }
}

TEST(Depth, TenThousandNestedParenthesesParse) {
  Outcome o = renderOnTaskStack("{{" + repeat("(", kMaxParenDepth) + "1" +
                                repeat(")", kMaxParenDepth) + "}}");
  EXPECT_TRUE(o.executed) << o.error;
  EXPECT_EQ(o.output, "1");
}

TEST(Depth, OneMoreParenthesisIsAParseError) {
  int n = kMaxParenDepth + 1;
  Outcome o = renderOnTaskStack("{{" + repeat("(", n) + "1" + repeat(")", n) + "}}");
  EXPECT_FALSE(o.parsed);
  EXPECT_NE(o.error.find("max expression depth exceeded"), std::string::npos) << o.error;
}

TEST(Depth, ConstructsNestedToTheLimitParseAndRun) {
  int n = kMaxNestingDepth;
  Outcome o = renderOnTaskStack(repeat("{{if 1}}", n / 2) + repeat("{{range 1}}", n - n / 2) + "x" +
                                repeat("{{end}}", n));
  EXPECT_TRUE(o.executed) << o.error;
  EXPECT_EQ(o.output, "x");
}

TEST(Depth, ConstructsNestedBeyondTheLimitAreAParseError) {
  for (std::string_view open : {"{{if 1}}", "{{with 1}}", "{{range 1}}", "{{block \"b\" 1}}"}) {
    int n = kMaxNestingDepth + 1;
    Outcome o = renderOnTaskStack(repeat(open, n) + repeat("{{end}}", n));
    EXPECT_FALSE(o.parsed) << open;
    EXPECT_NE(o.error.find("max nesting depth exceeded (1000)"), std::string::npos) << o.error;
  }
}

TEST(Depth, DefinitionCountsAsOneLevel) {
  int n = kMaxNestingDepth;
  Outcome o = renderOnTaskStack("{{define \"t\"}}" + repeat("{{if 1}}", n) + repeat("{{end}}", n) +
                                "{{end}}");
  EXPECT_FALSE(o.parsed);
  EXPECT_NE(o.error.find("max nesting depth exceeded"), std::string::npos) << o.error;
}

}  // namespace
}  // namespace sitesrv::tmpl::testing
