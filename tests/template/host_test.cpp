// The execution's host: pauses every so many steps, and deep nesting continued on the host's
// deep stack while the caller's stack is small.

#include <gtest/gtest.h>

#include <string>

#include "big_stack.h"
#include "render.h"
#include "template/execution_host.h"

namespace sitesrv::tmpl::testing {
namespace {

// A connection task's stack: far too small for deep nesting on its own.
constexpr size_t kSmallStackBytes = 256 * 1024;

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// Counts pauses (failing from the given one on), and runs deep bodies on a thread with the
// production deep stack.
class TestHost final : public ExecutionHost {
 public:
  explicit TestHost(int failPauseAt = 0, bool deepFails = false)
      : failPauseAt_(failPauseAt), deepFails_(deepFails) {}

  Status pause() override {
    ++pauses;
    if (failPauseAt_ != 0 && pauses >= failPauseAt_) return Error{104, "client gone"};
    return {};
  }
  Status runDeep(UniqueFunction<void()> body) override {
    ++deepRuns;
    if (deepFails_) return Error{12, "cannot allocate memory"};
    if (runOnBigStack([&] { body(); }) == 0) return Error{12, "no thread"};
    return {};
  }

  int pauses = 0;
  int deepRuns = 0;

 private:
  int failPauseAt_;
  bool deepFails_;
};

struct Execution {
  Status status;
  std::string output;
};

// Parses on a large stack, then executes on a small one with the host.
Execution executeOnSmallStack(const std::string& text, TestHost& host) {
  std::optional<Result<TemplateSet>> set;
  runOnBigStack([&] { set.emplace(TemplateSet::parse("home.html", text)); });
  EXPECT_TRUE(set && *set) << (set && !*set ? (*set).error().text : "no thread");
  Execution run;
  if (!set || !*set) return run;
  StringWriter w;
  size_t used = runOnBigStack(
      [&] {
        run.status = (**set).execute("home.html", w, Value::empty(), {0, &host});
      },
      kSmallStackBytes);
  EXPECT_GT(used, 0u) << "no thread";
  run.output = w.str();
  return run;
}

TEST(Host, ALongLoopPausesEveryFixedNumberOfSteps) {
  TestHost host;
  // The range node is one step and each of its iterations another.
  Execution run = executeOnSmallStack("{{range 100000}}{{end}}", host);
  EXPECT_TRUE(run.status.ok()) << run.status.error().text;
  EXPECT_EQ(host.pauses, 100001 / static_cast<int>(kStepsPerPause));
  EXPECT_EQ(host.deepRuns, 0);
}

TEST(Host, AFailedPauseEndsTheExecutionWithItsError) {
  TestHost host(/*failPauseAt=*/2);
  // Steps: the range, then an iteration and its text in turn; the second pause falls on the
  // iteration step 2 * kStepsPerPause, before that iteration's text.
  Execution run = executeOnSmallStack("{{range 9000000000000}}x{{end}}", host);
  ASSERT_FALSE(run.status.ok());
  EXPECT_EQ(run.status.error().text, "client gone");
  EXPECT_EQ(run.output, std::string(kStepsPerPause - 1, 'x'));
}

TEST(Host, DeepNestingContinuesOnTheHostsStack) {
  const std::string recursion = "{{define \"r\"}}x{{template \"r\"}}{{end}}{{template \"r\"}}";
  const std::string parens =
      "{{" + repeat("print (", kMaxParenDepth) + "1" + repeat(")", kMaxParenDepth) + "}}";
  const std::string constructs = repeat("{{if 1}}{{with 2}}", kMaxNestingDepth / 2) + "y" +
                                 repeat("{{end}}", kMaxNestingDepth);
  struct Row {
    const std::string& text;
    std::string output;
    std::string_view error;
  } rows[] = {
      {recursion, std::string(kMaxTemplateDepth, 'x'), "exceeded maximum template depth (100000)"},
      {parens, "1", ""},
      {constructs, "y", ""},
  };
  for (const Row& row : rows) {
    TestHost host;
    Execution run = executeOnSmallStack(row.text, host);
    EXPECT_EQ(run.output, row.output) << row.text.substr(0, 40);
    EXPECT_GE(host.deepRuns, 1) << row.text.substr(0, 40);
    if (row.error.empty()) {
      EXPECT_TRUE(run.status.ok()) << run.status.error().text;
    } else {
      ASSERT_FALSE(run.status.ok());
      EXPECT_NE(run.status.error().text.find(row.error), std::string::npos)
          << run.status.error().text;
    }
  }
}

TEST(Host, ShallowPagesStayOnTheCallersStack) {
  TestHost host;
  Execution run = executeOnSmallStack("{{define \"t\"}}{{.}}{{end}}" + repeat("{{if 1}}", 20) +
                                          "{{template \"t\" 3}}" + repeat("{{end}}", 20),
                                      host);
  EXPECT_TRUE(run.status.ok()) << run.status.error().text;
  EXPECT_EQ(run.output, "3");
  EXPECT_EQ(host.deepRuns, 0);
}

TEST(Host, NoDeepStackEndsTheExecutionWithAnError) {
  TestHost host(/*failPauseAt=*/0, /*deepFails=*/true);
  Execution run =
      executeOnSmallStack("{{define \"r\"}}x{{template \"r\"}}{{end}}{{template \"r\"}}", host);
  ASSERT_FALSE(run.status.ok());
  EXPECT_NE(run.status.error().text.find("no stack for deeper nesting: cannot allocate memory"),
            std::string::npos)
      << run.status.error().text;
  EXPECT_EQ(run.status.error().code, 12);
  EXPECT_GT(run.output.size(), 10u);
  EXPECT_EQ(run.output, std::string(run.output.size(), 'x'));
  EXPECT_EQ(host.deepRuns, 1);
}

}  // namespace
}  // namespace sitesrv::tmpl::testing
