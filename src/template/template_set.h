#pragma once
// A template set: the templates of one template file, parsed in one pass, executable any
// number of times. The set owns a copy of the text, so the caller's bytes may go away.
//
//   Result<TemplateSet> set = TemplateSet::parse("home.html", bytes);
//   if (set) Status s = set->execute("home.html", writer);
//
// Parse errors read "template: NAME:LINE: MESSAGE"; execution errors read
// "template: NAME:LINE:COLUMN: executing \"TEMPLATE\" at <NODE>: MESSAGE".

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "template/execution_host.h"
#include "template/value.h"
#include "template/writer.h"

namespace sitesrv::tmpl {

// Template calls nested deeper than this end in "exceeded maximum template depth (100000)".
constexpr int kMaxTemplateDepth = 100000;
// Parentheses open inside one another in one action; one more is "max expression depth exceeded".
constexpr int kMaxParenDepth = 10000;
// if, with, range, block and define bodies open inside one another in the text; one more is
// the parse error "max nesting depth exceeded". Each level costs the parser a few stack frames.
constexpr int kMaxNestingDepth = 1000;
// if, with and range bodies running inside one another during one execution, across all
// template calls: one more is an execution error. Nested constructs around a recursive call
// would otherwise multiply the call depth's stack use; this bound keeps the worst case within
// the deep stack an execution moves to (under a gigabyte, in the sanitizer build too), and
// lets a recursion with ten constructs around each call still reach the call depth limit
// first. No page of ordinary shape comes near it.
constexpr int kMaxOpenConstructs = 1000000;

struct ParseTree;

// Bounds for callers that run untrusted templates with no deadline, such as the fuzzer: the
// language itself lets {{range 9223372036854775807}}{{end}} run for ages without output. And
// the host, if any, that long and deep executions turn to (execution_host.h); without one an
// execution runs on its caller's stack to the end.
struct ExecuteLimits {
  uint64_t maxSteps = 0;  // nodes and loop iterations run; 0: no bound
  ExecutionHost* host = nullptr;
};

class TemplateSet {
 public:
  // Parses `text` into a set whose main template is named `name`. Either the whole text
  // parses and the complete set results, or the first parse error.
  static Result<TemplateSet> parse(std::string_view name, std::string_view text);
  // The same, taking over `text` instead of copying it (a page read into memory for one
  // request need not exist twice).
  static Result<TemplateSet> parseOwned(std::string_view name, std::string text);

  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;
  ~TemplateSet();

  // Runs template `name` with dot and "$" set to `data`, writing to `out` as output is made.
  // The first error ends the execution; what was written stays written.
  Status execute(std::string_view name, Writer& out, const Value& data = Value::empty(),
                 const ExecuteLimits& limits = {}) const;

  bool contains(std::string_view name) const;
  std::vector<std::string> names() const;  // in name order

 private:
  explicit TemplateSet(std::unique_ptr<ParseTree> tree);
  std::unique_ptr<ParseTree> tree_;
};

}  // namespace sitesrv::tmpl
