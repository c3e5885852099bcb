#pragma once
// Parses and runs a page text the way the home page does, and tables of such cases.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "template/template_set.h"
#include "template/writer.h"

namespace sitesrv::tmpl::testing {

struct Outcome {
  bool parsed = false;
  bool executed = false;
  std::string output;
  std::string error;  // parse or execution error text
};

inline Outcome render(std::string_view text, std::string_view name = "home.html") {
  Outcome o;
  Result<TemplateSet> set = TemplateSet::parse(name, text);
  if (!set) {
    o.error = set.error().text;
    return o;
  }
  o.parsed = true;
  StringWriter w;
  Status s = set->execute(name, w);
  o.output = w.str();
  o.executed = s.ok();
  if (!s) o.error = s.error().text;
  return o;
}

enum class Expect { kOutput, kParseError, kExecError };

// One page text and what parsing and running it gives: the exact output, or a parse error,
// or the exact output written before an execution error. `error` is a part of the message.
struct Case {
  const char* name;
  std::string_view text;
  Expect expect;
  std::string_view output = {};
  std::string_view error = {};
};

inline std::ostream& operator<<(std::ostream& os, const Case& c) {
  return os << c.name;
}

inline void check(const Case& c) {
  Outcome o = render(c.text);
  switch (c.expect) {
    case Expect::kOutput:
      ASSERT_TRUE(o.parsed && o.executed) << o.error;
      EXPECT_EQ(o.output, c.output);
      break;
    case Expect::kParseError:
      EXPECT_FALSE(o.parsed) << "output: " << o.output;
      EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
      EXPECT_EQ(o.error.rfind("template: ", 0), 0u) << o.error;
      break;
    case Expect::kExecError:
      ASSERT_TRUE(o.parsed) << o.error;
      EXPECT_FALSE(o.executed) << "output: " << o.output;
      EXPECT_EQ(o.output, c.output);
      EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
      break;
  }
}

inline std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

}  // namespace sitesrv::tmpl::testing
